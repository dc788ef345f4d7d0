#!/usr/bin/env bash
# Seeds for the application's fuzz targets. Usage: seed.sh <corpus-root>; fills <corpus-root>/<target>/.
# A folder already seeded is left as it is, so the fuzzer's own finds stay.
set -euo pipefail
corpus="$1"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$corpus/fuzz_settings"
if [ ! -e "$corpus/fuzz_settings/.seeded" ]; then
  cp "$here/../tests/data/settings/"*.json "$corpus/fuzz_settings/"
  printf '{}' > "$corpus/fuzz_settings/empty-object"
  printf '{"language": "en",}' > "$corpus/fuzz_settings/trailing-comma"
  printf '\xef\xbb\xbf{}' > "$corpus/fuzz_settings/bom"
  printf '{"gainSnaps": [90, 1e308, -0.0], "afterSpotDown": true, "globalJoystick": {"up": "Control+Alt+ArrowUp"}}' \
    > "$corpus/fuzz_settings/legacy-keys"
  printf '{"handles": {"beforeMs": 1e400}, "columns": [{"key": "name", "visible": false, "width": 4294967295}]}' \
    > "$corpus/fuzz_settings/edges"
  touch "$corpus/fuzz_settings/.seeded"
fi
