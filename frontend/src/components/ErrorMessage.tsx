// A failure message: the command's sentence, with a Chinese reason for a common network error and
// the raw text in a details line; selectable and with its line breaks.
import type { ComponentChildren } from "preact";
import { presentError, T } from "../texts";

export function ErrorMessage({ message, children }: { message: string | null; children?: ComponentChildren }) {
  if (message === null) return null;
  const shown = presentError(message);
  return (
    <div class="error-message" role="alert">
      <pre class="error-text">{shown.text}</pre>
      {shown.details !== null ? (
        <div class="error-details">
          {T.errorDetails}：<span class="error-raw">{shown.details}</span>
        </div>
      ) : null}
      {children}
    </div>
  );
}
