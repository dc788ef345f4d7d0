#!/usr/bin/env bash
# Seeds for the sketch blob fuzz target. Usage: seed_sketch_blob.sh <corpus-root>; fills
# <corpus-root>/fuzz_sketch_blob/ with a few well-formed blobs of both versions; a folder already
# seeded is left as it is, so the fuzzer's own finds stay.
set -euo pipefail
corpus="$1/fuzz_sketch_blob"
mkdir -p "$corpus"
[ -e "$corpus/.seeded" ] && exit 0
# Version 2: rate 48000, 128 frames, 1 channel, 2 columns, 1 colour, peak 0.5, then the arrays.
printf '\x02\x80\xbb\x00\x00\x80\x00\x00\x00\x00\x00\x00\x00\x01\x00\x02\x00\x01\x00\x00\x00\x00\x3f\xf0\xe0\x10\x20\x11\x22\x33' > "$corpus/v2-mono"
# Version 2 without a peak: the quiet NaN 0x7FC00000.
printf '\x02\x44\xac\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x00\x00\x00\x00\x00\xc0\x7f\x81\x82\x7f\x7e' > "$corpus/v2-nopeak"
# Version 1: no peak field.
printf '\x01\x44\xac\x00\x00\x40\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01\x00\x01\x00\x90\x70\x01\x02\x03' > "$corpus/v1"
touch "$corpus/.seeded"
