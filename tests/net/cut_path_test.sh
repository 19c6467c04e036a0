#!/usr/bin/env bash
# A stream whose path is cut: every packet dropped, so that neither end sees
# a FIN or a reset, as when a switch dies or a cable is pulled between two
# switches. seatcast-web and seatcast-listen --reconnect must notice it by
# themselves (TCP keep-alive: within 30 s), say so (the board "reconnecting",
# listen's "retrying"), and follow the stream again once the path is back.
#
# It runs in a network namespace of its own (unshare -n), where nftables
# drops the stream's packets: nothing outside sees it. It needs root,
# unshare (util-linux), ip (iproute2) and nft (nftables); without them it
# is skipped (status 77): tools/install-deps --network installs them.
# Usage: cut_path_test.sh SEATCAST SEATCAST_WEB SEATCAST_LISTEN
set -euo pipefail
if [ $# -ne 3 ]; then
  sed -n '2,11s/^# \{0,1\}//p' "$0" >&2
  exit 64
fi
seatcast=$1 web=$2 listen=$3

if [ -z "${SEATCAST_CUT_PATH_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: cutting a path needs root (a network namespace and nftables)"
    exit 77
  fi
  for need in unshare ip nft; do
    if ! command -v "$need" > /dev/null; then
      echo "skipped: $need is not installed (tools/install-deps --network)"
      exit 77
    fi
  done
  if ! unshare -n true 2> /dev/null; then
    echo "skipped: no network namespace can be made here"
    exit 77
  fi
  exec unshare -n env SEATCAST_CUT_PATH_NAMESPACE=1 "$0" "$@"
fi

# In the namespace: only loopback, and nothing else on its ports.
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $1"
  for log in "$work"/*.log; do
    echo "--- $(basename "$log")"
    cat "$log"
  done
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# seatcast-web's state, by HTTP over bash's own /dev/tcp.
state() {
  local reply
  exec 3<> /dev/tcp/127.0.0.1/18080 || return 1
  printf 'GET /state HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
  reply=$(cat <&3)
  exec 3<&-
  printf '%s' "$reply"
}
status_is() { state 2> /dev/null | grep -q "\"status\":\"$1\""; }
logged() { [ "$(grep -c -- "$2" "$work/$1" || true)" -ge "${3:-1}" ]; }

"$seatcast" --port 20000 > "$work/seatcast.log" 2>&1 &
pids+=($!)
wait_for 30 logged seatcast.log "20000" || fail "seatcast did not start"
"$web" --http 127.0.0.1:18080 127.0.0.1 20000 > "$work/web.log" 2>&1 &
pids+=($!)
"$listen" --reconnect 127.0.0.1 20000 > "$work/listen-out.log" 2> "$work/listen.log" &
pids+=($!)
wait_for 30 status_is connected || fail "seatcast-web did not connect"
wait_for 30 logged listen.log "connected to" || fail "seatcast-listen did not connect"
# A change through both: the simulated seat flips every five seconds.
wait_for 30 logged listen-out.log "3539" || fail "seatcast-listen showed no change"

echo "cutting the path to port 20000"
cut_at=$SECONDS
nft add table inet cut
nft add chain inet cut input '{ type filter hook input priority 0; policy accept; }'
nft add rule inet cut input tcp dport 20000 drop
nft add rule inet cut input tcp sport 20000 drop

wait_for 60 status_is reconnecting || fail "seatcast-web did not notice the cut within 60 s"
echo "ok: seatcast-web noticed after $((SECONDS - cut_at)) s: $(grep -o '"detail":"[^"]*"' <<< "$(state)")"
wait_for 60 logged listen.log "retrying in" || fail "seatcast-listen did not notice the cut within 60 s"
echo "ok: seatcast-listen noticed after $((SECONDS - cut_at)) s: $(grep "retrying in" "$work/listen.log" | head -1)"

echo "restoring the path"
nft delete table inet cut
wait_for 60 status_is connected || fail "seatcast-web did not follow the stream again"
echo "ok: seatcast-web follows the stream again"
wait_for 60 logged listen.log "connected to" 2 || fail "seatcast-listen did not connect again"
echo "ok: seatcast-listen connected again"
