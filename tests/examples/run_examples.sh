#!/usr/bin/env bash
# run_examples.sh: checks the example clients in examples/ (Python, Node.js,
# C# under Mono) against seatcast-play and against a small fake server.
#
# Usage: tests/examples/run_examples.sh BUILD_DIR [--server]
#
#   BUILD_DIR  the build folder holding seatcast-play (and seatcast)
#   --server   also run each client against the real BUILD_DIR/seatcast on
#              port 20000 until it has seen two flips of the simulated seat
#              (about 15 s; port 20000 must be free)
#
# Each client, run with --count, must print exactly the event lines of three
# scenarios (two-seats-overlapping, source-failure, names-and-markup); must
# get through scenarios/transport-faults.json with exactly its event lines:
# frames split across reads and several in one read, an unknown message type
# skipped, connections closed half-way through a frame and between frames, a
# quiet server, a restart refusing connects, and three malformed frames
# (odd length, no byte-order mark, over 16 MiB), each named on standard error
# and followed by a new connection; must report the malformed frames the
# player does not make (too short, XML or UTF-16 that does not decode), served
# by a fake server, and connect again, without crashing, until stopped; must
# end quietly when its standard output is closed, and exit 64 for wrong
# arguments; and must pass every check of seatcast-play --judge over
# scenarios/judge.json. The clients' outputs are printed.
#
# Needs python3, node, mcs and mono (override with PYTHON=, NODE=).
# Exit status: 0 when every check passed, 1 when one failed, 64 for a usage
# error.
set -euo pipefail

usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; }

build=""
with_server=false
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --server) with_server=true ;;
    -*) echo "run_examples.sh: unknown option $arg" >&2; usage >&2; exit 64 ;;
    *)
      if [[ -n $build ]]; then echo "run_examples.sh: one BUILD_DIR only" >&2; exit 64; fi
      build=$arg ;;
  esac
done
if [[ -z $build ]]; then usage >&2; exit 64; fi
if [[ ! -x $build/seatcast-play ]] || { $with_server && [[ ! -x $build/seatcast ]]; }; then
  echo "run_examples.sh: $build holds no seatcast-play or seatcast" >&2
  exit 64
fi
build=$(cd "$build" && pwd)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PYTHON=${PYTHON:-python3}
NODE=${NODE:-node}
for tool in "$PYTHON" "$NODE" mcs mono timeout; do
  command -v "$tool" > /dev/null || { echo "run_examples.sh: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/seatcast-examples.XXXXXX")
declare -A running=() # every process started and not yet waited for

started() { running[$1]=1; }
# reap PID: waits for PID, which has ended or is ending, and sets `status`.
reap() {
  status=0
  wait "$1" || status=$?
  unset "running[$1]"
}
# stop PID: TERM, KILL if it is still there after 3 s, then reap. (A
# `timeout` sends its command TERM, then KILL 2 s later, and passes on.)
stop() {
  local i
  kill "$1" 2> /dev/null || true
  for ((i = 0; i < 30; i++)); do
    kill -0 "$1" 2> /dev/null || break
    sleep 0.1
  done
  ((i < 30)) || kill -KILL "$1" 2> /dev/null || true
  reap "$1"
}
cleanup() {
  local pid
  for pid in "${!running[@]}"; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

clients=(python node csharp)

echo "== compiling the C# client"
timeout 120 mcs -out:"$work/SeatcastClient.exe" "$root/examples/csharp/SeatcastClient.cs"

# start_client NAME SECONDS OUT ARGS...: runs client NAME with ARGS under
# `timeout SECONDS` in the background, its output in OUT.out and OUT.err.
declare -A client_pid
start_client() {
  local name=$1 seconds=$2 out=$3
  shift 3
  local -a command
  case $name in
    python) command=("$PYTHON" "$root/examples/python/seatcast_client.py") ;;
    node) command=("$NODE" "$root/examples/node/seatcast-client.js") ;;
    csharp) command=(mono "$work/SeatcastClient.exe") ;;
  esac
  timeout -k 2 "$seconds" "${command[@]}" "$@" > "$out.out" 2> "$out.err" &
  started $!
  client_pid[$out]=$!
}

# finish OUT: waits for the client writing OUT.*, sets `status` to its exit
# status (124: it was still running when its time ran out).
finish() { reap "${client_pid[$1]}"; }

