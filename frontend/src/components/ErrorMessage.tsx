// A failure message shown exactly as the command answered it: selectable and with its line breaks.
import type { ComponentChildren } from "preact";

export function ErrorMessage({ message, children }: { message: string | null; children?: ComponentChildren }) {
  if (message === null) return null;
  return (
    <div class="error-message" role="alert">
      <pre class="error-text">{message}</pre>
      {children}
    </div>
  );
}
