# Sourced by the window scripts. close_window_and_wait: closes the program's window as a user
# would (alt+F4 on $window) and expects process $pid to end within 10 s with status 0; clears
# $pid so the script's cleanup leaves the process alone. Uses the script's own fail(). The exit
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
