// The simulated backend the page uses outside the application: a generated catalogue of
// libraries and sounds, searches over it, synthetic sketches and events played on request.
// Query parameters script the start-up: "simIpc" (contract version), "simStartupError",
// "simNotice" (repeatable, coded message texts), "simLanguage" (the settings' language) and
// "simSounds" (how many sounds the catalogue holds, 6000 unless given).
// Sketches and preview windows are real binary frames of a synthetic sound; "play" moves a
// playhead with "playback://position" events; spots, exports and joystick steps answer against a
// simulated session. Development and test builds only.
import { emptyFilter } from "../model/filters";
import { defaultSettings } from "../model/settings";
import type { BackendInfo, DawState, FilterSet, Handler, Json, JoyDirection, JoystickResult, SearchRequest, Settings, Transport } from "../types";
import { sketchFrame, windowFrame } from "./frames";

interface Sound {
  id: number;
  libraryId: number;
  libraryName: string;
  relPath: string;
  folder: string;
  name: string;
  ext: string;
  size: number;
  mtime: number;
  offline: boolean;
  props: { duration: number; sampleRate: number; bitDepth: number; channels: number; format: string };
  metadata: { description: string; tags: string[] };
  clipped: boolean;
  peakDb: number;
  starred: boolean;
  addedAt: number;
  coverId: null;
}

interface Library {
  id: number;
  name: string;
  rootPath: string;
  volumeId: null;
  volumePath: null;
  cover: Record<string, never>;
  fileCount: number;
  brokenCount: number;
  offline: boolean;
  addedAt: number;
  scannedAt: number;
}

const WORDS = [
  ["Дверь", "Door"], ["Шаги", "Footsteps"], ["Дождь", "Rain"], ["Ветер", "Wind"], ["Гром", "Thunder"],
  ["Машина", "Car"], ["Стекло", "Glass"], ["Толпа", "Crowd"], ["Птицы", "Birds"], ["Выстрел", "Gunshot"],
  ["Вода", "Water"], ["Огонь", "Fire"], ["Колокол", "Bell"], ["Поезд", "Train"], ["Собака", "Dog"],
];
const TRACKS = ["FX 1", "FX 2", "FX 3", "BG 1"];
const MANNERS = ["close", "distant", "soft", "hard", "loop", "single", "heavy", "light"];

// A small deterministic generator, so every run shows the same catalogue.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// Seconds since the epoch, as the catalogue keeps its times.
const ADDED = 1_765_000_000;

function catalogue(count: number) {
  const library = (id: number, name: string): Library => ({
    id,
    name,
    rootPath: `/sim/${name}`,
    volumeId: null,
    volumePath: null,
    cover: {},
    fileCount: 0,
    brokenCount: 0,
    offline: false,
    addedAt: ADDED,
    scannedAt: ADDED,
  });
  const libraries = [library(1, "Foley Basics"), library(2, "Nature Ambiences"), library(3, "City & Vehicles")];
  const next = rng(7);
  const sounds: Sound[] = [];
  for (let i = 1; i <= count; ++i) {
    const [ru, en] = WORDS[Math.floor(next() * WORDS.length)];
    const manner = MANNERS[Math.floor(next() * MANNERS.length)];
    const lib = libraries[i % libraries.length];
    lib.fileCount++;
    const sampleRate = next() < 0.7 ? 48000 : 96000;
    const channels = next() < 0.5 ? 1 : next() < 0.9 ? 2 : 6;
    const name = `${en.toUpperCase()}_${manner}_${String(i).padStart(4, "0")}`;
    const duration = Math.round((0.3 + next() * 60) * sampleRate);
    sounds.push({
      id: i,
      libraryId: lib.id,
      libraryName: lib.name,
      relPath: `${en}/${name}.wav`,
      folder: en,
      name,
      ext: "wav",
      size: duration * channels * 3 + 44,
      mtime: ADDED - i * 1000,
      offline: false,
      props: { duration, sampleRate, bitDepth: 24, channels, format: "wav" },
      metadata: { description: `${ru}, ${en.toLowerCase()} ${manner}`, tags: [en.toLowerCase(), manner] },
      clipped: next() < 0.05,
      peakDb: -Math.round(next() * 200) / 10,
      starred: false,
      addedAt: ADDED,
      coverId: null,
    });
  }
  return { libraries, sounds };
}

