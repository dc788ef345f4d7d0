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
mkdir -p "$corpus/fuzz_requests"
if [ ! -e "$corpus/fuzz_requests/.seeded" ]; then
  printf '{"filter":{},"sort":"name","limit":200,"offset":0}' > "$corpus/fuzz_requests/search"
  printf '{"fileId":-3,"fromSample":0,"toSample":480,"columns":640,"spectro":true}' > "$corpus/fuzz_requests/preview"
  printf '{"fileId":5,"selectionStart":10,"selectionEnd":20,"syncPoint":12,"mode":"sync","handles":{"beforeMs":100,"afterMs":400},"fades":{},"neighbours":"trim","channels":null,"envelope":{"ms":20,"shape":"sCurve"},"processing":{"normalizeDbfs":-1.5,"rate":2},"channelFit":{"stereoToMono":"left"}}' \
    > "$corpus/fuzz_requests/spot"
  printf '{"fileId":1,"selectionStart":0,"selectionEnd":9,"handles":{},"envelope":null,"processing":{"normalizeDbfs":null}}' \
    > "$corpus/fuzz_requests/export"
  printf '{"filter":{},"sort":"name","limit":20.5,"limit":1,"offset":-1}' > "$corpus/fuzz_requests/bad-numbers"
  touch "$corpus/fuzz_requests/.seeded"
fi
mkdir -p "$corpus/fuzz_open_url"
if [ ! -e "$corpus/fuzz_open_url/.seeded" ]; then
  printf 'https://example.org/a?b=c' > "$corpus/fuzz_open_url/web"
  printf 'MailTo:a.b+c@x-y.org' > "$corpus/fuzz_open_url/mail"
  printf 'mailto:a@b?subject=x' > "$corpus/fuzz_open_url/mail-query"
  printf 'https://a\xc2\xa0b' > "$corpus/fuzz_open_url/no-break-space"
  printf 'http://\xff' > "$corpus/fuzz_open_url/not-utf8"
  printf 'file:///etc/passwd' > "$corpus/fuzz_open_url/file"
  touch "$corpus/fuzz_open_url/.seeded"
fi
mkdir -p "$corpus/fuzz_shortcut"
if [ ! -e "$corpus/fuzz_shortcut/.seeded" ]; then
  printf 'F13' > "$corpus/fuzz_shortcut/function-key"
  printf 'Control+Alt+KeyP' > "$corpus/fuzz_shortcut/page-form"
  printf ' ctrl + alt + up ' > "$corpus/fuzz_shortcut/short-forms"
  printf 'Meta+K' > "$corpus/fuzz_shortcut/meta"
  printf 'Ctrl++K' > "$corpus/fuzz_shortcut/empty-token"
  printf 'Shift+Digit7+KeyA' > "$corpus/fuzz_shortcut/two-keys"
  printf 'CmdOrCtrl+\xc2\xa0Num5\xe3\x80\x80' > "$corpus/fuzz_shortcut/unicode-spaces"
  printf 'key\xff+digit' > "$corpus/fuzz_shortcut/not-utf8"
  touch "$corpus/fuzz_shortcut/.seeded"
fi
