// A page that does not take drops itself cancels them: otherwise WebKit would navigate the window
// to the dropped file (or link), and the page would lose its commands until the program restarts.
export function cancelUnhandledDrops(target: Window): void {
  const cancel = (e: Event) => e.preventDefault();
  target.addEventListener("dragover", cancel);
  target.addEventListener("drop", cancel);
}
