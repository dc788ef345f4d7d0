#!/usr/bin/env bash
# Seeds for this library's fuzz targets. Usage: seed.sh <corpus-root>; fills <corpus-root>/<target>/.
# Media seeds come from sox, ffmpeg, oggenc and lame when they are installed; a folder already
# seeded is left as it is, so the fuzzer's own finds stay.
set -euo pipefail
corpus="$1"
mkdir -p "$corpus/fuzz_header" "$corpus/fuzz_id3" "$corpus/fuzz_thumbnail"
if command -v sox >/dev/null && [ ! -e "$corpus/fuzz_header/.seeded" ]; then
  tmp="$(mktemp -d)"
  sox -n -r 8000 -c 1 -b 16 "$tmp/t.wav" synth 0.01 sine 440
  sox -n -r 8000 -c 1 -b 16 "$tmp/t.aiff" synth 0.01 sine 440
  sox -n -r 8000 -c 1 -b 16 "$tmp/t.flac" synth 0.01 sine 440
  # The first byte picks the extension: 0 wav, 1 aif, 2 flac.
  { printf '\x00'; cat "$tmp/t.wav"; } > "$corpus/fuzz_header/wav"
  { printf '\x01'; cat "$tmp/t.aiff"; } > "$corpus/fuzz_header/aiff"
  { printf '\x02'; cat "$tmp/t.flac"; } > "$corpus/fuzz_header/flac"
  # The first byte 4 picks .ogg: Vorbis, Opus and Ogg FLAC streams for the Ogg length reader.
  if command -v oggenc >/dev/null; then
    oggenc -Q -o "$tmp/t.ogg" "$tmp/t.wav"
    { printf '\x04'; cat "$tmp/t.ogg"; } > "$corpus/fuzz_header/ogg"
  fi
  if command -v ffmpeg >/dev/null; then
    ffmpeg -v error -y -i "$tmp/t.wav" -c:a libopus "$tmp/opus.ogg" && { printf '\x04'; cat "$tmp/opus.ogg"; } > "$corpus/fuzz_header/opus"
    ffmpeg -v error -y -i "$tmp/t.wav" -c:a flac -f ogg "$tmp/flac.oga" && { printf '\x04'; cat "$tmp/flac.oga"; } > "$corpus/fuzz_header/oggflac"
  fi
  rm -rf "$tmp"
  touch "$corpus/fuzz_header/.seeded"
fi

# The first byte 5 picks .m4a: "moov" atoms nested 100,000 deep (800 KB). Such a file once
# overflowed the stack of the tag reader's recursive atom parser during a scan.
if [ ! -e "$corpus/fuzz_header/m4a-deep" ]; then
  perl -e 'print "\x05", pack("N", 16), "ftypM4A ", pack("N", 0);
           print pack("N", 8 * (100000 - $_)), "moov" for 0 .. 99999;' > "$corpus/fuzz_header/m4a-deep"
fi

if command -v ffmpeg >/dev/null && [ ! -e "$corpus/fuzz_thumbnail/.seeded" ]; then
  for spec in "rgb24 png" "gray png" "rgba png" "pal8 png" "gray16be png" "yuvj420p jpg" "gray jpg" "yuva420p webp"; do
    set -- $spec
    ffmpeg -v error -y -f lavfi -i "testsrc=size=24x16" -frames:v 1 -pix_fmt "$1" "$corpus/fuzz_thumbnail/seed-$1.$2" || true
  done
  touch "$corpus/fuzz_thumbnail/.seeded"
fi
if command -v lame >/dev/null && command -v sox >/dev/null && [ -e "$corpus/fuzz_thumbnail/seed-yuvj420p.jpg" ] &&
   [ ! -e "$corpus/fuzz_id3/.seeded" ]; then
  tmp="$(mktemp -d)"
  sox -n -r 8000 -c 1 -b 16 "$tmp/t.wav" synth 0.01 sine 440
  lame --quiet --id3v2-only --tt Title --ti "$corpus/fuzz_thumbnail/seed-yuvj420p.jpg" "$tmp/t.wav" "$tmp/t.mp3"
  # The ID3v2 tag alone: lame puts it first, the audio frames follow.
  cp "$tmp/t.mp3" "$corpus/fuzz_id3/lame-tag"
  { printf '\x03'; cat "$tmp/t.mp3"; } > "$corpus/fuzz_header/mp3"
  rm -rf "$tmp"
  touch "$corpus/fuzz_id3/.seeded"
fi

