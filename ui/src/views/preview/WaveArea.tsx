// The sound panel's wave area: the height splitter, the ruler (ticks and the playhead's flag)
// and the wave (the picture and the playhead), with the pointer, wheel, trackpad and pinch
// gestures. The canvases are drawn outside React: the renderer follows the store directly.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { keyed, t as translate } from "../../i18n";
import { asRow, propsOf } from "../../model/rows";
import { fadeGeometry, handlesBand } from "../../model/spot";
import { syncSourceLabel, useStore, type AppState } from "../../store";
import type { Json } from "../../types";
import { ViewAnimator } from "./draw/animator";
import { GestureReader } from "./draw/gestures";
import { pageFonts, pagePalette } from "./draw/palette";
import {
  clampPreviewHeight,
  DRAG_PX,
  FINE_FACTOR,
  grabbedEdge,
  PREVIEW_HEIGHT_DEFAULT,
  SPLITTER_KEY_STEP,
} from "./draw/pointer";
import { browserClock, WaveRenderer, type DrawInput, type FadesOverlay } from "./draw/renderer";
import { sampleAt, xOf } from "./view";

// A sound's marker positions, kept per row so an unchanged row gives the same list.
const markerLists = new WeakMap<object, number[]>();
function markersOf(row: Json | null): number[] {
  if (row === null || typeof row !== "object") return [];
  let list = markerLists.get(row);
  if (!list) {
    const raw = asRow(row).markers;
    list = Array.isArray(raw)
      ? raw.flatMap((m) => {
          const at = asRow(m).at;
          return typeof at === "number" && Number.isFinite(at) ? [at] : [];
        })
      : [];
    markerLists.set(row, list);
  }
  return list;
}

// The rate the ruler can count frames at: with handles in frames and a workstation that is
// connected and knows its rate; else null.
const frameModeRate = (s: AppState): number | null =>
  s.settings.handles.unit === "frames" && s.daw?.link === "connected" && s.daw.frameRate > 0 ? s.daw.frameRate : null;
// The rate the ruler counts in when frames are asked for and available; null for time.
const frameRateOf = (s: AppState): number | null => (s.settings.rulerFrames ? frameModeRate(s) : null);

// The envelope's gain over its ramp, by shape, as the render makes it.
const ENVELOPE_GAIN: Record<string, (t: number) => number> = {
  sine: (t) => Math.sin((t * Math.PI) / 2),
  sCurve: (t) => (1 - Math.cos(t * Math.PI)) / 2,
  linear: (t) => t,
};

// The fades the spot controls put on the wave. An unchanged overlay is handed on as the same
// object, so that playhead ticks do not redraw the picture.
function fadesOverlayOf() {
  let last: { key: string; overlay: FadesOverlay | null } = { key: "null", overlay: null };
  return (s: AppState): FadesOverlay | null => {
    const props = propsOf(s.selectedRow);
    const g = props ? fadeGeometry(s, props.sampleRate) : null;
    const label = g
      ? `${translate(g.label.unit === "frames" ? "preview.fadeFrames" : "preview.fadeMs", { count: g.label.count })} · ${translate(
          g.label.inside ? "preview.fadeInside" : "preview.fadeOutside",
        )}`
      : "";
    const key = JSON.stringify([g, label]);
    if (key === last.key) return last.overlay;
    const overlay: FadesOverlay | null = g && {
      fades: g.fades,
      label,
      envelope: g.envelope && {
        attack: g.envelope.attack,
        release: g.envelope.release,
        gain: ENVELOPE_GAIN[g.envelope.shape] ?? ENVELOPE_GAIN.linear,
      },
    };
    last = { key, overlay };
    return overlay;
  };
}

// Everything the picture depends on, read by a function of its own per wave area.
function drawInputOf() {
  const fades = fadesOverlayOf();
  return (s: AppState): DrawInput => {
    const props = propsOf(s.selectedRow);
    const band = props ? handlesBand(s, props.duration, props.sampleRate) : null;
    return {
      fileId: props ? s.selectedId : null,
      channels: props?.channels ?? 0,
      sampleRate: props?.sampleRate ?? 0,
      view: s.view,
      selection: s.selection,
      handles: band && { from: band.from, to: band.to },
      sketch: s.sketch,
      levels: s.levels,
      mode: s.settings.previewMode,
      brightness: s.settings.spectroBrightness,
      fades: fades(s),
      enabled: s.channels?.enabled ?? null,
      markers: markersOf(s.selectedRow),
      syncLabel: syncSourceLabel(s.syncSource, s.syncMarker),
      frameRate: frameRateOf(s),
      playhead: s.playhead,
      playing: s.playing,
    };
  };
}

