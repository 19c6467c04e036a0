#!/usr/bin/env bash
# Checks the release packages as a user meets them. Linux: installs the .deb
# with dpkg, starts seatcast from the PATH, receives one frame with the
# installed seatcast-listen, has the installed seatcast-web follow it (its
# /healthz), stops them by their PIDs, has the installed seatcast-play serve
# an installed scenario, recorded and reported by the installed
# seatcast-listen and seatcast-report, checks the licence, the libraries the
# programs need and the service units (systemd-analyze), and removes the
# package; checks what the .tar.gz holds. Windows: lists the .zip and checks
# that its .exe files, the README and the scenarios are there. Needs root
# (dpkg -i).
# Usage: check_packages.sh LINUX_PACKAGE_DIR WINDOWS_PACKAGE_DIR
set -euo pipefail
linux_dir=$1
windows_dir=$2
version=$(sed -n 's/^project(seatcast VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")

deb="$linux_dir/seatcast_${version}_amd64.deb"
tarball="$linux_dir/seatcast-${version}-Linux-x86_64.tar.gz"
zip="$windows_dir/seatcast-${version}-win64.zip"
for file in "$deb" "$tarball" "$zip"; do
  [ -f "$file" ] || { echo "check-packages: $file is missing"; exit 1; }
done

if dpkg-query -W -f='${Status}' seatcast 2> /dev/null | grep -q installed; then
  echo "check-packages: seatcast is installed already; not touching it"
  exit 1
fi
server_pid=
log=$(mktemp)
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null || true; wait "$server_pid" 2> /dev/null || true; fi
  dpkg -r seatcast > /dev/null 2>&1 || true
  rm -f "$log"
}
trap cleanup EXIT
dpkg -i "$deb"
for program in seatcast seatcast-listen seatcast-play seatcast-bench seatcast-web seatcast-report; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || { echo "check-packages: $program is not in /usr/bin"; exit 1; }
done
for file in README.md BENCHMARKS.md LICENSE copyright docs/protocol.md docs/recording.md \
  docs/scenario.md docs/report.md docs/report.schema.json examples/python/seatcast_client.py \
  scenarios/source-failure.json; do
  [ -f "/usr/share/doc/seatcast/$file" ] || { echo "check-packages: $file is missing"; exit 1; }
done
grep -q '^License: Expat' /usr/share/doc/seatcast/copyright \
  || { echo "check-packages: the copyright file names no licence"; exit 1; }

# The programs need glibc 2.34 or newer and nothing of GCC 12's but what
# every glibc system has (libgcc_s): no libstdc++.
allowed=2.34
for program in seatcast seatcast-listen seatcast-play seatcast-bench seatcast-web seatcast-report; do
  if readelf -d "/usr/bin/$program" | grep -q 'NEEDED.*libstdc++'; then
    echo "check-packages: $program needs libstdc++"; exit 1
  fi
  newest=$(objdump -T "/usr/bin/$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
  if [ "$(printf '%s\n%s\n' "$newest" "$allowed" | sort -V | tail -1)" != "$allowed" ]; then
    echo "check-packages: $program needs glibc $newest"; exit 1
  fi
done
echo "check-packages: the programs need glibc $allowed at the most, and no libstdc++"

# The service units: installed, not enabled, valid, and sandboxed.
for name in seatcast seatcast-web; do
  unit=/lib/systemd/system/$name.service
  [ -f "$unit" ] || { echo "check-packages: $unit is missing"; exit 1; }
  systemd-analyze verify "$unit"
  exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 | grep 'Overall exposure level')
  echo "check-packages: $name.service: $exposure"
  level=$(sed 's/.*: \([0-9.]*\) .*/\1/' <<< "$exposure")
  awk -v level="$level" 'BEGIN { exit !(level <= 2.0) }' \
    || { echo "check-packages: $name.service: exposure $level is above 2.0"; exit 1; }
