// Stands in for ui/bridge/bridge.js in a checkout that does not have the shell's bridge yet:
// the page then runs only on the simulated backend or the test host.
export const windowLabel: string = "main";

export class Channel<T = unknown> {
  onmessage: (message: T) => void;
  id = "";
  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage;
  }
  toJSON() {
    return { __channel: this.id };
  }
}

const absent = "the native bridge is not part of this build";

export function invoke(): Promise<unknown> {
  return Promise.reject(absent);
}
export function listen(): () => void {
  return () => {};
}
export function unlisten(): void {}
export function onDrop(): () => void {
  return () => {};
}
export function assetUrl(path: string): string {
  return path;
}
