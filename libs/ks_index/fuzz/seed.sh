#!/usr/bin/env bash
# Seeds for this library's fuzz targets. Usage: seed.sh <corpus-root>; fills <corpus-root>/<target>/.
# A folder already seeded is left as it is, so the fuzzer's own finds stay.
set -euo pipefail
corpus="$1"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
mkdir -p "$corpus/fuzz_search" "$corpus/fuzz_glossary"
# Texts need no tools: a few typed queries, and glossary lines of every kind the reader knows.
if [ ! -e "$corpus/fuzz_search/.seeded" ]; then
  printf 'door slam' > "$corpus/fuzz_search/words"
  printf -- '-дождь "heavy rain" шагами' > "$corpus/fuzz_search/minus-phrase"
  printf 'свуш ёлка & … NEAR( AND "*' > "$corpus/fuzz_search/operators"
  printf 'do\0or --\t"' > "$corpus/fuzz_search/nul"
  touch "$corpus/fuzz_search/.seeded"
fi
if [ ! -e "$corpus/fuzz_glossary/.seeded" ]; then
  head -n 40 "$root/libs/ks_glossary/glossary.tsv" > "$corpus/fuzz_glossary/builtin-head" 2>/dev/null || true
  printf '# Kestrun glossary 2\r\nшаг, шажок\t\r\nхлоп\tpop\tclap\nтихий шорох\trustle\nbad\tшаг\n' \
    > "$corpus/fuzz_glossary/lines"
  printf 'бу\0бух\tboom\nзвяк\tcl\1ink;\x7f\n\xef\xbb\xbf#\n' > "$corpus/fuzz_glossary/controls"
  touch "$corpus/fuzz_glossary/.seeded"
fi