done
seatcast > "$log" &
server_pid=$!
# Its start line, once it listens (within 10 s on any machine).
for _ in $(seq 100); do
  grep -q "Server running on port 20000" "$log" && break
  sleep 0.1
done
grep -q "Server running on port 20000" "$log" || { echo "check-packages: no start line"; cat "$log"; exit 1; }
# The first microphone flip comes within about 5 s.
frame=$(timeout 20 seatcast-listen --count 1 127.0.0.1 20000)
echo "$frame" | head -1
grep -q 'type [35] ' <<< "$frame" || { echo "check-packages: no frame received"; exit 1; }
seatcast-listen --version | grep -qx "seatcast-listen $version"
# The installed seatcast-web follows it: /healthz says ok once it does.
web_log=$(mktemp)
seatcast-web --http 127.0.0.1:18080 127.0.0.1 20000 > "$web_log" &
web_pid=$!
healthy=
for _ in $(seq 100); do
  # In a subshell: a failed connect must not leave the script's own
  # standard error redirected. The board answers in HTTP/1.1.
  reply=$( (exec 3<> /dev/tcp/127.0.0.1/18080 \
    && printf 'GET /healthz HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 && cat <&3) 2> /dev/null || true)
  if grep -q '^HTTP/1\.[01] 200' <<< "$reply"; then healthy=1; break; fi
  sleep 0.1
done
kill "$web_pid"
wait "$web_pid" 2> /dev/null || true
[ -n "$healthy" ] || { echo "check-packages: seatcast-web is not healthy"; cat "$web_log"; exit 1; }
rm -f "$web_log"
echo "check-packages: the installed seatcast-web follows the installed seatcast"
kill "$server_pid"
wait "$server_pid" 2> /dev/null || true
server_pid=
# The installed player serves an installed scenario to the installed
# listener, which records its seven frames; the installed seatcast-report
# makes the record of it: A05's speech, and the source failing.
recording=$(mktemp)
seatcast-play --port 20001 --wait-clients 1 /usr/share/doc/seatcast/scenarios/source-failure.json > "$log" &
server_pid=$!
frame=$(timeout 20 seatcast-listen --reconnect --count 7 --record "$recording" --overwrite 127.0.0.1 20001)
grep -q 'type 5 SeatActivity' <<< "$frame" || { echo "check-packages: seatcast-play sent nothing"; exit 1; }
wait "$server_pid" || { echo "check-packages: seatcast-play failed"; cat "$log"; exit 1; }
server_pid=
record=$(seatcast-report --format text "$recording")
rm -f "$recording"
grep -q '^ *A05  *A05 (3539)  *1 ' <<< "$record" && grep -q 'source failing$' <<< "$record" \
  || { echo "check-packages: seatcast-report made no record"; echo "$record"; exit 1; }
echo "check-packages: the installed seatcast-report makes the record of a recorded scenario"
dpkg -r seatcast
[ ! -e /usr/bin/seatcast ] || { echo "check-packages: seatcast was not removed"; exit 1; }

contents=$(tar tzf "$tarball")
for entry in bin/seatcast bin/seatcast-listen bin/seatcast-play bin/seatcast-report \
  share/doc/seatcast/README.md share/doc/seatcast/docs/report.md \
  share/doc/seatcast/LICENSE share/doc/seatcast/scenarios/source-failure.json; do
  grep -qx "seatcast-${version}-Linux-x86_64/$entry" <<< "$contents" \
    || { echo "check-packages: the .tar.gz lacks $entry"; exit 1; }
done

listing=$(cmake -E tar tf "$zip")
for entry in seatcast.exe seatcast-listen.exe seatcast-play.exe seatcast-web.exe seatcast-report.exe \
  README.md LICENSE docs/scenario.md docs/report.md scenarios/source-failure.json; do
  grep -qx "seatcast-${version}-win64/$entry" <<< "$listing" \
    || { echo "check-packages: the .zip lacks $entry"; echo "$listing"; exit 1; }
done
echo "check-packages: .deb installed, served and removed; .tar.gz and .zip complete"
