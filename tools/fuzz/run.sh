#!/usr/bin/env bash
# Builds every library's fuzz targets (AddressSanitizer + UndefinedBehaviorSanitizer, our code
# instrumented) in build/fuzz, seeds each from its library's fuzz/seed.sh and runs it for a
# bounded time. Usage: tools/fuzz/run.sh [seconds per target, default 60]
# Needs libclang-rt-14-dev (libFuzzer). A crash stops the script with the fuzzer's report; the
# input is kept in build/fuzz/artifacts.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKS_FUZZ=ON >/dev/null
cmake --build "$build" --target ks_fuzzers -j "${JOBS:-4}"

corpus="$build/corpus"
mkdir -p "$corpus" "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
while read -r place target; do
  [ -n "$target" ] || continue
  bash "$root/$place/fuzz/seed.sh" "$corpus" </dev/null
  mkdir -p "$corpus/$target"
  echo "== $target for ${seconds}s"
  log="$build/$target.log"
  if ! "$build/$place/$target" -max_total_time="$seconds" -rss_limit_mb=4096 -max_len=65536 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target-" "$corpus/$target" </dev/null >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "$target failed: see $log and $build/artifacts" >&2
    exit 1
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
done < "$build/fuzz_targets.txt"
