#!/usr/bin/env bash
# Starts the program on a fresh data folder (run by run_under_xvfb.sh, which gives it a display),
# waits for the start line and the page's first command, keeps a screenshot that must not be one
# flat colour, closes the window through the window manager and expects exit status 0 within 2 s.
# A normal start with no Pro Tools and no sound server running prints no line at error level: none of ours, none of
# gRPC's ("E" and the date), no GLib or GTK critical or warning.
#   startup_smoke.sh <kestrun> <screenshot.png> <front end build folder>
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../shell/window_steps.sh"
program="$1"
shot="$2"
dist="$3"
if [[ ! -f "$dist/index.html" ]]; then
  echo "startup smoke test skipped: the front end was not built (ui/node_modules missing?)"
  exit 77
fi

data="$(mktemp -d)"
log="$data/console.log"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT
fail() {
  echo "startup smoke: $*" >&2
  cat "$log" >&2
  exit 1
}

# No sound server, whatever the machine runs: audition must not be needed to start.
PULSE_SERVER="unix:$data/no-sound-server" KS_DATA_DIR="$data" KS_LOG="info,kestrun::bridge=debug" \
  "$program" >"$log" 2>&1 &
pid=$!

wait_seconds=60
wait_for "Kestrun запущен"
# The page's build mark is read from the embedded page: a plain build names the native backend.
wait_for "бэкенды страницы и программы page=native native=live"
wait_for "kestrun::bridge: команда"
wait_for "устройство вывода пока не открылось"
[[ -d "$data/logs" ]] || fail "no logs folder in the data folder"

window="$(xdotool search --sync --onlyvisible --name '^Kestrun$' | head -n 1)"
[[ -n "$window" ]] || fail "no window titled Kestrun"
eval "$(xdotool getwindowgeometry --shell "$window")"  # X, Y, WIDTH, HEIGHT of the page's view

# The page paints a moment after its first command: a few tries until the window is not flat.
colours=1
for _ in $(seq 40); do
  timeout 20 ffmpeg -y -loglevel error -f x11grab -video_size "${WIDTH}x${HEIGHT}" \
    -i "$DISPLAY+$X,$Y" -frames:v 1 "$shot" || fail "screenshot"
  colours="$(ffmpeg -loglevel error -i "$shot" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
data = sys.stdin.buffer.read()
print(len({data[i:i + 3] for i in range(0, len(data), 3)}))')"
  [[ "$colours" -gt 1 ]] && break
  sleep 0.25
done
[[ "$colours" -gt 1 ]] || fail "the window shows one flat colour"

close_window_and_wait
if errors="$(grep -E ' ERROR |^E[0-9]{4} |-CRITICAL \*\*|-WARNING \*\*' "$log")"; then
  echo "$errors" >&2
  fail "error lines on the console of a normal start"
fi
echo "startup smoke: ok ($colours colours on screen)"
