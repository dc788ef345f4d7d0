// Audition and the wave area: a sound plays through the host's output, its sketches arrive, the
// lanes draw.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { HOST_BINARY, startHost } from "../host.mjs";
import { equal, errorNotices, inPage, WAIT_MS, waitRows } from "./common.mjs";

// A search's filter set with nothing chosen, as the page's store starts it.
const emptyFilter = {
  query: "",
  libraries: [],
  folders: [],
  collections: [],
  savedSearches: [],
  quickFilters: [],
  formats: [],
  sampleRates: [],
  channels: [],
  covers: [],
  tags: [],
  includeBroken: false,
  noClipping: false,
  starred: false,
};

// A 16-bit WAVE file at 48 kHz: `pad` seconds of silence, then `seconds` of a 440 Hz sine in
// each channel at that channel's amplitude; `cues` (sample positions) go into a cue chunk.
function toneWav({ amps, seconds, pad = 0, cues = [] }) {
  const rate = 48000;
  const channels = amps.length;
  const frames = Math.round(rate * (pad + seconds));
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; ++i) {
    const t = i / rate - pad;
    for (let c = 0; c < channels; ++c)
      data.writeInt16LE(t < 0 ? 0 : Math.round(amps[c] * 32767 * Math.sin(2 * Math.PI * 440 * t)), (i * channels + c) * 2);
  }
  const chunk = (id, body) => Buffer.concat([Buffer.from(id, "ascii"), Buffer.from(new Uint32Array([body.length]).buffer), body]);
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(channels, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * channels * 2, 8);
  fmt.writeUInt16LE(channels * 2, 12);
  fmt.writeUInt16LE(16, 14);
  const cue = Buffer.alloc(4 + 24 * cues.length);
  cue.writeUInt32LE(cues.length, 0);
  cues.forEach((at, k) => {
    cue.writeUInt32LE(k + 1, 4 + 24 * k);
    cue.writeUInt32LE(at, 8 + 24 * k);
    cue.write("data", 12 + 24 * k, "ascii");
    cue.writeUInt32LE(at, 24 + 24 * k);
  });
  const body = Buffer.concat([Buffer.from("WAVE", "ascii"), chunk("fmt ", fmt), ...(cues.length ? [chunk("cue ", cue)] : []), chunk("data", data)]);
  return chunk("RIFF", body);
}

// In the page: the wave canvas against what it would show with nothing but the background and
// the selection fill (and, for a lane given a label, that label as the renderer writes it).
// Answers per lane how many pixels differ from that, in the lane's label corner and in a band
// around its middle away from the edges; `trace` counts those of the band, its axis row
// included, that differ from the background with the lanes' lines drawn on it.
function compareLanes(lanes) {
  const canvas = document.querySelector(".wave-static");
  const dpr = canvas.width / canvas.clientWidth;
  const W = canvas.clientWidth;
  const H = canvas.clientHeight;
  const style = getComputedStyle(document.documentElement);
  const token = (name) => style.getPropertyValue(name).trim();
  const ref = document.createElement("canvas");
  ref.width = canvas.width;
  ref.height = canvas.height;
  const r = ref.getContext("2d");
  r.setTransform(dpr, 0, 0, dpr, 0, 0);
  r.fillStyle = token("--ks-bg");
  r.fillRect(0, 0, W, H);
  r.fillStyle = `rgba(${token("--ks-accent-rgb")}, 0.12)`;
  r.fillRect(0, 0, W, H);
  const blank = r.getImageData(0, 0, ref.width, ref.height).data;
  const n = lanes.length;
  r.fillStyle = token("--ks-bd2");
  lanes.forEach((_, i) => {
    r.fillRect(0, Math.floor((i * H) / n + H / n / 2), W, 1);
    if (i > 0) r.fillRect(0, Math.floor((i * H) / n), W, 1);
  });
  const lined = r.getImageData(0, 0, ref.width, ref.height).data;
  r.fillStyle = token("--ks-bg");
  r.fillRect(0, 0, W, H);
  r.fillStyle = `rgba(${token("--ks-accent-rgb")}, 0.12)`;
  r.fillRect(0, 0, W, H);
  r.fillStyle = token("--ks-tx2");
  r.font = `9px ${token("--ks-font-ui")}`;
  r.textBaseline = "top";
  lanes.forEach((label, i) => label && r.fillText(label, 4, (i * H) / n + 3));
  const want = r.getImageData(0, 0, ref.width, ref.height).data;
  const got = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const differs = (a, b, at) => Math.max(...[0, 1, 2].map((k) => Math.abs(a[at + k] - b[at + k]))) > 2;
  const count = (x0, x1, y0, y1, a, b) => {
    let c = 0;
    for (let y = Math.round(y0 * dpr); y < Math.round(y1 * dpr); ++y)
      for (let x = Math.round(x0 * dpr); x < Math.round(x1 * dpr); ++x) if (differs(a, b, (y * canvas.width + x) * 4)) ++c;
    return c;
  };
  return lanes.map((_, i) => {
    const top = (i * H) / n;
    const mid = Math.floor(top + H / n / 2);
    // The corner right of where a selection edge's mark may reach, above the lane's axis line.
    const bottom = Math.min(top + 14, mid);
    return {
      label: count(5, 24, top + 2, bottom, got, want),
      ink: count(5, 24, top + 2, bottom, want, blank),
      wave: count(W / 3, (2 * W) / 3, mid - 6, mid, got, blank) + count(W / 3, (2 * W) / 3, mid + 1, mid + 7, got, blank),
      trace: count(W / 3, (2 * W) / 3, mid - 6, mid + 7, got, lined),
    };
  });
}

