#!/usr/bin/env bash
# Starts or stops the private PulseAudio server of the audio-output tests, in folder $2:
#   pulse_fixture.sh start DIR   a server on the socket DIR/native, with two null sinks:
#                                ks_s16 (s16le) and ks_f32 (float32le), ks_s16 the default
#   pulse_fixture.sh stop DIR    stops it (and any server an earlier run left there)
# The tests reach it through PULSE_SERVER=unix:DIR/native. KS_PULSE_LOG_LEVEL=debug makes the
# server log its own account of each stream (underruns, rewinds) to DIR/server.log, with times.
set -euo pipefail
cmd="${1:?start|stop}"
dir="${2:?folder}"

stop_server() {
  if [[ -f "$dir/pid" ]]; then
    pid="$(cat "$dir/pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/pid"
  fi
  rm -f "$dir/native"
}

case "$cmd" in
  start)
    stop_server
    mkdir -p "$dir/runtime" "$dir/home"
    export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/runtime" HOME="$dir/home"
    export XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/home"
    unset PULSE_SERVER
    log_args=()
    if [[ -n "${KS_PULSE_LOG_LEVEL:-}" ]]; then log_args=(--log-level="$KS_PULSE_LOG_LEVEL" --log-time=true); fi
    # -n: no configuration script, only the modules named here; as root this prints a warning.
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
      --log-target=file:"$dir/server.log" "${log_args[@]}" \
      -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
      -L "module-null-sink sink_name=ks_s16 format=s16le rate=48000 channels=2" \
      -L "module-null-sink sink_name=ks_f32 format=float32le rate=48000 channels=2" \
      </dev/null >>"$dir/server.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 1 200); do
      if PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1; then
        PULSE_SERVER="unix:$dir/native" pactl set-default-sink ks_s16
        exit 0
      fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "pulse_fixture: the server did not come up" >&2
    cat "$dir/server.log" >&2 || true
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