# wait_for_line FILE PATTERN PID: waits (at most 10 s) until FILE's first line
# matches the extended regular expression PATTERN, and sets `port` to its
# first group; fails when PID ends first.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 i line
  for ((i = 0; i < 100; i++)); do
    line=$(head -n 1 "$file" 2> /dev/null || true)
    if [[ $line =~ $pattern ]]; then
      port=${BASH_REMATCH[1]}
      return 0
    fi
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  echo "FAIL: no line matching '$pattern' in $file:"
  cat "$file"
  exit 1
}

# wait_for_lines FILE TEXT N PID: waits, at most 20 s and while PID runs,
# until N lines of FILE hold TEXT.
wait_for_lines() {
  local i
  for ((i = 0; i < 200; i++)); do
    (($(grep -cF -- "$2" "$1" || true) >= $3)) && return 0
    kill -0 "$4" 2> /dev/null || return 0
    sleep 0.1
  done
}

show() { # OUT TITLE: prints a client's standard output for the operator
  echo "-- $2"
  sed 's/^/   /' "$1.out"
}

# --- Usage errors ---------------------------------------------------------

# None may reach port 20000 should a client take it for a good one.
bad_arguments=('--count 0 127.0.0.1 1' '127.0.0.1 1 --count' '--verbose 127.0.0.1 1'
  'localhost 70000' 'localhost 2x' 'a 1 b')
echo "== usage errors: each client exits 64 with a usage line"
for client in "${clients[@]}"; do
  for i in "${!bad_arguments[@]}"; do
    # shellcheck disable=SC2086 # each entry is split into its arguments
    start_client "$client" 20 "$work/usage-$i.$client" ${bad_arguments[$i]}
  done
done
for client in "${clients[@]}"; do
  for i in "${!bad_arguments[@]}"; do
    out=$work/usage-$i.$client
    finish "$out"
    if ((status != 64)) || ! grep -q '^usage: ' "$out.err"; then
      fail "$client, arguments '${bad_arguments[$i]}': exit status $status (not 64) or no usage line:"
      sed 's/^/ | /' "$out.err"
    fi
  done
done

# --- Scenarios served by seatcast-play ------------------------------------

# What a client prints for each scenario (tests/play/play_test.cpp lists the
# frames): every seat notification and every discussion notification.
printf '%s\n' \
  'seat 3539 A05 microphone on' 'seat 4120 B07 microphone off' 'speaking: A05' \
  'seat 4120 B07 microphone on' 'speaking: A05, B07' \
  'seat 3539 A05 microphone off' 'speaking: B07' \
  'seat 4120 B07 microphone off' 'speaking: nobody' > "$work/two-seats-overlapping.expected"
# Three polls while the source fails; afterwards only the change.
printf '%s\n' \
  'seat 3539 A05 microphone on' 'speaking: A05' \
  'speaker source failing' 'speaker source failing' 'speaker source failing' \
  'seat 3539 A05 microphone off' 'speaking: nobody' > "$work/source-failure.expected"
# Names unescaped, with characters outside the Basic Multilingual Plane.
printf '%s\n' \
  'seat 101 Zoë-Å1 microphone on' 'seat 102 東京-3 microphone on' \
  'seat 103 R&D <1> "🎤" microphone off' 'speaking: Zoë-Å1, 東京-3' \
  'seat 103 R&D <1> "🎤" microphone on' 'speaking: Zoë-Å1, 東京-3, R&D <1> "🎤"' \
  > "$work/names-and-markup.expected"

# Each scenario reaches the client by another address form: a name, IPv4,
# and IPv6 where the machine has it.
ipv6=127.0.0.1
if "$PYTHON" -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2> /dev/null; then
  ipv6=::1
fi
declare -A host=([two-seats-overlapping]=localhost [source-failure]=127.0.0.1 [names-and-markup]=$ipv6)
scenarios=(two-seats-overlapping source-failure names-and-markup)

echo "== scenarios: each client against its own seatcast-play"
declare -A player_pid
for scenario in "${scenarios[@]}"; do
  for client in "${clients[@]}"; do
    out=$work/$scenario.$client
    timeout -k 2 60 "$build/seatcast-play" --port 0 --wait-clients 1 \
      "$root/scenarios/$scenario.json" > "$out.play" 2>&1 &
    started $!
    player_pid[$out]=$!
    wait_for_line "$out.play" 'Server running on port ([0-9]+)$' $!
    start_client "$client" 30 "$out" --count "$(wc -l < "$work/$scenario.expected")" \
      "${host[$scenario]}" "$port"
  done
