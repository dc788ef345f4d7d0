#!/usr/bin/env bash
# Seeds for this library's fuzz targets. Usage: seed.sh <corpus-root>; fills <corpus-root>/fuzz_decode/
# (and fuzz_sketch_blob/ through seed_sketch_blob.sh).
# Each seed is a small sound file prefixed by the byte that picks its extension in the target
# (0 wav, 1 bwf, 2 aif, 3 aiff, 4 aifc, 5 flac, 6 mp3, 7 ogg, 8 oga, 9 m4a, 10 none). Seeds come
# from sox, ffmpeg, flac, lame and oggenc when they are installed; a folder already seeded is
# left as it is, so the fuzzer's own finds stay.
set -euo pipefail
# The sketch blob target's seeds need no tools.
bash "$(dirname "$0")/seed_sketch_blob.sh" "$1"
bash "$(dirname "$0")/seed_cache_files.sh" "$1"
corpus="$1/fuzz_decode"
mkdir -p "$corpus"
[ -e "$corpus/.seeded" ] && exit 0
command -v sox >/dev/null || exit 0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
seed() {  # seed <extension byte> <name> <file>
  { printf "\\x$(printf '%02x' "$1")"; cat "$3"; } > "$corpus/$2"
}
sox -R -n -r 8000 -c 2 -b 16 "$tmp/t.wav" synth 0.05 sine 440 pinknoise
sox -R -n -r 8000 -c 1 -b 24 "$tmp/t24.wav" synth 0.05 sine 300
sox -R -n -r 8000 -c 1 -e floating-point -b 32 "$tmp/f.wav" synth 0.05 sine 300
sox "$tmp/t.wav" "$tmp/t.aiff"
sox "$tmp/t24.wav" "$tmp/t.aifc"
seed 0 wav "$tmp/t.wav"
seed 0 wav24 "$tmp/t24.wav"
seed 0 float "$tmp/f.wav"
seed 3 aiff "$tmp/t.aiff"
seed 4 aifc "$tmp/t.aifc"
seed 10 bare-wav "$tmp/t.wav"
if command -v flac >/dev/null; then
  flac -s -o "$tmp/t.flac" "$tmp/t.wav" && seed 5 flac "$tmp/t.flac"
fi
if command -v lame >/dev/null; then
  lame --quiet -b 32 "$tmp/t.wav" "$tmp/t.mp3" && seed 6 mp3 "$tmp/t.mp3"
fi
if command -v oggenc >/dev/null; then
  oggenc -Q -o "$tmp/t.ogg" "$tmp/t.wav" && seed 7 ogg "$tmp/t.ogg"
fi
if command -v ffmpeg >/dev/null; then
  ffmpeg -v error -y -i "$tmp/t.wav" -c:a aac -b:a 32k "$tmp/t.m4a" && seed 9 m4a "$tmp/t.m4a" && seed 10 bare-m4a "$tmp/t.m4a"
  ffmpeg -v error -y -i "$tmp/t.wav" -c:a pcm_s16le -write_bext 1 -f wav "$tmp/t.bwf" && seed 1 bwf "$tmp/t.bwf"
fi
touch "$corpus/.seeded"
