import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useTransport } from "../../transport/api";
import { i18n, setLanguage } from "../../i18n";
import { type Answers, FakeBackend, linkedDaw } from "../../sim/testing";
import { defaultSettings } from "../../store";
import type { DawState, JoystickResult } from "../../types";
import { HOVER_EVERY_MS, JoystickPage, LIT_MS } from "./JoystickPage";

let fake: FakeBackend;
const settle = async () => {
  for (let i = 0; i < 10; ++i) await act(() => Promise.resolve());
};
const coded = (code: string, params: Record<string, unknown> = {}) => JSON.stringify({ code, params });
const result = (over: Partial<JoystickResult>): JoystickResult => ({
  direction: "down",
  outcome: "track",
  trackName: "SFX 4",
  position: null,
  steps: 1,
  message: null,
  tookMs: 3,
  ...over,
});
const sent = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
const track = () => document.querySelector(".joy-track") as HTMLElement;
const arrow = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

async function open(daw: DawState | null = linkedDaw(), answers: Answers = {}) {
  fake = new FakeBackend({
    get_settings: () => ({ ...defaultSettings(), language: "en", afterSpot: "down" }),
    get_daw_state: () => daw,
    ...answers,
  });
  useTransport(fake);
  const page = render(<JoystickPage />);
  await settle();
  return page;
}
const emit = (name: string, payload: unknown) => act(() => fake.emit(name, payload));

beforeEach(() => {
  vi.useFakeTimers();
  setLanguage("ru");
});
afterEach(() => {
  cleanup();
  useTransport(null);
  vi.useRealTimers();
});

