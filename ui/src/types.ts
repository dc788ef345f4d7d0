// The records the page reads from the native side, with the keys it sends them under.
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface BackendInfo {
  appVersion: string;
  buildCommit: string;
  ptslSdk: string | null;
  ipcVersion: number;
  mock: boolean;
  startupError: string | null;
  startupNotices: string[];
  // What the desktop can open; null or absent when the backend does not know (every button shows).
  desktop?: DesktopOffer | null;
}

export interface DesktopOffer {
  soundSettings: boolean;
  fileManager: boolean;
  // The search for the programs has not ended: "desktop://programs" brings the rest.
  searching?: boolean;
}

export type DawLinkState = "disconnected" | "connecting" | "connected" | "sessionClosed" | "error";

export interface DawState {
  link: DawLinkState;
  sessionName: string | null;
  sampleRate: number;
  bitDepth: number;
  frameRate: number;
  cursor: number;
  selectionEnd: number;
  trackColor: string | null;
  targetTrack: string | null;
  trackError: string | null;
  error: string | null;
}

export type JoyDirection = "up" | "down" | "left" | "right";

export interface JoystickResult {
  direction: JoyDirection;
  outcome: "cursor" | "track" | "edge" | "folded" | "refused";
  trackName: string | null;
  position: number | null;
  steps: number;
  message: string | null;
  tookMs: number;
}

export interface FilterSet {
  query: string;
  libraries: number[];
  folders: string[];
  collections: number[];
  savedSearches: number[];
  quickFilters: number[];
  formats: string[];
  sampleRates: number[];
  channels: number[];
  covers: number[];
  tags: string[];
  includeBroken: boolean;
  noClipping: boolean;
  starred: boolean;
}

export interface SearchRequest {
  filter: FilterSet;
  sort: string;
  dir: "asc" | "desc";
  limit: number;
  offset: number;
}

export interface SearchResult {
  rows: Json[];
  total: number;
  totalCapped: boolean;
  tookMs: number;
  expandedTerms: Json[];
}

export interface ScanProgress {
  libraryId: number | null;
  rootPath: string;
  phase: "walk" | "headers" | "covers" | "done";
  count: number;
  totalEstimate: number;
  current: string | null;
}

export interface ScanDone {
  libraryId: number | null;
  rootPath: string;
  name: string;
  found: number;
  added: number;
  updated: number;
  markedOffline: number;
  errors: number;
  tookMs: number;
  error: string | null;
}

export interface SketchesProgress {
  count: number;
  total: number;
  running: boolean;
}

export interface RootChange {
  libraryId: number;
  name: string;
  kind: "relocated" | "offline";
  from: string | null;
  to: string | null;
}

export interface PlaybackPosition {
  fileId: number | null;
  position: number;
  playing: boolean;
  ended: boolean;
}

export interface FillResult {
  rangeStart: number;
  rangeEnd: number;
  copies: number;
  shortBy: number;
}

export interface SpotResult {
  timelineStart: number;
  cursor: number;
  sampleRate: number;
  frameRate: number;
  renderedFrom: number;
  renderedTo: number;
  renderedName: string;
  reused: boolean;
  trackName: string;
  trimmedBefore: number;
  trimmedAfter: number;
  overClip: boolean;
  warnings: string[];
  placedMs: number;
  totalMs: number;
  fadesPending: boolean;
  fill: FillResult | null;
  movedTo: string | null;
  channelFit: string | null;
  whole: boolean;
}

export interface ExportResult {
  path: string;
  copied: boolean;
}

export interface SpotFades {
  total: number;
  presets: string[];
  warnings: string[];
  tookMs: number;
  movedTo: string | null;
}

type Fade = { length: number; unit: string; placement: string; likeHandles: boolean };
// `keep` shows a panel even when it leaves the results too little room.
export interface PanelState {
  visible: boolean;
  width: number;
  collapsed: string[];
  keep?: boolean;
}

export interface Settings {
  language: string;
  handles: { ms: number; wholeFile: boolean; unit: string; frames: number };
  fades: {
    sync: Fade;
    fill: Fade;
    crossfade: Fade;
    fadeInPreset: string | null;
    fadeOutPreset: string | null;
    crossfadePreset: string | null;
  };
  fillRepeat: boolean;
  envelope: { enabled: boolean; ms: number; shape: string };
  normalize: { enabled: boolean; targetDbfs: number };
  neighbours: string;
  channelFit: { stereoToMono: string; surroundToStereo: string; surroundToMono: string };
  playOnClick: boolean;
  coverTileSize: number;
  autoAudition: boolean;
  previewMode: string;
  spectroBrightness: number;
  auditionGainDb: number;
  cacheLimitGb: number;
  historyDays: number;
  afterSpot: string;
  globalJoystick: { enabled: boolean; up: string; down: string; left: string; right: string; keysRevision: number };
  joystickWindow: { open: boolean; x: number | null; y: number | null };
  loopPlayback: boolean;
  pitchMode: string;
  gainSnapsDb: number[];
  nameFont: string;
  pitchSnaps: number[];
  rulerFrames: boolean;
  leftPanel: PanelState;
  rightPanel: PanelState;
  columns: Json[];
  exportFolder: string | null;
  cacheGentleDays: number;
  previewHeight: number;
  spaceAfterStop: string;
  clickGuard: string;
}

// How the facade reaches the native side; the test host's socket, the simulated backend and the
// tests' fake stand in for the bridge behind it. Kept here so those can name it without
// importing the facade that loads them.
export type Handler = (payload: unknown) => void;

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: Handler): () => void;
  // Files dropped on the window, where the transport gets them; the returned function stops it.
  onDrop?(handler: (paths: string[]) => void): () => void;
  // The URL the page loads a local picture (a cover) from; without it the path itself.
  assetUrl?(path: string): string;
}
