// A failure message: the command's sentence, with a Chinese reason for a common network error and
// the raw text in a details line; selectable and with its line breaks. Some messages join their
// items with the four characters "<br>" (ComfyUI's refusals): those are shown as line breaks,
// built as text nodes and <br> elements, never parsed as HTML.
import type { ComponentChildren } from "preact";
import { Fragment } from "preact";
import { presentError, T } from "../texts";

export function TextWithBreaks({ text }: { text: string }) {
  const parts = text.split("<br>");
  return (
    <>
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 ? <br /> : null}
          {part}
        </Fragment>
      ))}
    </>
  );
}

export function ErrorMessage({ message, children }: { message: string | null; children?: ComponentChildren }) {
  if (message === null) return null;
  const shown = presentError(message);
  return (
    <div class="error-message" role="alert">
      <pre class="error-text">
        <TextWithBreaks text={shown.text} />
      </pre>
      {shown.details !== null ? (
        <div class="error-details">
          {T.errorDetails}：<span class="error-raw">{shown.details}</span>
        </div>
      ) : null}
      {children}
    </div>
  );
}
