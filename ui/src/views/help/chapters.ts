// The help's chapters in menu order with their section anchors, and the topics of the "?"
// buttons with the address each opens. The chapter files under docs/help follow this table.

export interface ChapterEntry {
  id: string;
  sections: string[];
}

export const CHAPTERS: readonly ChapterEntry[] = [
  { id: "about", sections: ["product", "support"] },
  { id: "start", sections: ["requirements", "quickstart", "window"] },
  { id: "search", sections: ["syntax", "translate", "translit", "voice", "glossary", "quick", "saved", "collections", "folders"] },
  {
    id: "listening",
    sections: ["colors", "views", "zoom", "ruler", "edges", "transport", "space", "declick", "click", "loop", "pitch", "markers", "height", "clipping"],
  },
  { id: "spot", sections: ["modes", "clocks", "sync-point", "handles", "fades", "neighbours", "render", "pitch", "whole", "refusals"] },
  { id: "spotkinds", sections: ["kinds", "fill", "neighbours", "history"] },
  { id: "fadeframes", sections: ["profiles", "quick", "shape", "presets", "plus", "marks"] },
  { id: "repeat", sections: ["how", "joins", "protools"] },
  { id: "envelopes", sections: ["ar", "handles"] },
  { id: "processing", sections: ["strip", "reverse", "normalize"] },
  { id: "channels", sections: ["toggles", "listen", "spot", "mismatch"] },
  { id: "history", sections: ["open", "searches", "spots", "unavailable"] },
  { id: "protools", sections: ["connect", "version", "track", "fades-preset"] },
  { id: "keyboard", sections: ["keys", "joystick", "global", "window", "afterspot", "mark", "mouse"] },
  { id: "libraries", sections: ["add", "covers", "packs", "manage", "offline", "volume", "cache"] },
  { id: "panels", sections: ["left", "right", "hide", "display", "columns", "sort"] },
  { id: "collections", sections: ["rightclick", "edit", "star", "saved"] },
  { id: "outside", sections: ["external", "tofolder"] },
];

export const DEFAULT_CHAPTER = "start";

export const CHAPTER_IDS: readonly string[] = CHAPTERS.map((c) => c.id);

// What a "?" button names → the chapter and section it opens.
export const TOPICS = {
  spot: "spot#modes",
  handles: "spot#handles",
  fades: "spot#fades",
  spotKinds: "spotkinds#kinds",
  fadesFrames: "fadeframes#profiles",
  fadePresets: "fadeframes#presets",
  fillRepeat: "repeat#how",
  envelope: "envelopes#ar",
  processing: "processing#strip",
  neighbours: "spot#neighbours",
  search: "search#syntax",
  glossary: "search#glossary",
  clipping: "listening#clipping",
  ruler: "listening#ruler",
  edges: "listening#edges",
  loop: "listening#loop",
  pitch: "listening#pitch",
  markers: "listening#markers",
  syncPoint: "spot#sync-point",
  channels: "channels#toggles",
  channelFit: "channels#mismatch",
  playOnClick: "listening#click",
  spaceAfterStop: "listening#space",
  clickGuard: "listening#declick",
  spotPitch: "spot#pitch",
  packCovers: "libraries#packs",
  rightPanel: "panels#right",
  history: "history#open",
  libraries: "libraries#manage",
  hotkeys: "keyboard#keys",
  afterSpot: "keyboard#afterspot",
  globalKeys: "keyboard#global",
  joystickWindow: "keyboard#window",
  about: "about",
  panels: "panels#hide",
  columns: "panels#columns",
  collections: "collections#rightclick",
  star: "collections#star",
  savedSearch: "collections#saved",
  external: "outside#external",
  toFolder: "outside#tofolder",
  cache: "libraries#cache",
} as const;

export type Topic = keyof typeof TOPICS;

// The languages the chapters are written in; "en" shows English, any other setting Russian.
export const HELP_LANGUAGES = ["ru", "en"] as const;
export type HelpLanguage = (typeof HELP_LANGUAGES)[number];
export const helpLanguage = (setting: string): HelpLanguage => (setting === "en" ? "en" : "ru");
