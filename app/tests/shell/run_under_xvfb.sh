#!/usr/bin/env bash
# Runs a test binary on a display of its own: Xvfb on a free display number and openbox as the
# window manager (windows get focus and real sizes), both stopped when the binary ends; exit
# status 77 (skipped) when either is not installed. KS_OPENBOX_CONFIG, when set, names the
# window manager's configuration file instead of its default one.
#   run_under_xvfb.sh <binary> [gtest arguments...]
set -euo pipefail
for tool in Xvfb openbox xprop; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_under_xvfb: skipped, $tool is not installed"
    exit 77
  fi
done
work="$(mktemp -d)"
xvfb_pid=""
wm_pid=""
cleanup() {
  [[ -n "$wm_pid" ]] && kill "$wm_pid" 2>/dev/null && wait "$wm_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the pipe once it accepts clients.
mkfifo "$work/display.fifo"
exec 3<>"$work/display.fifo"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r -t 20 number <&3; then
  echo "run_under_xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
exec 3>&-
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
openbox --sm-disable ${KS_OPENBOX_CONFIG:+--config-file "$KS_OPENBOX_CONFIG"} >"$work/openbox.log" 2>&1 &
wm_pid=$!
# The window manager is ready once it names its check window on the root: a flow that activates
# or closes a window before that finds no _NET_ACTIVE_WINDOW support, as happened under load.
for _ in $(seq 300); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  kill -0 "$wm_pid" 2>/dev/null || break
  sleep 0.1
done

# GTK and fontconfig keep process-long allocations that LeakSanitizer would report as ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
# GTK, GLib and WebKit are not built with ThreadSanitizer and lock with futexes it cannot see:
# their own accesses are left out, ours (and our hand-offs, through std::mutex) are checked.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }ignore_noninstrumented_modules=1"
# No GPU on a virtual display: WebKit draws in software.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export LIBGL_ALWAYS_SOFTWARE=1
"$@"
