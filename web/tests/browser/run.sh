#!/usr/bin/env bash
# Runs one of the browser tests (pages, control, display, report .test.mjs) in
# headless Chromium, for ctest. Exits 77 (skipped) when Node.js, Chromium or
# the npm packages are not installed: tools/install-deps --browser installs
# them.
# Usage: web/tests/browser/run.sh TEST.mjs [ITS OPTIONS...]
set -euo pipefail
if [ $# -lt 1 ]; then
  sed -n '2,6s/^# \{0,1\}//p' "$0" >&2
  exit 64
fi
here=$(cd "$(dirname "$0")" && pwd)
for need in node /usr/bin/chromium; do
  if ! command -v "$need" > /dev/null; then
    echo "skipped: $need is not installed (tools/install-deps --browser)"
    exit 77
  fi
done
if [ ! -d "$here/node_modules/puppeteer-core" ]; then
  echo "skipped: no puppeteer-core in $here/node_modules (tools/install-deps --browser)"
  exit 77
fi
test=$1
shift
exec node "$here/$test" "$@"