describe("the joystick page", () => {
  it("takes the settings' language and shows the track and the cursor", async () => {
    await open(linkedDaw({ trackColor: "FF2A2A2A" }));
    expect(i18n.language).toBe("en");
    expect([track().textContent, track().style.background, track().getAttribute("data-tip")]).toEqual(["SFX 3", "rgb(42, 42, 42)", "Track: SFX 3"]);
    expect(document.querySelector(".joy-time")?.textContent).toBe("01:00:12:08");
    emit("daw://state", linkedDaw({ cursor: 48_000, selectionEnd: 96_000 }));
    const time = document.querySelector(".joy-time")!;
    expect([time.textContent, time.getAttribute("data-tip")]).toEqual(["00:00:01:00–00:00:02:00", "Pro Tools timeline range"]);
  });

  // The page took the language only from its first read and kept it until the window was reopened.
  it("follows a language switch made in the main window at once", async () => {
    await open();
    const spot = () => document.querySelector(".joy-spot")?.textContent;
    expect([spot(), arrow("Track above").getAttribute("data-tip")]).toEqual(["Spot", "Track above — F13\nIn Pro Tools: P"]);
    emit("settings://changed", { ...defaultSettings(), language: "ru", afterSpot: "down" });
    expect(i18n.language).toBe("ru");
    expect([spot(), arrow("Дорожка выше").getAttribute("data-tip")]).toEqual(["Спот", "Дорожка выше — F13\nВ Pro Tools: P"]);
    emit("settings://changed", { ...defaultSettings(), language: "en", afterSpot: "down" });
    expect(spot()).toBe("Spot");
  });

  it("keeps the language of a settings event over a later answer to its first read", async () => {
    let answer: (s: unknown) => void = () => {};
    await open(linkedDaw(), { get_settings: () => new Promise((resolve) => (answer = resolve)) });
    emit("settings://changed", { ...defaultSettings(), language: "en" });
    answer({ ...defaultSettings(), language: "ru" });
    await settle();
    expect(document.querySelector(".joy-spot")?.textContent).toBe("Spot");
  });

  it("a refusal becomes the message line; “folded” keeps it and lights nothing; a move clears it and lights its arrow", async () => {
    await open();
    emit("joystick://result", result({ outcome: "refused", message: coded("daw.noTrackSelected") }));
    expect(track().textContent).toBe("No track is selected in Pro Tools — select the one to place the sound on");
    expect(track().classList.contains("warning")).toBe(true);
    emit("joystick://result", result({ outcome: "folded" }));
    expect(track().classList.contains("warning")).toBe(true);
    expect(document.querySelectorAll(".joy-arrow.lit")).toHaveLength(0);
    emit("joystick://result", result({ outcome: "edge", direction: "left" }));
    expect(track().textContent).toBe("SFX 3");
    expect(arrow("Previous clip edge").classList.contains("lit")).toBe(true);
    act(() => vi.advanceTimersByTime(LIT_MS - 1));
    expect(arrow("Previous clip edge").classList.contains("lit")).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(arrow("Previous clip edge").classList.contains("lit")).toBe(false);
  });

  it("a fresh workstation state clears the message line", async () => {
    await open();
    emit("joystick://result", result({ outcome: "refused", message: coded("daw.noSession") }));
    emit("daw://state", linkedDaw({ targetTrack: "SFX 4" }));
    expect(track().textContent).toBe("SFX 4");
  });

  it("steps and spots from the window; a failure becomes the message line", async () => {
    await open(linkedDaw(), {
      joystick_spot: () => {
        throw coded("daw.noSession");
      },
    });
    fireEvent.click(arrow("Track below"));
    fireEvent.click(screen.getByRole("button", { name: "Spot" }));
    await settle();
    expect(sent("joystick")).toEqual([{ direction: "down", fromWindow: true }]);
    expect(sent("joystick_spot")).toEqual([{}]);
    expect(track().textContent).toBe("No session is open in Pro Tools");
  });

  it("buttons ignore the mouse-down, so the window never takes the focus", async () => {
    await open();
    for (const button of screen.getAllByRole("button")) expect(fireEvent.mouseDown(button)).toBe(false);
  });

  it("is all disabled while not connected and shows dashes", async () => {
    await open({ ...linkedDaw(), link: "sessionClosed" });
    for (const name of ["Track above", "Track below", "Previous clip edge", "Next clip edge", "Spot"]) {
      expect(arrow(name).disabled).toBe(true);
      expect(arrow(name).getAttribute("data-tip")).toBe("Pro Tools is not linked");
    }
    expect([track().textContent, document.querySelector(".joy-time")?.textContent]).toEqual(["—", "—"]);
  });

  it("names the global key in each arrow's tip while global keys are on", async () => {
    await open();
    expect(arrow("Track above").getAttribute("data-tip")).toBe("Track above — F13\nIn Pro Tools: P");
    emit("settings://changed", { ...defaultSettings(), language: "en", globalJoystick: { ...defaultSettings().globalJoystick, right: "Control+Alt+KeyP", up: "" } });
    expect(arrow("Next clip edge").getAttribute("data-tip")).toBe("Next clip edge — Ctrl+Alt+P\nIn Pro Tools: '");
    expect(arrow("Track above").getAttribute("data-tip")).toBe("Track above\nIn Pro Tools: P");
    emit("settings://changed", { ...defaultSettings(), language: "en", globalJoystick: { ...defaultSettings().globalJoystick, enabled: false } });
    expect(arrow("Track below").getAttribute("data-tip")).toBe("Track below\nIn Pro Tools: ;");
  });

  it("sends at most five hover reports for pointer moves of just under 2 s", async () => {
    await open();
    const page = document.querySelector(".joystick-page")!;
    fireEvent.pointerEnter(page);
    for (let t = 0; t < 5 * HOVER_EVERY_MS - 10; t += 16) {
      fireEvent.pointerMove(page);
      act(() => vi.advanceTimersByTime(16));
    }
    await settle();
    expect(fake.count("joystick_hover")).toBe(5);
  });

  it("asks for the watch while shown, again on a visibility change, and stops it when it goes", async () => {
    const page = await open();
    let hidden = false;
    vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    hidden = true;
    fireEvent(document, new Event("visibilitychange"));
    page.unmount();
    await settle();
    expect(sent("set_daw_watch")).toEqual([{ watch: true }, { watch: false }, { watch: false }]);
  });

  it("switches what follows a spot and takes the answer", async () => {
    await open(linkedDaw(), { set_after_spot: (a) => ({ ...defaultSettings(), afterSpot: a.mode as string }) });
    const lit = () => screen.queryAllByRole("button", { pressed: true }).map((b) => b.textContent);
    expect(lit()).toEqual(["To the track below"]);
    fireEvent.click(screen.getByRole("button", { name: "Past the clip" }));
    await settle();
    expect(lit()).toEqual(["Past the clip"]);
    fireEvent.click(screen.getByRole("button", { name: "Past the clip" }));
    await settle();
    expect(sent("set_after_spot")).toEqual([{ mode: "right" }, { mode: "none" }]);
    expect(lit()).toEqual([]);
  });
});