done
for scenario in "${scenarios[@]}"; do
  for client in "${clients[@]}"; do
    out=$work/$scenario.$client
    finish "$out"
    show "$out" "$client, $scenario.json via ${host[$scenario]}"
    if ((status != 0)); then
      fail "$client, $scenario: exit status $status; standard error:"
      cat "$out.err"
    fi
    diff -u --label expected --label "$client" "$work/$scenario.expected" "$out.out" ||
      fail "$client, $scenario: output differs (above)"
    stop "${player_pid[$out]}"
  done
done

# --- Transport faults served by seatcast-play -----------------------------

# What a stack trace looks like in Python, Mono and Node.js.
stack_trace='Traceback|Unhandled Exception|^ +at '

# What a client prints through scenarios/transport-faults.json: every frame
# that reaches it whole. The frame cut at 4 s and the discussion frame after
# it go to nobody; the frames made during the quiet arrive after it.
printf '%s\n' \
  'seat 3539 A05 microphone on' 'seat 4120 B07 microphone off' 'speaking: A05' \
  'seat 4120 B07 microphone on' 'speaking: A05, B07' \
  'seat 3539 A05 microphone off' 'speaking: B07' \
  'seat 4120 B07 microphone off' 'speaking: A05' \
  'seat 3539 A05 microphone off' 'speaking: nobody' \
  'seat 4120 B07 microphone on' 'speaking: B07' \
  'seat 3539 A05 microphone on' 'speaking: A05, B07' \
  'seat 4120 B07 microphone off' 'speaking: A05' \
  'seat 3539 A05 microphone off' 'speaking: nobody' > "$work/transport-faults.expected"
# What standard error must say, each at least as often as given.
fault_stderr=(
  'skipping frame of unknown message type 9'
  'connection lost: closed by the server'
  'cannot connect to'
  'malformed frame: no byte-order mark'
  'malformed frame: payload length 7 is odd'
  'malformed frame: payload length 16777218 is over 16 MiB'
)
declare -A fault_count=(['connection lost: closed by the server']=3)

echo "== transport faults: each client against its own seatcast-play"
for client in "${clients[@]}"; do
  out=$work/faults.$client
  timeout -k 2 90 "$build/seatcast-play" --port 0 --wait-clients 1 \
    "$root/scenarios/transport-faults.json" > "$out.play" 2>&1 &
  started $!
  player_pid[$out]=$!
  wait_for_line "$out.play" 'Server running on port ([0-9]+)$' $!
  start_client "$client" 75 "$out" --count "$(wc -l < "$work/transport-faults.expected")" \
    127.0.0.1 "$port"
done
for client in "${clients[@]}"; do
  out=$work/faults.$client
  finish "$out"
  show "$out" "$client, transport-faults.json"
  echo "   standard error:"
  sed 's/^/   | /' "$out.err"
  before=$failures
  ((status == 0)) || fail "$client, transport faults: exit status $status"
  diff -u --label expected --label "$client" "$work/transport-faults.expected" "$out.out" ||
    fail "$client, transport faults: output differs (above)"
  for said in "${fault_stderr[@]}"; do
    (($(grep -cF -- "$said" "$out.err" || true) >= ${fault_count[$said]:-1})) ||
      fail "$client, transport faults: standard error lacks '$said'"
  done
  if grep -qE "$stack_trace" "$out.err"; then
    fail "$client, transport faults: a stack trace on standard error"
  fi
  ((failures == before)) || { echo "   the player's log:"; sed 's/^/   | /' "$out.play"; }
  stop "${player_pid[$out]}"
done

echo "== judged: each client against its own seatcast-play --judge"
for client in "${clients[@]}"; do
  out=$work/judged.$client
  timeout -k 2 120 "$build/seatcast-play" --port 0 --judge --report "$out.json" \
    "$root/scenarios/judge.json" > "$out.play" 2>&1 &
  started $!
  player_pid[$out]=$!
  wait_for_line "$out.play" 'Server running on port ([0-9]+)$' $!
  start_client "$client" 110 "$out" 127.0.0.1 "$port"
done
for client in "${clients[@]}"; do
  out=$work/judged.$client
  reap "${player_pid[$out]}"
  echo "-- $client, judge.json: the judge's verdicts"
  grep -E '^(✔|✘|⚖️)' "$out.play" | sed 's/^/   /' || true
  ((status == 0)) || {
    fail "$client, judged: exit status $status"
    echo "   the player's log:"
    sed 's/^/   | /' "$out.play"
  }
  stop "${client_pid[$out]}"
done

# --- A fake server ----------------------------------------------------------

