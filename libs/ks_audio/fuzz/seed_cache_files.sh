#!/usr/bin/env bash
# Seeds for the cache file fuzz targets. Usage: seed_cache_files.sh <corpus-root>; copies the
# golden peaks and spectrogram files of the tests into <corpus-root>/fuzz_cache_peaks/ and
# <corpus-root>/fuzz_sonogram_header/; a folder already seeded is left as it is.
set -euo pipefail
data="$(dirname "$0")/../tests/data"
for pair in "fuzz_cache_peaks cache_small.kspk" "fuzz_sonogram_header cache_small.kssp"; do
  set -- "$1" $pair
  corpus="$1/$2"
  mkdir -p "$corpus"
  [ -e "$corpus/.seeded" ] && continue
  cp "$data/$3" "$corpus/golden"
  touch "$corpus/.seeded"
done
