// The page's side of the native window (ui/bridge/bridge.js), as the facade uses it.
declare module "@kestrun/bridge" {
  export const windowLabel: string;
  export class Channel<T = unknown> {
    constructor(onmessage?: (message: T) => void);
    onmessage: (message: T) => void;
    id: string;
  }
  export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  export function listen(name: string, handler: (payload: unknown) => void): () => void;
  export function unlisten(name: string, handler: (payload: unknown) => void): void;
  export function onDrop(handler: (paths: string[]) => void): () => void;
  export function assetUrl(path: string): string;
}
