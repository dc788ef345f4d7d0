// The wave measurement's stand-in for the native side: answers window requests off the page's
// thread, as the preview service does.
import { windowBytes } from "./wave-sound";

self.onmessage = (e: MessageEvent<{ id: number; request: { fromSample: number; toSample: number; columns: number } }>) => {
  const { id, request } = e.data;
  const bytes = windowBytes(request.fromSample, request.toSample, request.columns);
  (self as unknown as Worker).postMessage({ id, bytes }, [bytes]);
};