function query(name: string): string[] {
  if (typeof location === "undefined") return [];
  return new URLSearchParams(location.search).getAll(name);
}

export function simulatedBackend(): Transport {
  const wanted = Number(query("simSounds")[0] ?? 6000);
  const { libraries, sounds } = catalogue(Number.isFinite(wanted) && wanted >= 0 ? Math.min(wanted, 100_000) : 6000);
  const collections: Array<{ id: number; name: string; parentId: number | null; order: number; note: string | null; category: string | null; color: string | null; itemCount: number }> = [
    { id: 1, name: "Doors", parentId: null, order: 0, note: null, category: null, color: "#4a90d9", itemCount: 0 },
    { id: 2, name: "Reel 3", parentId: null, order: 1, note: null, category: null, color: "#c4a050", itemCount: 0 },
    { id: 3, name: "Night", parentId: 2, order: 0, note: null, category: null, color: "#4ec464", itemCount: 0 },
  ];
  const members = new Map<number, Set<number>>(collections.map((c) => [c.id, new Set<number>()]));
  const savedSearches: Array<{ id: number; name: string; note: null; category: null; filter: Json }> = [];
  const quickFilters: Array<{ id: number; label: string; filter: FilterSet; order: number }> = [
    { id: 1, label: "Doors", filter: emptyFilter("door"), order: 0 },
    { id: 2, label: "Rain", filter: emptyFilter("rain"), order: 1 },
    { id: 3, label: "Foley", filter: { ...emptyFilter(), libraries: [1] }, order: 2 },
  ];
  const glossary = new Map(WORDS.map(([ru, en]) => [ru.toLowerCase(), en.toLowerCase()]));
  // The pairs as the glossary dialog lists them: where each came from, and hidden ones kept.
  const origins = new Map<string, string>(WORDS.map(([ru]) => [ru.toLowerCase(), "builtin"]));
  const builtin = new Map(glossary);
  // What the history dialog lists, newest first.
  const history: Record<"listens" | "searches" | "spots", Array<Record<string, unknown>>> = { listens: [], searches: [], spots: [] };
  let historyId = 0;
  const remember = (kind: keyof typeof history, entry: Record<string, unknown>) => {
    history[kind].unshift({ id: ++historyId, at: Date.now(), ...entry });
    history[kind].splice(200);
  };
  let settings: Settings = { ...defaultSettings(), language: query("simLanguage")[0] ?? "ru" };
  const listeners = new Map<string, Set<Handler>>();
  const emit = (name: string, payload: unknown) => {
    for (const h of [...(listeners.get(name) ?? [])]) h(payload);
  };
  const ipc = Number(query("simIpc")[0] ?? 21);
  const info: BackendInfo = {
    appVersion: "1.0.0-beta.6",
    buildCommit: "e8c6687",
    ptslSdk: "2026.11",
    ipcVersion: Number.isFinite(ipc) ? ipc : 21,
    mock: true,
    startupError: query("simStartupError")[0] ?? null,
    startupNotices: query("simNotice"),
  };
  let daw: DawState = {
    link: "connected",
    sessionName: "Sim Session",
    sampleRate: 48000,
    bitDepth: 24,
    frameRate: 25,
    cursor: 480000,
    selectionEnd: 480000,
    trackColor: "#4a90d9",
    targetTrack: TRACKS[0],
    trackError: null,
    error: null,
  };

  let exports = 0;
  let joystickOpen = false;

  // Audition: one sound at a time, its position moved on a 33 ms tick as the controller does.
  const TICK_MS = 33;
  const player = { fileId: 0, at: 0, rate: 1, reverse: false, loop: null as { start: number; end: number } | null, timer: 0 as unknown as ReturnType<typeof setInterval> | 0 };
  const halt = () => {
    if (player.timer) clearInterval(player.timer);
    player.timer = 0;
  };
  const play = (sound: Sound, from: number) => {
    halt();
    Object.assign(player, { fileId: sound.id, at: from });
    const step = (sound.props.sampleRate * TICK_MS * player.rate) / 1000;
    player.timer = setInterval(() => {
      player.at += player.reverse ? -step : step;
      const { loop } = player;
      if (loop && loop.end > loop.start) {
        if (player.at >= loop.end) player.at = loop.start;
        if (player.at < loop.start) player.at = loop.end;
      }
      const ended = player.at >= sound.props.duration || player.at <= 0;
      player.at = Math.min(sound.props.duration, Math.max(0, player.at));
      emit("playback://position", { fileId: sound.id, position: Math.round(player.at), playing: !ended, ended });
      if (ended) halt();
    }, TICK_MS);
  };
  const soundOf = (id: unknown) => {
    const s = sounds.find((x) => x.id === id);
    if (!s) throw '{"code":"app.noFile","params":{}}';
    return s;
  };
  const shape = (s: Sound) => ({ duration: s.props.duration, sampleRate: s.props.sampleRate, channels: s.props.channels });

  // A chosen quick filter's stored filter applies as well, nested.
  const matches = (s: Sound, filter: FilterSet, depth = 0): boolean => {
    const words = filter.query.toLowerCase().split(/\s+/).filter(Boolean);
    const inCollections = filter.collections ?? [];
    const nested = depth < 4 ? (filter.quickFilters ?? []).map((id) => quickFilters.find((q) => q.id === id)) : [];
    return (
      (filter.libraries.length === 0 || filter.libraries.includes(s.libraryId)) &&
      (!filter.starred || s.starred) &&
      (!filter.noClipping || !s.clipped) &&
      (inCollections.length === 0 || inCollections.some((c) => members.get(c)?.has(s.id))) &&
      (filter.folders.length === 0 || filter.folders.includes(s.folder)) &&
      (filter.tags.length === 0 || filter.tags.some((t) => s.metadata.tags.includes(t))) &&
      words.every((w) => {
        const en = glossary.get(w);
        const text = `${s.name} ${s.metadata.description}`.toLowerCase();
        return text.includes(w) || (en !== undefined && text.includes(en));
      }) &&
      nested.every((q) => q === undefined || matches(s, { ...emptyFilter(), ...q.filter }, depth + 1))
    );
  };

  const search = (r: SearchRequest) => {
    const started = performance.now();
    const words = r.filter.query.toLowerCase().split(/\s+/).filter(Boolean);
    const expandedTerms = words.flatMap((w) => {
      const en = glossary.get(w);
      return en ? [{ term: w, variants: [en], source: "glossary" }] : [];
    });
    let hits = sounds.filter((s) => matches(s, r.filter));
    if (r.sort === "name") hits = [...hits].sort((a, b) => a.name.localeCompare(b.name));
    else if (r.sort === "duration") hits = [...hits].sort((a, b) => a.props.duration / a.props.sampleRate - b.props.duration / b.props.sampleRate);
    if (r.dir === "desc") hits = [...hits].reverse();
    return {
      rows: hits.slice(r.offset, r.offset + r.limit) as unknown as Json[],
      total: Math.min(hits.length, 10000),
      totalCapped: hits.length > 10000,
      tookMs: Math.round(performance.now() - started),
      expandedTerms,
    };
  };

  // A rescan plays the events of a short scan: the walk, the headers, then its end.
  const scan = (lib: Library) => {
    const base = { libraryId: lib.id, rootPath: lib.rootPath, totalEstimate: lib.fileCount, current: null };
    const steps: Array<[number, () => void]> = [
      [100, () => emit("index://progress", { ...base, phase: "walk", count: 0 })],
      [400, () => emit("index://progress", { ...base, phase: "headers", count: Math.floor(lib.fileCount / 2) })],
      [800, () => emit("index://progress", { ...base, phase: "done", count: lib.fileCount })],
      [
        850,
        () =>
          emit("index://done", {
            libraryId: lib.id,
            rootPath: lib.rootPath,
            name: lib.name,
            found: lib.fileCount,
            added: 0,
            updated: 0,
            markedOffline: 0,
            errors: 0,
            tookMs: 750,
            error: null,
          }),
      ],
    ];
    for (const [at, step] of steps) setTimeout(step, at);
  };

  const answers: Record<string, (a: Record<string, unknown>) => unknown> = {
    get_backend_info: () => info,
    get_settings: () => settings,
    save_settings: (a) => {
      settings = a.settings as Settings;
      emit("settings://changed", settings);
      return settings;
    },
    get_daw_state: () => daw,
    joystick_window_open: () => joystickOpen,
    heard_since: () => [],
    list_libraries: () => libraries,
    list_collections: () => collections.map((c) => ({ ...c, itemCount: members.get(c.id)?.size ?? 0 })),
    list_saved_searches: () => savedSearches,
    collections_of_file: (a) => collections.filter((c) => members.get(c.id)?.has(a.fileId as number)).map((c) => c.id),
    add_to_collection: (a) => {
      const set = members.get(a.id as number);
      if (!set) throw '{"code":"index.notFound","params":{}}';
      const before = set.size;
      for (const id of a.fileIds as number[]) set.add(id);
      return set.size - before;
    },
    remove_from_collection: (a) => {
      const set = members.get(a.id as number);
      return (a.fileIds as number[]).filter((id) => set?.delete(id)).length;
    },
    create_saved_search: (a) => {
      const saved = { id: savedSearches.length + 1, name: a.name as string, note: null, category: null, filter: a.filter as Json };
      savedSearches.push(saved);
      return saved;
    },
    update_saved_search: (a) => {
      const given = a.saved as { id: number; name: string };
      const saved = savedSearches.find((x) => x.id === given.id);
      if (saved) saved.name = given.name;
      return null;
    },
    delete_saved_search: (a) => {
      const at = savedSearches.findIndex((x) => x.id === a.id);
      if (at >= 0) savedSearches.splice(at, 1);
      return true;
    },
    create_collection: (a) => {
      const id = Math.max(0, ...collections.map((c) => c.id)) + 1;
      const made = { id, name: String(a.name), parentId: (a.parentId as number | null) ?? null, order: collections.length, note: (a.note as string | null) ?? null, category: null, color: null, itemCount: 0 };
      collections.push(made);
      members.set(id, new Set());
      return made;
    },
    update_collection: (a) => {
      const c = collections.find((x) => x.id === a.id);
      if (!c) throw '{"code":"index.notFound","params":{}}';
      Object.assign(c, { name: String(a.name), note: a.note ?? null, category: a.category ?? null, color: a.color ?? null });
      return null;
    },
    delete_collection: (a) => {
      const at = collections.findIndex((x) => x.id === a.id);
      if (at >= 0) collections.splice(at, 1);
      members.delete(a.id as number);
      return true;
    },
    file_location: (a) => {
      const s = sounds.find((x) => x.id === a.fileId);
      if (!s) throw '{"code":"app.noFile","params":{}}';
      return `/sim/${s.libraryName}/${s.relPath}`;
    },
    glossary_set: (a) => {
      const ru = String(a.ru).split(",")[0].trim().toLowerCase();
      const en = String(a.en).split(",")[0].trim().toLowerCase();
      const known = origins.get(ru);
      origins.set(ru, known === undefined || known === "user" ? "user" : en === "" ? "hidden" : "edited");
      if (en === "") glossary.delete(ru);
      else glossary.set(ru, en);
      return null;
    },
    glossary_remove: (a) => {
      const ru = String(a.key).toLowerCase();
      const was = builtin.get(ru);
      if (was === undefined) {
        origins.delete(ru);
        glossary.delete(ru);
      } else {
        origins.set(ru, "builtin");
        glossary.set(ru, was);
      }
      return null;
    },
    glossary_find: (a) => {
      const q = String(a.query).trim().toLowerCase();
      const all = [...origins].map(([ru, origin]) => ({ ru: [ru], en: origin === "hidden" ? [builtin.get(ru) ?? ""] : [glossary.get(ru) ?? ""], origin }));
      const hits = all.filter((e) => q === "" || e.ru[0].includes(q) || e.en[0].includes(q));
      return { pairs: all.length, terms: all.length * 2, entries: hits.slice(0, Number(a.limit)), total: hits.length };
    },
    glossary_export: () => "/sim/Export/glossary.tsv",
    glossary_import: () => ({ added: 0, replaced: 0, problems: [] }),
    list_history: (a) => {
      const kind = String(a.kind) as keyof typeof history;
      const q = String(a.query).trim().toLowerCase();
      const text = (e: Record<string, unknown>) => JSON.stringify(e).toLowerCase();
      const entries = (history[kind] ?? []).filter((e) => (e.at as number) >= Number(a.since) && (q === "" || text(e).includes(q)));
      return { kind, entries };
    },
    check_fade_preset: (a) => ({ status: ["KS Lin In", "KS Lin Out", "KS Equal Power"].includes(String(a.name)) ? "ok" : "missing" }),
    install_fade_presets: () => ({
      folder: "/sim/Pro Tools/Fade Presets",
      items: ["KS Lin In", "KS Lin Out", "KS Equal Power"].map((name) => ({ name, outcome: "same" })),
    }),
    clear_cache: () => 0,
    clear_cache_gently: () => 0,
    warm_previews: () => null,
    // Voice input hears a fixed phrase in the chosen language.
    speech_start: (a) => {
      setTimeout(() => emit("speech://event", { kind: "listening", text: null }), 50);
      setTimeout(() => emit("speech://event", { kind: "partial", text: a.language === "en" ? "do" : "две" }), 400);
      setTimeout(() => emit("speech://event", { kind: "final", text: a.language === "en" ? "door" : "дверь" }), 900);
      setTimeout(() => emit("speech://event", { kind: "stopped", text: null }), 950);
      return null;
    },
    speech_stop: () => {
      emit("speech://event", { kind: "stopped", text: null });
      return null;
    },
    speech_cancel: () => null,
    list_quick_filters: () => quickFilters,
    list_folders: (a) => {
      const ids = a.libraryIds as number[];
      const counts = new Map<string, number>();
      for (const x of sounds) if (ids.length === 0 || ids.includes(x.libraryId)) counts.set(x.folder, (counts.get(x.folder) ?? 0) + 1);
      return [...counts].map(([path, fileCount]) => ({ path, fileCount }));
    },
    list_pack_covers: () => [],
    list_tags: () => {
      const counts = new Map<string, number>();
      for (const x of sounds) for (const tag of x.metadata.tags) counts.set(tag, (counts.get(tag) ?? 0) + 1);
      return [...counts].map(([key, count]) => ({ key, name: key, count }));
    },
    list_external: () => [],
    search: (a) => {
      const r = a.request as SearchRequest;
      const found = search(r);
      if (r.offset === 0) remember("searches", { filter: r.filter, found: found.total, capped: found.totalCapped });
      return found;
    },
    rescan_library: (a) => {
      const lib = libraries.find((l) => l.id === a.id);
      if (!lib) throw '{"code":"app.noLibrary","params":{}}';
      scan(lib);
      return false;
    },
    set_starred: (a) => {
      const s = sounds.find((x) => x.id === a.fileId);
      if (s) s.starred = a.on === true;
      return null;
    },
    // Three partial sketches 40 ms apart, then the whole one.
    get_sketch: async (a) => {
      const s = soundOf(a.fileId);
      const channel = a.onPartial as { onmessage?: (m: unknown) => void } | undefined;
      const columns = Math.min(1024, Math.ceil(s.props.duration / 64));
      for (const part of [0.25, 0.5, 0.75]) {
        await new Promise((r) => setTimeout(r, 40));
        channel?.onmessage?.(sketchFrame(shape(s), Math.floor(columns * part)));
      }
      return sketchFrame(shape(s));
    },
    get_preview_window: (a) => {
      const r = a.request as { fileId: number; fromSample: number; toSample: number; columns: number; spectro: boolean };
      return windowFrame(shape(soundOf(r.fileId)), r);
    },
    get_sync_point: (a) => {
      const s = soundOf(a.fileId);
      const from = Number(a.fromSample);
      const to = Number(a.toSample);
      // The first burst's attack inside the range.
      const burst = Math.round(0.75 * s.props.sampleRate);
      const sample = Math.min(to, Math.ceil(from / burst) * burst);
      return { sample, kind: "attack", marker: null };
    },
    play: (a) => {
      const s = soundOf(a.fileId);
      remember("listens", { sound: { name: s.name, relPath: s.relPath }, file: s });
      play(s, Number(a.fromSample));
      return null;
    },
    stop: () => {
      halt();
      return null;
    },
    seek: (a) => {
      player.at = Number(a.sample);
      return null;
    },
    set_rate: (a) => {
      player.rate = Number(a.rate) || 1;
      return null;
    },
    set_loop: (a) => {
      player.loop = (a.region as { start: number; end: number } | null) ?? null;
      return null;
    },
    set_listen_processing: (a) => {
      player.reverse = a.reverse === true;
      return null;
    },
    // Spotting: the clip lands on the target track at the cursor; the export writes a new name.
    spot: (a) => {
      const r = a.request as { fileId: number; selectionStart: number; selectionEnd: number; syncPoint: number; mode: string; channels: Json };
      const s = soundOf(r.fileId);
      remember("spots", {
        file: s,
        spot: {
          sound: { name: s.name },
          track: daw.targetTrack ?? "",
          session: daw.sessionName ?? "",
          cursor: daw.cursor,
          sampleRate: daw.sampleRate,
          frameRate: daw.frameRate,
          selectionStart: r.selectionStart,
          selectionEnd: r.selectionEnd,
          syncPoint: r.syncPoint,
          mode: r.mode,
          channels: r.channels ?? { enabled: Array.from({ length: s.props.channels }, (_, i) => i), sumMono: false },
          details: { kind: "sync", repeat: false, copies: 1, rangeIn: 0, rangeOut: 0, fadeIn: 0, fadeOut: 0, crossfade: 0, swapLr: false, reverse: false, normalizeDbfs: null, envelopeMs: 0, pitchSemitones: 0 },
        },
      });
      return {
        timelineStart: daw.cursor,
        cursor: daw.cursor,
        sampleRate: daw.sampleRate,
        frameRate: daw.frameRate,
        renderedFrom: 0,
        renderedTo: 0,
        renderedName: "sim.wav",
        reused: false,
        trackName: daw.targetTrack ?? "",
        trimmedBefore: 0,
        trimmedAfter: 0,
        overClip: false,
        warnings: [],
        placedMs: 5,
        totalMs: 20,
        fadesPending: false,
        fill: null,
        movedTo: null,
        channelFit: null,
        whole: false,
      };
    },
    export_to_folder: (a) => {
      const r = a.request as { fileId: number };
      exports += 1;
      return { path: `${settings.exportFolder ?? "/sim/Export"}/${soundOf(r.fileId).name} ${exports}.wav`, copied: false };
    },
    choose_export_folder: () => {
      settings = { ...settings, exportFolder: "/sim/Export" };
      return settings.exportFolder;
    },
    set_after_spot: (a) => {
      settings = { ...settings, afterSpot: String(a.mode) };
      emit("settings://changed", settings);
      return settings;
    },
    // The joystick walks the demo tracks up and down and the cursor a second left and right.
    joystick: (a) => {
      const direction = a.direction as JoyDirection;
      const at = TRACKS.indexOf(daw.targetTrack ?? "");
      const next = direction === "up" ? at - 1 : direction === "down" ? at + 1 : at;
      const result: JoystickResult = { direction, outcome: "track", trackName: daw.targetTrack, position: null, steps: 1, message: null, tookMs: 3 };
      if (direction === "left" || direction === "right") {
        daw = { ...daw, cursor: Math.max(0, daw.cursor + (direction === "right" ? 1 : -1) * daw.sampleRate) };
        daw = { ...daw, selectionEnd: daw.cursor };
        Object.assign(result, { outcome: "cursor", position: daw.cursor });
      } else if (next < 0 || next >= TRACKS.length) Object.assign(result, { outcome: "edge", steps: 0 });
      else {
        daw = { ...daw, targetTrack: TRACKS[next] };
        result.trackName = daw.targetTrack;
      }
      emit("daw://state", daw);
      emit("joystick://result", result);
      return result;
    },
    joystick_spot: () => {
      emit("joystick://spot", null);
      return null;
    },
    joystick_hover: () => null,
    toggle_joystick_window: () => {
      joystickOpen = !joystickOpen;
      emit("joystick://window", joystickOpen);
      return joystickOpen;
    },
    joystick_capture: (a) => ({ active: a.active === true, problems: [] }),
    global_joystick_status: () => ({ active: settings.globalJoystick.enabled, problems: [] }),
    cache_info: () => ({ detailsBytes: 0, sketchesBytes: 0, limitBytes: 1 << 30, folder: "/sim/cache" }),
  };

  const sim: Transport = {
    invoke: async (name, args) => {
      const answer = answers[name];
      return answer ? answer(args) : null;
    },
    listen: (name, handler) => {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  // Scripted events for development and the browser tests: __kestrunSim.emit(name, payload).
  (globalThis as Record<string, unknown>).__kestrunSim = { emit };
  return sim;
}
