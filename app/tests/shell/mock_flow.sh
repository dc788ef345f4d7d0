#!/usr/bin/env bash
# The program as `KS_MOCK=1 make run` gives it, end to end on a display of its own (run by
# run_under_xvfb.sh) and a private PulseAudio server with a null sink: the real page talks to the
# native side beside the mock workstation; a generated library is added through the folder
# dialog (answered by the KS_TEST_DIALOG_ANSWERS switch, the button pressed with the pointer), a
# search finds its sounds, Down selects one and auto-play plays it, and the sink's monitor records it (peak above
# 0), S spots it into the mock session, whose "Audio Files" must then hold the rendered file with
# sound in it. Closing the window ends the program with status 0, and no line on its console is at
# error level.
#   mock_flow.sh <kestrun> <front end build folder> <pulse fixture script> <screenshot.png>
set -uo pipefail
program="$1"
dist="$2"
pulse_fixture="$3"
shot="$4"
flow="mock flow"
flow_tools=(pulseaudio pactl parec)
rec_pid=""
flow_cleanup() {
  [[ -n "$rec_pid" ]] && kill "$rec_pid" 2>/dev/null
  bash "$pulse_fixture" stop "$work/pulse" >/dev/null 2>&1
}
source "$(dirname "${BASH_SOURCE[0]}")/flow_setup.sh"
export KS_MOCK=1
unset KS_MOCK_SPEECH

bash "$pulse_fixture" start "$work/pulse" || fail "the private sound server did not start"
export PULSE_SERVER="unix:$work/pulse/native"

# The library: eight one-second tones at half scale (48 kHz, 16-bit stereo), named after doors.
python3 - "$library" <<'EOF' || fail "the library could not be made"
import math, struct, sys, wave
for i in range(8):
    with wave.open(f"{sys.argv[1]}/door-slam-{i:02d}.wav", "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(48000)
        tone = 330.0 + 40.0 * i
        frames = bytearray()
        for n in range(48000):
            v = int(16384 * math.sin(2 * math.pi * tone * n / 48000))
            frames += struct.pack("<hh", v, v)
        w.writeframes(bytes(frames))
EOF
echo "$library" >"$work/answers.txt"
export KS_TEST_DIALOG_ANSWERS="$work/answers.txt"

KS_LOG="info,kestrun::bridge=debug" "$program" >"$log" 2>&1 &
pid=$!

answered() { echo "kestrun::bridge: команда отвечена command=$1 answer=json"; }
wait_for "Kestrun запущен"
# The packed page is the real one whatever KS_MOCK says, beside the mock workstation.
wait_for "бэкенды страницы и программы page=native native=mock"
wait_for "$(answered get_settings)"

window="$(timeout 20 xdotool search --sync --onlyvisible --name '^Kestrun$' | head -n 1)"
[[ -n "$window" ]] || fail "no window titled Kestrun within 20 s"
xdotool windowactivate --sync "$window"

# The welcome's button: the one patch of the accent colour on the empty table, pressed with the
# pointer. The page paints a moment after its settings came: a few tries.
button=""
for _ in $(seq 40); do
  screenshot "$work/welcome.png" || fail "screenshot"
  button="$(python3 "$(dirname "${BASH_SOURCE[0]}")/find_patch.py" "$work/welcome.png")" && break
  sleep 0.25
done
[[ -n "$button" ]] || fail "no welcome button on the screen"
read -r bx by <<<"$button"
# The pointer rests on the button a moment before the press, as a hand's would; a press the page
# was not yet listening for is pressed again, twice at most.
for _ in 1 2 3; do
  xdotool mousemove --window "$window" "$bx" "$by"
  sleep 0.2
  xdotool click 1
  for _ in $(seq 50); do
    grep -q "команда command=add_library" "$log" && break 2
    sleep 0.1
  done
done
wait_for "$(answered add_library)"
# The scan's end reloads the lists; the search then finds the library's sounds.
wait_for "$(answered list_libraries)" 2

before="$(grep -c -E -- "$(answered search)" "$log")"
xdotool windowactivate --sync "$window"
xdotool key --clearmodifiers slash
xdotool type --clearmodifiers --delay 40 door
wait_for "$(answered search)" $((before + 1))
calls_settled search  # a later letter's search replaces the first one's rows
# What the sink plays, from before the play until a moment after.
parec -d ks_s16.monitor --raw --format=s16le --rate=48000 --channels=2 >"$work/played.raw" &
rec_pid=$!
# parec can take seconds to connect on a loaded machine: the play waits until it records.
for _ in $(seq 200); do
  [[ "$(stat -c %s "$work/played.raw" 2>/dev/null || echo 0)" -gt 4096 ]] && break
  sleep 0.1
done
# Down selects the next row from the field, and with auto-play on (the default) plays it.
sketches="$(grep -c -- "command=get_sketch answer=bytes" "$log")"
plays="$(grep -c -- "$(answered play)" "$log")"
xdotool key --clearmodifiers Down
wait_for "command=get_sketch answer=bytes" $((sketches + 1))
wait_for "$(answered play)" $((plays + 1))
# The recording's peak so far. The one-second tone reaches the sink soon after the answer, later
# on a loaded machine: up to 20 s.
recorded_peak() {
  python3 - "$work/played.raw" <<'EOF'
import array, sys
data = open(sys.argv[1], "rb").read()
samples = array.array("h", data[: len(data) // 2 * 2])
print(max((abs(s) for s in samples), default=0))
EOF
}
peak=0
for _ in $(seq 80); do
  sleep 0.25
  peak="$(recorded_peak)"
  [[ "$peak" -gt 0 ]] && break
done
kill "$rec_pid" 2>/dev/null
wait "$rec_pid" 2>/dev/null
rec_pid=""
[[ "$peak" -gt 0 ]] || fail "the sink played silence (peak $peak)"

# Tab leaves the field, so S reaches the window's keys and spots the selected sound.
xdotool key --clearmodifiers Tab s
wait_for "$(answered spot)"
rendered=""
for _ in $(seq 100); do
  rendered="$(find "$data" -path '*/Audio Files/*' -name '*.wav' -size +1k 2>/dev/null | head -n 1)"
  [[ -n "$rendered" ]] && break
  sleep 0.1
done
[[ -n "$rendered" ]] || fail "no rendered file in the mock session's Audio Files"
spotted_peak="$(python3 - "$rendered" <<'EOF'
import sys, wave
with wave.open(sys.argv[1]) as w:
    width, data = w.getsampwidth(), w.readframes(w.getnframes())
# Little-endian signed samples of any width (8-bit WAVE is unsigned, offset by 128).
peak = 0
for i in range(0, len(data) - width + 1, width):
    v = data[i] - 128 if width == 1 else int.from_bytes(data[i:i + width], "little", signed=True)
    peak = max(peak, abs(v))
print(peak)
EOF
)"
[[ "$spotted_peak" -gt 0 ]] || fail "the rendered file $rendered is silent"
screenshot "$shot"

close_window_and_wait
if errors="$(grep -E ' ERROR |^E[0-9]{4} |-CRITICAL \*\*|-WARNING \*\*' "$log")"; then
  echo "$errors" >&2
  fail "error lines on the console"
fi
echo "mock flow: ok (played peak $peak, spotted $(basename "$rendered") with peak $spotted_peak)"
