// Whether a key press lands in a text input, a text area or an editable element, where the
// window's own keys give way to typing.
export const inTextField = (target: EventTarget | null): boolean =>
  target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || (target instanceof HTMLElement && target.isContentEditable);
