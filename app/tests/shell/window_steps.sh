# Sourced by the window scripts, which set $log (the program's console), $pid, $window and a
# fail() of their own.
#
# wait_for PATTERN [COUNT]: polls $log until the lines matching the extended regex number at
# least COUNT (1 unless given), for up to $wait_seconds (30 unless set), failing at once when the
# program died.
wait_for() {
  local want="${2:-1}"
  for _ in $(seq $((${wait_seconds:-30} * 10))); do
    [[ "$(grep -c -E -- "$1" "$log")" -ge "$want" ]] && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended before \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" within ${wait_seconds:-30} s"
}

# screenshot FILE: the window $window without the pointer, as a PNG.
screenshot() {
  timeout 20 ffmpeg -y -loglevel error -f x11grab -draw_mouse 0 -window_id "$window" -i "$DISPLAY" \
    -frames:v 1 "$1"
}

# close_window_and_wait: closes the program's window as a user
# would (alt+F4 on $window) and expects process $pid to end within 10 s with status 0; clears
# $pid so the script's cleanup leaves the process alone. The exit
# drain alone may take its 2 s, and a sanitized build on a loaded machine tears down slowly;
# what this catches is a process that does not end.
close_window_and_wait() {
  xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running 10 s after the window was closed"
  wait "$pid"
  local status=$?
  pid=""
  [[ "$status" -eq 0 ]] || fail "exit status $status"
}
