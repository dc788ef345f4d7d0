# Sourced by the window flows (mock_flow.sh, makerun_flow.sh) once they have set $flow (their
# name in messages), $dist (the front end's build folder), $shot (the screenshot kept on failure)
# and flow_tools (the programs they need beyond xdotool, ffmpeg and python3). It skips (status 77)
# without the front end or a tool; makes the test's folder $work with $data, $library and the
# program's console $log, and points the data folder and the XDG folders into it; on exit it
# runs the flow's flow_cleanup (when there is one), ends $pid and removes $work. fail() keeps a
# screenshot of $window and prints the files of flow_logs and the console.
source "$(dirname "${BASH_SOURCE[0]}")/window_steps.sh"
skip() {
  echo "$flow skipped: $*"
  exit 77
}
[[ -f "$dist/index.html" ]] || skip "the front end was not built (ui/node_modules missing?)"
for tool in xdotool ffmpeg python3 "${flow_tools[@]}"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

work="$(mktemp -d)"
data="$work/data"
library="$work/library"
log="$work/console.log"
pid=""
window=""
flow_logs=()
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  declare -F flow_cleanup >/dev/null && flow_cleanup
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  # The window as it was, when it was found: kept where the screenshot goes.
  [[ -n "${window:-}" ]] && screenshot "$shot"
  echo "$flow: $*" >&2
  for f in "${flow_logs[@]}" "$log"; do
    [[ -s "$f" ]] && { echo "== $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
mkdir -p "$data" "$library"
# The program keeps its application folder and caches inside the test's folder.
export KS_DATA_DIR="$data" XDG_DATA_HOME="$work/share" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

# calls_settled COMMAND: waits until every call of COMMAND the page sent has its answer and no
# further call follows within two polls (the page sends a search 80 ms after the last key).
calls_settled() {
  local sent="kestrun::bridge: команда command=$1 " done="kestrun::bridge: команда отвечена command=$1 "
  local last=-1 now
  for _ in $(seq $((${wait_seconds:-30} * 10))); do
    now="$(grep -c -- "$sent" "$log")"
    if [[ "$now" -eq "$last" && "$(grep -c -- "$done" "$log")" -ge "$now" ]]; then
      return 0
    fi
    last="$now"
    kill -0 "$pid" 2>/dev/null || fail "the program ended before its $1 calls were answered"
    sleep 0.1
  done
  fail "the $1 calls were not all answered within ${wait_seconds:-30} s"
}
