// Waits until the page has painted: a synchronous command that holds the program's main loop is
// sent only after its busy state is on screen.
export const nextFrames = () => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
