// A failure message shown exactly as the command answered it: selectable and with its line breaks.
// Some messages join their items with the four characters "<br>" (ComfyUI's refusals): those are
// shown as line breaks, built as text nodes and <br> elements, never parsed as HTML.
import type { ComponentChildren } from "preact";
import { Fragment } from "preact";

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
  return (
    <div class="error-message" role="alert">
      <pre class="error-text">
        <TextWithBreaks text={message} />
      </pre>
      {children}
    </div>
  );
}