// In the page: the wave canvas's colours at CSS positions [x, y].
function wavePixels(points) {
  const canvas = document.querySelector(".wave-static");
  const dpr = canvas.width / canvas.clientWidth;
  const ctx = canvas.getContext("2d");
  return points.map(([x, y]) => [...ctx.getImageData(Math.round(x * dpr), Math.round(y * dpr), 1, 1).data.slice(0, 3)]);
}

export const cases = () => [
  [
    "a library sound plays: the host's output sounds and the page gets its positions",
    async (page) => {
      const fresh = await startHost();
      try {
        const folder = dirname(fresh.sounds[0]);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        const got = await inPage(
          page,
          async ({ call, frames }, { folder, filter }) => {
            const event = async (name, limit, wanted = () => true) => {
              const until = Date.now() + limit;
              while (Date.now() < until) {
                const f = frames.find((x) => x.event === name && wanted(x.payload));
                if (f) return f.payload;
                await new Promise((r) => setTimeout(r, 50));
              }
              return null;
            };
            const scanned = await call("scan_folder", { path: folder });
            const done = await event("index://done", 15000);
            // The page searches again after the scan too; a search of ours it overtook answers
            // "cancelled" and is asked again.
            let found;
            for (let i = 0; i < 5 && (found === undefined || found.err === "cancelled"); ++i)
              found = await call("search", { request: { filter, sort: "name", dir: "asc", limit: 10, offset: 0 } });
            const tone = found.ok?.rows?.find((r) => r.name === "tone-440");
            if (!tone) return { scanned, done, found };
            const played = await call("play", { fileId: tone.id, fromSample: 0, channels: null });
            const position = await event("playback://position", 5000, (p) => p.fileId === tone.id);
            return { scanned: scanned.ok, error: done?.error ?? null, played: "ok" in played ? played.ok : played.err, position, id: tone.id };
          },
          { folder, filter: { ...emptyFilter, query: "tone" } },
        );
        equal([got.scanned, got.error, got.played], [null, null, null], `scan and play (${JSON.stringify(got)})`);
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && !(audio.peak > 0); i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (!(audio.peak > 0)) throw new Error(`the output stayed silent: ${JSON.stringify(audio)}`);
        if (got.position === null) throw new Error("no playback://position of the played file reached the page");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "a two-minute stereo sound: partial sketches come before the final one, play sounds and moves the playhead, stop keeps it, reversed play starts at the end",
    async (page) => {
      // In mock mode no background pass sketches the new sound, which could finish the sketch
      // before the pick and leave nothing partial to see: the pick makes the only sketch.
      const fresh = await startHost({ mock: true });
      try {
        const folder = join(fresh.dataDir, "..", "long");
        mkdirSync(folder, { recursive: true });
        const file = join(folder, "sweep-long.wav");
        const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "2", file, "synth", "120", "sine", "200-2000", "sine", "300"]);
        if (made.status !== 0) throw new Error(`sox could not make the long file: ${made.stderr}`);
        const duration = 120 * 48000;
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 1, "the long sound listed");
        const preview = () => page.evaluate(() => globalThis.__kestrunPreview());
        const until = async (what, check, limit = WAIT_MS * 2) => {
          const end = Date.now() + limit;
          let p;
          while (Date.now() < end) {
            p = await preview();
            if (check(p)) return p;
            await page.waitForTimeout(50);
          }
          throw new Error(`${what}: ${JSON.stringify(p)}`);
        };
        // The only row is picked at once, silently: its sketch grows (columns first, then
        // colours), then its window comes.
        const complete = (x) => x.readyColumns === x.columns && x.readyColors === x.colors;
        // Sketching two minutes of sound is CPU work that a loaded machine stretches: this waits
        // for the condition with a limit far beyond the normal few seconds, it does not time it.
        const shown = await until("the final sketch and a window", (p) => {
          const last = p.sketches.at(-1);
          return last && complete(last) && p.detail !== null;
        }, WAIT_MS * 8);
        const first = shown.sketches.findIndex(complete);
        if (first < 1 || complete(shown.sketches[0]))
          throw new Error(`no partial sketch before the final one: ${JSON.stringify(shown.sketches)}`);
        equal([shown.playing, shown.selection.end, shown.view.to], [false, duration, duration], "silent pick, whole-file selection and view");

        await page.getByRole("button", { name: "Слушать", exact: true }).click();
        const moving = await until("the playhead moving", (p) => p.playing && p.playhead > 0);
        let audio = await fresh.control("audio");
        for (let i = 0; i < 100 && !(audio.peak > 0 && audio.playing); i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (!(audio.peak > 0 && audio.playing)) throw new Error(`the output stayed silent: ${JSON.stringify(audio)}`);
        await until("a later position", (p) => p.playhead > moving.playhead);

        await page.getByRole("button", { name: "Стоп", exact: true }).click();
        const stopped = await until("the stop", (p) => !p.playing);
        await page.waitForTimeout(300);
        const still = await preview();
        if (still.playing || still.playhead !== stopped.playhead || !(still.playhead > 0))
          throw new Error(`after the stop the playhead moved or went home: ${JSON.stringify([stopped.playhead, still.playhead])}`);
        for (let i = 0; i < 100 && audio.playing; i++) {
          await new Promise((r) => setTimeout(r, 20));
          audio = await fresh.control("audio");
        }
        if (audio.playing) throw new Error("the output still sounds after the stop");

        await page.getByRole("button", { name: "В начало", exact: true }).click();
        await until("the playhead at the start", (p) => p.playhead === 0);
        await page.getByRole("button", { name: "Реверс", exact: true }).click();
        await until("reverse on", (p) => p.reverse);
        await page.getByRole("button", { name: "Слушать", exact: true }).click();
        const reversed = await until("a reversed start", (p) => p.playing && p.playhead > 0);
        if (reversed.playhead < duration - 48000 * 5) throw new Error(`the reversed play started at ${reversed.playhead}`);
        await until("the playhead going back", (p) => p.playing && p.playhead < reversed.playhead);
        await page.getByRole("button", { name: "Стоп", exact: true }).click();
        await until("the last stop", (p) => !p.playing);
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
  [
    "the wave area: lanes and their labels, LFE at the bottom, the selection and its edges, markers at the edge, edge grabs, a double click; screenshots of three modes",
    async (page) => {
      // No handles: their band behind the wave would tint the background the checks compare with.
      const fresh = await startHost({
        prepare: (dir) =>
          writeFileSync(join(dir, "settings.json"), JSON.stringify({ language: "ru", autoAudition: false, handles: { ms: 0 } })),
      });
      try {
        const folder = join(fresh.dataDir, "..", "waves");
        mkdirSync(folder, { recursive: true });
        // Quiet tones after half a second of silence, so no bar reaches a label's corner.
        writeFileSync(join(folder, "stereo-quiet.wav"), toneWav({ amps: [0.1, 0.1], seconds: 3.5, pad: 0.5 }));
        writeFileSync(join(folder, "mono-quiet.wav"), toneWav({ amps: [0.1], seconds: 3.5, pad: 0.5 }));
        // Only the fourth channel (LFE in the file's order) sounds.
        writeFileSync(join(folder, "six-lfe.wav"), toneWav({ amps: [0, 0, 0, 0.8, 0, 0], seconds: 3.5, pad: 0.5 }));
        // Every channel at −30 dBFS: traces a pixel or so high, right at the lanes' axes.
        writeFileSync(join(folder, "six-quiet.wav"), toneWav({ amps: new Array(6).fill(0.0316), seconds: 3.5, pad: 0.5 }));
        writeFileSync(join(folder, "markers.wav"), toneWav({ amps: [0.5], seconds: 4, cues: [48000, 96000] }));
        const sweep = join(folder, "sweep-stereo.wav");
        const made = spawnSync("sox", ["-n", "-r", "48000", "-b", "16", "-c", "2", sweep, "synth", "4", "sine", "80-9000", "pinknoise", "tremolo", "1.5", "70", "vol", "0.6"]);
        if (made.status !== 0) throw new Error(`sox could not make the sweep: ${made.stderr}`);
        await page.goto(fresh.url);
        await page.locator('.app[data-ready="true"]').waitFor({ timeout: WAIT_MS });
        await fresh.control("dialog", { outcome: "chosen", paths: [folder] });
        await page.locator(".welcome button.primary").click();
        await waitRows(page, (n) => n.length === 6, "the six sounds listed");
        const preview = () => page.evaluate(() => globalThis.__kestrunPreview());
        const until = async (what, check) => {
          const end = Date.now() + WAIT_MS;
          let p;
          while (Date.now() < end) {
            p = await preview();
            if (check(p)) return p;
            await page.waitForTimeout(50);
          }
          throw new Error(`${what}: ${JSON.stringify(p)}`);
        };
        // Picks a sound and waits for its window, its final sketch and the end of any cross-fade;
        // with `synced`, for its found sync point too (until then the sync flag stands at the
        // start, over the first lane's label).
        const open = async (name, channels, synced = false) => {
          await page.locator(".table-rows .tr", { hasText: name }).click();
          await until(`${name} shown`, (p) => {
            const last = p.sketches.at(-1);
            return (
              p.detail?.channels === channels &&
              last &&
              last.readyColumns === last.columns &&
              last.readyColors === last.colors &&
              (!synced || p.syncSource !== null)
            );
          });
          await page.waitForTimeout(400);
          return preview();
        };
        await page.getByRole("button", { name: "Волна", exact: true }).click();

        await open("stereo-quiet", 2, true);
        const stereo = await page.evaluate(compareLanes, ["L", "R"]);
        for (const [i, lane] of stereo.entries())
          if (lane.label !== 0 || lane.ink < 10) throw new Error(`stereo lane ${i} does not carry its label: ${JSON.stringify(stereo)}`);
        await open("mono-quiet", 1, true);
        const mono = await page.evaluate(compareLanes, [null]);
        if (mono[0].label !== 0 || !(mono[0].wave > 0)) throw new Error(`a mono lane with a label or without its wave: ${JSON.stringify(mono)}`);
        await open("six-lfe", 6, true);
        const six = await page.evaluate(compareLanes, ["L", "C", "R", "Ls", "Rs", "LFE"]);
        if (six.some((lane) => lane.label !== 0)) throw new Error(`six lanes with other labels: ${JSON.stringify(six)}`);
        if (!(six[5].wave > 50) || six.slice(0, 5).some((lane) => lane.wave !== 0))
          throw new Error(`the sounding LFE channel is not drawn in the bottom lane alone: ${JSON.stringify(six)}`);
        // The axes lay over the traces and hid most of a quiet 5.1 sound's channels.
        await open("six-quiet", 6, true);
        const quiet = await page.evaluate(compareLanes, ["L", "C", "R", "Ls", "Rs", "LFE"]);
        if (quiet.some((lane) => lane.trace < 50)) throw new Error(`a quiet 5.1 sound leaves lanes without a trace: ${JSON.stringify(quiet)}`);

        // A drag selects; the fill lies between the edges, and each edge has its marks.
        const shown = await open("markers", 1);
        const box = await page.locator(".wave").boundingBox();
        await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
        await page.mouse.up();
        const picked = await until("a dragged selection", (p) => p.selection.start > 0 && p.selection.end < shown.detail.frames);
        await page.waitForTimeout(200);
        const spp = (picked.view.to - picked.view.from) / box.width;
        const xOf = (sample) => (sample - picked.view.from) / spp;
        const [xs, xe] = [xOf(picked.selection.start), xOf(picked.selection.end)];
        if (Math.abs(xs - box.width * 0.3) > 1 || Math.abs(xe - box.width * 0.6) > 1)
          throw new Error(`the selection's edges are at ${xs} and ${xe}, not under the drag`);
        const H = box.height;
        const [edgeTop, edgeBottom, endTop, inside, outside] = await page.evaluate(wavePixels, [
          [xs, 1],
          [xs, H - 2],
          [xe, 1],
          [(xs + xe) / 2, 2],
          [xs - 12, 2],
        ]);
        const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);
        const accent = [20, 200, 180];
        for (const [what, got, want] of [
          ["the start's top mark", edgeTop, accent],
          ["the start's bottom mark", edgeBottom, accent],
          ["the end's top mark", endTop, accent],
          ["the fill", inside, [13, 35, 36]],
          ["outside the selection", outside, [12, 13, 16]],
        ])
          if (!near(got, want)) throw new Error(`${what} is ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);

        // Markers: one 2 px outside the left edge still shows at the edge, one 10 px outside not.
        const markerAt = async (outsidePx) => {
          const span = 24000;
          const from = 48000 + Math.round((outsidePx * span) / box.width);
          await page.evaluate((v) => globalThis.__kestrunShowView(v), { from, to: from + span });
          await until("the view for a marker", (p) => p.view.from === from);
          await page.waitForTimeout(400);
          const [px] = await page.evaluate(wavePixels, [[0, H - 1]]);
          return px;
        };
        const amber = [196, 160, 80];
        const twoOut = await markerAt(2);
        const tenOut = await markerAt(10);
        if (!near(twoOut, amber) && !(twoOut[0] > twoOut[2] + 40)) throw new Error(`a marker 2 px outside leaves ${JSON.stringify(twoOut)} at the edge`);
        if (tenOut[0] > tenOut[2] + 20) throw new Error(`a marker 10 px outside shows at the edge: ${JSON.stringify(tenOut)}`);

        // Back to the whole file: a double click selects all of it.
        await page.mouse.dblclick(box.x + box.width / 2, box.y + H / 2);
        const whole = await until("the whole file selected", (p) => p.selection.start === 0 && p.selection.end === shown.detail.frames);
        // Grab the start within 6 px near the top: shift moves it at a fifth of the pointer.
        await page.mouse.move(box.x + box.width * 0.3, box.y + H / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.4, box.y + H / 2, { steps: 4 });
        await page.mouse.up();
        const before = await until("a second selection", (p) => p.selection.start > 0);
        const wspp = (before.view.to - before.view.from) / box.width;
        const startX = (before.selection.start - before.view.from) / wspp;
        await page.mouse.move(box.x + startX + 5, box.y + 4);
        await page.mouse.down();
        await page.keyboard.down("Shift");
        await page.mouse.move(box.x + startX + 55, box.y + 4, { steps: 5 });
        await page.keyboard.up("Shift");
        const fine = await until("the start moved", (p) => p.selection.start !== before.selection.start);
        await page.mouse.move(box.x + startX + 75, box.y + 4, { steps: 2 });
        await page.mouse.up();
        const coarse = await until("the start moved on", (p) => p.selection.start !== fine.selection.start);
        const moved = (a, b) => (b.selection.start - a.selection.start) / wspp;
        if (Math.abs(moved(before, fine) - 10) > 1.5 || Math.abs(moved(fine, coarse) - 20) > 1.5 || coarse.selection.end !== before.selection.end)
          throw new Error(`the grabbed start moved ${moved(before, fine)} px with shift, then ${moved(fine, coarse)} px: ${JSON.stringify([before.selection, coarse.selection])}`);
        if (whole.syncTouched) throw new Error("the double click left the sync point touched");

        // Screenshots of one stereo sound in the three modes, kept for review.
        const shots = join(dirname(dirname(dirname(resolve(HOST_BINARY)))), "ui-screens");
        mkdirSync(shots, { recursive: true });
        await open("sweep-stereo", 2);
        for (const [mode, button] of [["wave", "Волна"], ["waveSpectro", "Волна и спектр"], ["spectro", "Спектр"]]) {
          await page.getByRole("button", { name: button, exact: true }).click();
          await until(`the ${mode} window`, (p) => p.detail !== null);
          await page.waitForTimeout(500);
          await page.locator(".area-preview").screenshot({ path: join(shots, `wave-${mode}.png`) });
        }
        equal(await errorNotices(page), [], "error notices");
      } finally {
        await fresh.stop();
      }
    },
  ],
];
