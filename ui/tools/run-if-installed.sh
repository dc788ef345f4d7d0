#!/usr/bin/env bash
# Runs a front end step from ui/, or skips it when the npm packages are not installed (tools/setup
# installs them): a check exits 77, which CTest reports as skipped; the build (KS_SKIP_CODE=0)
# goes on without the page.
set -euo pipefail
if [[ ! -d node_modules ]]; then
  echo "front end step skipped: ui/node_modules is missing; run tools/setup (or make test) to install the npm packages"
  exit "${KS_SKIP_CODE:-77}"
fi
exec "$@"
