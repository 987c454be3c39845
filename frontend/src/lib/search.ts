// The search box's text becomes a query once typing pauses, never during IME composition.

export class SearchInput {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private composing = false;
  private text = "";

  constructor(
    private readonly commit: (text: string) => void,
    private readonly delayMs = 250,
  ) {}

  input(text: string): void {
    this.text = text;
    if (this.composing) return;
    this.schedule();
  }

  compositionStart(): void {
    this.composing = true;
    this.cancel();
  }

  compositionEnd(text: string): void {
    this.composing = false;
    this.text = text;
    this.schedule();
  }

  /** Enter or clearing: the query goes at once. */
  flush(text = this.text): void {
    this.text = text;
    this.cancel();
    this.commit(this.text);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.commit(this.text);
    }, this.delayMs);
  }
}
