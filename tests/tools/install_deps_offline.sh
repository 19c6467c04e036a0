#!/usr/bin/env bash
# Runs tools/install-deps with no network (a private network namespace) and
# with apt-get and apt replaced by stubs that record any call. With every
# package installed, as on a machine that has built the project, it must
# succeed without calling apt at all. Exit 77: cannot make the namespace.
# Usage: install_deps_offline.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
for tool in apt-get apt; do
  printf '#!/bin/sh\necho "$0 $*" >> %s/calls\nexit 1\n' "$stubs" > "$stubs/$tool"
  chmod +x "$stubs/$tool"
done
if ! unshare --net true 2> /dev/null; then
  echo "skipped: no private network namespace here (needs root)"
  exit 77
fi
status=0
unshare --net env PATH="$stubs:$PATH" "$source_dir/tools/install-deps" || status=$?
if [ -e "$stubs/calls" ]; then
  echo "install-deps called apt although everything was installed:"
  cat "$stubs/calls"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "install-deps failed offline with status $status"
  exit 1
fi
echo "install-deps: offline, no apt call, status 0"