function useWindowHeight(): number {
  const [h, setH] = useState(() => window.innerHeight);
  useEffect(() => {
    const on = () => setH(window.innerHeight);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return h;
}

// Above the ruler: dragging sets the height live and the release saves it; a double click
// restores 148; the up and down keys change it by 10.
export function Splitter() {
  const { t } = useTranslation();
  const windowHeight = useWindowHeight();
  const height = useStore((s) => clampPreviewHeight(s.settings.previewHeight, windowHeight));
  const drag = useRef<{ y: number; height: number; moved: boolean } | null>(null);
  const set = (h: number, save: boolean) => useStore.getState().updateSettings({ previewHeight: clampPreviewHeight(h, windowHeight) }, save);
  const to = (e: React.PointerEvent) => drag.current!.height + drag.current!.y - e.clientY;
  return (
    <div
      className="wave-splitter"
      role="separator"
      aria-orientation="horizontal"
      aria-label={t("preview.splitter")}
      aria-valuenow={height}
      aria-valuemin={PREVIEW_HEIGHT_DEFAULT}
      aria-valuemax={clampPreviewHeight(Infinity, windowHeight)}
      tabIndex={0}
      data-tip={t("preview.splitterTip")}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        drag.current = { y: e.clientY, height, moved: false };
      }}
      onPointerMove={(e) => {
        if (!drag.current) return;
        drag.current.moved = true;
        set(to(e), false);
      }}
      onPointerUp={(e) => {
        if (drag.current?.moved) set(to(e), true);
        drag.current = null;
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
      onDoubleClick={() => set(PREVIEW_HEIGHT_DEFAULT, true)}
      onKeyDown={(e) => {
        if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
        e.preventDefault();
        e.stopPropagation();
        set(height + (e.key === "ArrowUp" ? SPLITTER_KEY_STEP : -SPLITTER_KEY_STEP), true);
      }}
    />
  );
}

type Press =
  | { kind: "edge"; edge: "start" | "end"; x: number; last: number }
  | { kind: "click"; x: number; sample: number; dragging: boolean };

export function WaveArea() {
  const { t } = useTranslation();
  const windowHeight = useWindowHeight();
  const height = useStore((s) => clampPreviewHeight(s.settings.previewHeight, windowHeight));
  const area = useRef<HTMLDivElement>(null);
  const wave = useRef<HTMLDivElement>(null);
  const canvases = {
    wave: useRef<HTMLCanvasElement>(null),
    cursor: useRef<HTMLCanvasElement>(null),
    ticks: useRef<HTMLCanvasElement>(null),
    flag: useRef<HTMLCanvasElement>(null),
  };
  const press = useRef<Press | null>(null);

  useEffect(() => {
    const box = wave.current!;
    const root = area.current!;
    const renderer = new WaveRenderer(
      { wave: canvases.wave.current!, cursor: canvases.cursor.current!, ticks: canvases.ticks.current!, flag: canvases.flag.current! },
      pagePalette(),
      pageFonts(),
    );
    const st = useStore.getState;
    const animator = new ViewAnimator({
      ...browserClock,
      view: () => st().view,
      duration: () => propsOf(st().selectedRow)?.duration ?? null,
      anticipate: (v) => st().anticipateView(v),
      // Drawn in the animation's own frame rather than one frame later.
      apply: (v) => {
        st().setView(v);
        renderer.flush();
      },
    });
    const reader = new GestureReader();
    const drawInput = drawInputOf();
    renderer.setInput(drawInput(st()));
    const unsubscribe = useStore.subscribe((s, before) => {
      if (s.selectedId !== before.selectedId) {
        animator.stop();
        reader.reset();
      }
      renderer.setInput(drawInput(s));
    });

    let dpr = window.devicePixelRatio || 1;
    const fit = () => {
      const r = box.getBoundingClientRect();
      renderer.resize(r.width, r.height, dpr);
      if (r.width > 0) st().setCanvasWidth(Math.round(r.width));
    };
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(fit);
    observer?.observe(box);
    // A move to a screen of another density changes the ratio without changing the size.
    let density: MediaQueryList | null = null;
    const watchDensity = () => {
      density?.removeEventListener("change", onDensity);
      density = window.matchMedia?.(`(resolution: ${dpr}dppx)`) ?? null;
      density?.addEventListener("change", onDensity);
    };
    const onDensity = () => {
      dpr = window.devicePixelRatio || 1;
      fit();
      watchDensity();
    };
    watchDensity();
    fit();

    const xIn = (clientX: number) => clientX - box.getBoundingClientRect().left;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const g = reader.read(e);
      if (!g) return;
      if (g.kind === "zoom") animator.zoom(g.delta, g.device, xIn(e.clientX));
      else animator.pan(g.delta, g.device);
    };
    // WebKit's own pinch events carry the scale since the pinch began.
    let pinchScale = 1;
    let pinchX = 0;
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinchScale = 1;
      pinchX = xIn((e as MouseEvent).clientX ?? 0);
    };
    const onGestureChange = (e: Event) => {
      e.preventDefault();
      const scale = (e as Event & { scale?: number }).scale ?? 1;
      animator.pinch(scale / pinchScale, pinchX);
      pinchScale = scale;
    };
    root.addEventListener("wheel", onWheel, { passive: false });
    root.addEventListener("gesturestart", onGestureStart);
    root.addEventListener("gesturechange", onGestureChange);
    return () => {
      unsubscribe();
      animator.stop();
      renderer.destroy();
      observer?.disconnect();
      density?.removeEventListener("change", onDensity);
      root.removeEventListener("wheel", onWheel);
      root.removeEventListener("gesturestart", onGestureStart);
      root.removeEventListener("gesturechange", onGestureChange);
    };
    // The canvases' refs are fixed for the component's life.
  }, []);

  const at = (e: React.MouseEvent) => {
    const r = wave.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top, height: r.height };
  };
  const st = useStore.getState;
  const sampleOf = (x: number) => sampleAt(st().view, x);

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || propsOf(st().selectedRow) === null) return;
    const { x, y, height: h } = at(e);
    const edge = grabbedEdge(x, y, h, st().selection, st().view);
    e.currentTarget.setPointerCapture?.(e.pointerId);
    // A grabbed edge moves with the pointer from where it was, not from where the press was.
    const edgeX = edge ? xOf(st().view, st().selection[edge]) : x;
    press.current = edge ? { kind: "edge", edge, x: edgeX, last: x } : { kind: "click", x, sample: sampleOf(x), dragging: false };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const p = press.current;
    const { x, y, height: h } = at(e);
    if (!p) {
      const s = st();
      wave.current!.style.cursor = grabbedEdge(x, y, h, s.selection, s.view) ? "ew-resize" : "";
      return;
    }
    if (p.kind === "edge") {
      p.x += (x - p.last) * (e.shiftKey ? FINE_FACTOR : 1);
      p.last = x;
      const sample = sampleOf(p.x);
      const { start, end } = st().selection;
      if (p.edge === "start") st().setSelection({ start: Math.min(sample, end - 1) });
      else st().setSelection({ end: Math.max(sample, start + 1) });
      return;
    }
    if (!p.dragging && Math.abs(x - p.x) < DRAG_PX) return;
    p.dragging = true;
    st().setSelection({ start: p.sample, end: sampleOf(x) });
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const p = press.current;
    press.current = null;
    if (!p || p.kind !== "click") return;
    if (p.dragging) st().selectionDone();
    else st().clickWave(sampleOf(at(e).x));
  };
  const onWaveMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const { start, end } = st().selection;
    st().setSelection({ sync: Math.min(end, Math.max(start, sampleOf(at(e).x))) });
  };
  const onRulerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || propsOf(st().selectedRow) === null) return;
    st().clickWave(sampleOf(at(e).x));
  };
  const onRulerMenu = (e: React.MouseEvent) => {
    e.preventDefault();
    const s = st();
    if (frameModeRate(s) === null) s.notify(keyed("preview.rulerFramesOff"), "info");
    else s.updateSettings({ rulerFrames: !s.settings.rulerFrames });
  };

  return (
    <div className="wave-area" ref={area}>
      <Splitter />
      <div className="wave-ruler" data-tip={t("preview.rulerTip")} onPointerDown={onRulerDown} onContextMenu={onRulerMenu}>
        <canvas className="ruler-ticks" ref={canvases.ticks} />
        <canvas className="ruler-flag" ref={canvases.flag} />
      </div>
      <div
        className="wave"
        ref={wave}
        style={{ height }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => (press.current = null)}
        onDoubleClick={() => st().selectWholeFile()}
        onContextMenu={onWaveMenu}
      >
        <canvas className="wave-static" ref={canvases.wave} />
        <canvas className="wave-cursor" ref={canvases.cursor} />
      </div>
    </div>
  );
}
