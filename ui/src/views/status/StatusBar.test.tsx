import { act, cleanup, render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "../../i18n";
import { linkedDaw } from "../../sim/testing";
import { resetStore, useStore } from "../../store";
import { workstationEvents } from "../../store/workstation";
import type { DawState, Json } from "../../types";
import { ResultsTable } from "../search/ResultsTable";
import { StatusBar } from "./StatusBar";

const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const bar = () => document.querySelector(".area-status") as HTMLElement;
function show(daw: DawState | null) {
  useStore.setState({ daw, ready: true, mock: false });
  return render(
    <footer className="area-status">
      <StatusBar />
    </footer>,
  );
}

beforeEach(() => {
  resetStore();
  setLanguage("en");
});
afterEach(() => cleanup());

describe("the status bar", () => {
  it("shows the linked session, its format, the target track and the cursor", () => {
    show(linkedDaw());
    expect(bar().querySelector(".status-link")?.textContent).toBe("Pro Tools: connected");
    expect(bar().querySelector(".status-session")?.textContent).toBe("Kestrun Demo 48k/24");
    expect(bar().querySelector(".status-track")?.textContent).toBe("Track SFX 3");
    expect(bar().querySelector(".status-cursor")?.textContent).toBe("Cursor 01:00:12:08");
  });

  it.each([
    ["eight digits with alpha FF", "FF2A2A2A", "rgb(42, 42, 42)", "rgb(255, 255, 255)"],
    ["a light colour", "#f0e68c", "rgb(240, 230, 140)", "rgb(11, 13, 16)"],
    ["a colour of three digits", "#fff", "", ""],
  ])("colours the track pill for %s", (_what, trackColor, background, color) => {
    show(linkedDaw({ trackColor }));
    const pill = bar().querySelector(".status-track") as HTMLElement;
    expect([pill.style.background, pill.style.color]).toEqual([background, color]);
  });

  it.each([
    ["a track problem", coded("daw.tooManyTracks", { tracks: "SFX 1, SFX 2" }), "Track no track", "Several tracks are selected in Pro Tools (SFX 1, SFX 2) — select one"],
    ["no track", null, "Track select a track", null],
  ])("without a target track shows %s", (_what, trackError, text, tip) => {
    show(linkedDaw({ targetTrack: null, trackError, trackColor: "#4a90d9" }));
    const pill = bar().querySelector(".status-track") as HTMLElement;
    expect([pill.textContent, pill.getAttribute("data-tip"), pill.style.background]).toEqual([text, tip, ""]);
  });

  it("tells why the link is down and shows no pills then", () => {
    show({ ...linkedDaw(), link: "disconnected", error: coded("daw.notRunning") });
    const link = bar().querySelector(".status-link")!;
    expect(link.textContent).toBe("Pro Tools: not connected");
    expect(link.getAttribute("data-tip")).toBe("Pro Tools is not running or not answering: Pro Tools is not running or not answering");
    expect(bar().querySelectorAll(".status-pill")).toHaveLength(0);
  });

  it("shows dashes for a cursor without a frame rate", () => {
    show(linkedDaw({ frameRate: 0 }));
    expect(bar().querySelector(".status-cursor-time")?.textContent).toBe("--:--:--:--");
  });

  it.each([
    [{ rootPath: "/fx", phase: "headers", count: 40, totalEstimate: 100 }, "Reading files · Files: 40 of 100"],
    [{ rootPath: "/fx", phase: "odd", count: 3, totalEstimate: 0 }, "Finding files · Files: 3"],
  ])("shows the scan %j", (scan, text) => {
    useStore.setState({ scan });
    show(null);
    expect(screen.getByText(text).getAttribute("data-tip")).toBe("/fx");
  });

  it("shows the background waveforms, the search result and the simulated backend's badge", () => {
    useStore.setState({ sketches: { count: 5, total: 9 }, total: 1, tookMs: 12 });
    show(null);
    act(() => useStore.setState({ mock: true }));
    // The pieces once ran together as "Waveforms: 5 of 91 sound found".
    expect(bar().querySelector(".status-right")?.textContent).toBe("Waveforms: 5 of 9|1 sound found · 12 ms|Demo mode");
    act(() => useStore.setState({ sketches: null }));
    expect(bar().querySelector(".status-right")?.textContent).toBe("1 sound found · 12 ms|Demo mode");
    act(() => useStore.setState({ searching: true }));
    expect(screen.getByText("Searching…")).toBeTruthy();
    act(() => useStore.setState({ searching: false, total: 10000, totalCapped: true }));
    expect(screen.getByText("More than 10000 sounds found — narrow the query")).toBeTruthy();
  });

  it("a workstation state re-renders the status bar and not the results table", () => {
    useStore.setState({ rows: [{ id: 1, name: "A" }] as Json[], ready: true });
    const renders = { status: 0, results: 0 };
    render(
      <>
        <Profiler id="status" onRender={() => renders.status++}>
          <StatusBar />
        </Profiler>
        <Profiler id="results" onRender={() => renders.results++}>
          <ResultsTable />
        </Profiler>
      </>,
    );
    const before = { ...renders };
    const [, onState] = workstationEvents(useStore.setState, useStore.getState).find(([name]) => name === "daw://state")!;
    act(() => (onState as (p: DawState) => void)(linkedDaw()));
    expect(renders.status).toBeGreaterThan(before.status);
    expect(renders.results).toBe(before.results);
    expect(screen.getByText("SFX 3")).toBeTruthy();
  });
});
