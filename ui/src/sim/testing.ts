// A fake facade for tests: answers commands from a table, records the calls and lets a test
// send events to whatever the page subscribed.
import type { DawState, Handler, Transport } from "../types";
import { sketchFrame, windowFrame } from "./frames";

export type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

export class FakeBackend implements Transport {
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  private listeners = new Map<string, Set<Handler>>();
  private drops = new Set<(paths: string[]) => void>();
  constructor(private answers: Answers) {}

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    const answer = this.answers[name];
    return answer ? answer(args) : null;
  }

  listen(name: string, handler: Handler): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(name: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(name) ?? [])]) h(payload);
  }

  onDrop(handler: (paths: string[]) => void): () => void {
    this.drops.add(handler);
    return () => this.drops.delete(handler);
  }

  // Files dropped on the window, as the shell reports them.
  drop(paths: string[]): void {
    for (const h of [...this.drops]) h(paths);
  }

  listening(name: string): number {
    return this.listeners.get(name)?.size ?? 0;
  }

  count(name: string): number {
    return this.calls.filter((c) => c.name === name).length;
  }
}

// Answers of the preview commands for sounds of `props` (one shape for every id): real frames,
// and a sync point at the range's start.
export function previewAnswers(props = { duration: 48000, sampleRate: 48000, channels: 2 }): Answers {
  return {
    get_sketch: () => sketchFrame(props),
    get_preview_window: (a) => windowFrame(props, a.request as Parameters<typeof windowFrame>[1]),
    get_sync_point: (a) => ({ sample: a.fromSample, kind: "attack", marker: null }),
  };
}

// A linked workstation as the mock one reports it: the demo session at 48 kHz, 24-bit, 25 fps
// with the cursor at 01:00:12:08 and no range.
export function linkedDaw(over: Partial<DawState> = {}): DawState {
  return {
    link: "connected",
    sessionName: "Kestrun Demo",
    sampleRate: 48000,
    bitDepth: 24,
    frameRate: 25,
    cursor: 173_391_360,
    selectionEnd: 173_391_360,
    trackColor: null,
    targetTrack: "SFX 3",
    trackError: null,
    error: null,
    ...over,
  };
}
