#!/usr/bin/env bash
# Writes what KS_MOCK means for the page's build ("on" or "off", as vite.config.ts reads it) into
# the stamp file given, touching it only when that changed, so the page is rebuilt only then.
#   mock-stamp.sh <stamp file>
set -euo pipefail
stamp="$1"
case "${KS_MOCK:-}" in
  1 | true) want=on ;;
  *) want=off ;;
esac
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
  echo "$want" >"$stamp"
fi