# The malformed frames seatcast-play does not make. One process, one
# listening port per case, printing "CASE PORT" lines and then "ready"; each
# connection gets a good frame, then the case's bytes. It ends after 50 s.
cat > "$work/fake_server.py" << 'EOF'
import socket, struct, threading, time

def frame(kind, text, mark=b"\xff\xfe"):
    payload = mark + text.encode("utf-16-le")
    return struct.pack("<II", kind, len(payload)) + payload

def header(kind, length):
    return struct.pack("<II", kind, length)

DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'
def seat(seat_id, name):
    return (DECLARATION + '<SeatActivity Version="1" Topic="Seat" Type="SeatUpdated">'
            f'<Seat Id="{seat_id}"><SeatData Name="{name}" MicrophoneActive="true" /></Seat></SeatActivity>')

def sends(data):
    # A good frame first, in the same write: a client prints it all the same.
    return lambda conn: conn.sendall(frame(5, seat(7, "X1")) + data)

CASES = {
    "short": sends(header(5, 0)),
    "badxml": sends(frame(5, seat(7, "X1")[: -len("</SeatActivity>")])),
    "badutf16": sends(header(5, 4) + b"\xff\xfe\x00\xd8"),
}

def serve(name, listener):
    while True:
        conn, _ = listener.accept()
        def handle(conn=conn):
            with conn:
                try:
                    CASES[name](conn)
                except OSError:
                    pass
        threading.Thread(target=handle, daemon=True).start()

for name in CASES:
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(name, listener.getsockname()[1], flush=True)
    threading.Thread(target=serve, args=(name, listener), daemon=True).start()
print("ready", flush=True)
time.sleep(50)
EOF

timeout -k 2 60 "$PYTHON" "$work/fake_server.py" > "$work/fake.ports" 2> "$work/fake.err" &
started $!
fake_pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q '^ready$' "$work/fake.ports" && break
  kill -0 "$fake_pid" 2> /dev/null || break
  sleep 0.1
done
grep -q '^ready$' "$work/fake.ports" || { echo "FAIL: the fake server did not start:"; cat "$work/fake.err"; exit 1; }
fake_port() { awk -v name="$1" '$1 == name { print $2 }' "$work/fake.ports"; }

# Malformed frames: CASE and the message each client must give for it.
malformed_cases=(short badxml badutf16)
declare -A malformed=(
  [short]='malformed frame: payload length 0 is shorter than the byte-order mark'
  [badxml]='malformed frame: XML does not parse'
  [badutf16]='malformed frame: text is not valid UTF-16LE'
)

echo "== a fake server: malformed frames; standard output closed"
declare -A head_pid
for client in "${clients[@]}"; do
  for kind in "${malformed_cases[@]}"; do
    start_client "$client" 30 "$work/fake-$kind.$client" 127.0.0.1 "$(fake_port "$kind")"
  done
  # Standard output read by `head -n 1`, which leaves before the third line
  # of the overlapping seats.
  out=$work/closed.$client
  timeout -k 2 60 "$build/seatcast-play" --port 0 --wait-clients 1 \
    "$root/scenarios/two-seats-overlapping.json" > "$out.play" 2>&1 &
  started $!
  player_pid[$out]=$!
  wait_for_line "$out.play" 'Server running on port ([0-9]+)$' $!
  mkfifo "$out.out"
  head -n 1 < "$out.out" > "$out.first" &
  started $!
  head_pid[$client]=$!
  start_client "$client" 40 "$out" 127.0.0.1 "$port"
done
for client in "${clients[@]}"; do
  for kind in "${malformed_cases[@]}"; do
    out=$work/fake-$kind.$client
    before=$failures
    # The message twice, so it connected again after the first; and still
    # running when stopped (143, or 124 at its time limit), so it neither
    # crashed nor gave up.
    wait_for_lines "$out.err" "${malformed[$kind]}" 2 "${client_pid[$out]}"
    stop "${client_pid[$out]}"
    echo "-- $client, fake server '$kind': $(grep -m 1 'malformed frame' "$out.err" || true)"
    ((status == 143 || status == 124)) || fail "$client, $kind: ended by itself, exit status $status"
    (($(grep -cF -- "${malformed[$kind]}" "$out.err" || true) >= 2)) ||
      fail "$client, $kind: '${malformed[$kind]}' not given at each of two connections"
    if grep -qE "$stack_trace" "$out.err"; then
      fail "$client, $kind: a stack trace on standard error"
    fi
    if [[ ! -s $out.out ]] || grep -vqxF 'seat 7 X1 microphone on' "$out.out"; then
      fail "$client, $kind: printed something other than the good frame before the malformed one"
    fi
    ((failures == before)) || sed 's/^/ | /' "$out.err"
  done
  out=$work/closed.$client
  finish "$out"
  closed_status=$status
  stop "${head_pid[$client]}"
  stop "${player_pid[$out]}"
  echo "-- $client, standard output closed after: $(cat "$out.first")"
  # It ends by itself (0): no stack trace, and no taking it for a lost connection.
  if ((closed_status != 0)) || grep -qE "$stack_trace|connection lost" "$out.err"; then
    fail "$client, standard output closed: exit status $closed_status, standard error:"
    sed 's/^/ | /' "$out.err"
  fi
done
stop "$fake_pid"

# --- The real server (--server) -------------------------------------------

if $with_server; then
  echo "== the real seatcast on port 20000"
  timeout -k 2 60 "$build/seatcast" > "$work/seatcast.log" 2>&1 &
  started $!
  server_pid=$!
  wait_for_line "$work/seatcast.log" 'Server running on port (20000)$' "$server_pid"
  for client in "${clients[@]}"; do
    start_client "$client" 25 "$work/server.$client" --count 4 127.0.0.1 20000
  done
  for client in "${clients[@]}"; do
    out=$work/server.$client
    finish "$out"
    show "$out" "$client, seatcast"
    ((status == 0)) || fail "$client, seatcast: exit status $status"
    # Two flips, whichever state the first shows: seat, list, seat, list.
    first=$(head -n 1 "$out.out")
    if [[ $first == 'seat 3539 A05 microphone off' ]]; then
      states=(off on)
    else
      states=(on off)
    fi
    for state in "${states[@]}"; do
      echo "seat 3539 A05 microphone $state"
      if [[ $state == on ]]; then echo 'speaking: A05'; else echo 'speaking: nobody'; fi
    done > "$out.expected"
    diff -u --label expected --label "$client" "$out.expected" "$out.out" ||
      fail "$client, seatcast: output differs (above)"
  done
  stop "$server_pid"
  echo "-- seatcast's log"
  sed 's/^/   /' "$work/seatcast.log"

  echo "== the CSV feeder drives seatcast --source stdin; the Python client follows"
  # The feeder starts once the client is connected, so that it misses
  # nothing: seatcast reads a named pipe that the feeder writes later.
  mkfifo "$work/feed"
  timeout -k 2 60 "$build/seatcast" --port 0 --source stdin < "$work/feed" \
    > "$work/gateway.log" 2>&1 &
  started $!
  gateway_pid=$!
  exec {feed_fd}> "$work/feed"  # opened for seatcast's read to begin
  wait_for_line "$work/gateway.log" 'Server running on port ([0-9]+)$' "$gateway_pid"
  start_client python 30 "$work/gateway.python" 127.0.0.1 "$port"
  for ((i = 0; i < 100; i++)); do
    grep -q 'Client 1 connected' "$work/gateway.log" && break
    sleep 0.1
  done
  "$PYTHON" "$root/examples/feeder/csv_feeder.py" --speed 4 "$root/examples/feeder/meeting.csv" \
    >&"$feed_fd"
  exec {feed_fd}>&-
  out=$work/gateway.python
  # Until B07 has left and the list is empty (at most 20 s).
  for ((i = 0; i < 200; i++)); do
    (($(grep -cxF 'seat 4120 B07 microphone off' "$out.out" || true) >= 2)) &&
      [[ $(tail -n 1 "$out.out") == 'speaking: nobody' ]] && break
    sleep 0.1
  done
  stop "${client_pid[$out]}"
  show "$out" "python, fed from examples/feeder/meeting.csv"
  # The first poll's empty list comes before or after the client connects.
  sed -i '1{/^speaking: nobody$/d}' "$out.out"
  printf '%s\n' 'seat 3539 A05 microphone on' 'speaking: A05' 'seat 4120 B07 microphone off' \
    'speaking: A05' 'seat 4120 B07 microphone on' 'speaking: A05, B07' \
    'seat 3539 A05 microphone off' 'speaking: B07' 'seat 4120 B07 microphone off' \
    'speaking: nobody' > "$out.expected"
  diff -u --label expected --label python "$out.expected" "$out.out" ||
    fail "python, fed from the CSV: output differs (above)"
  stop "$gateway_pid"
  echo "-- seatcast's log"
  sed 's/^/   /' "$work/gateway.log"
fi

if ((failures > 0)); then
  echo "examples: $failures check(s) failed"
  exit 1
fi
echo "examples: all three clients passed"
