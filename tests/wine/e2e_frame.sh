# The frame of the Wine end-to-end tests, sourced by them: the tools they
# need, their scratch folder and its cleanup, the tally of checks, and the
# start and stop of the Windows host program under test.

require_tools() {  # tool...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
  done
}

# A scratch folder in $work; at exit the host ($pid), the tunnels ($tunnels)
# and the folder go.
make_work() {  # name
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pid=""
  tunnels=()
  trap end_work EXIT
}
end_work() {
  local tunnel
  for tunnel in "${tunnels[@]}"; do kill "$tunnel" 2>/dev/null || true; done
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}

passes=0
failures=0
pass() { echo "ok: $1"; passes=$((passes + 1)); }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }
check() {  # description, command...
  local what="$1" output; shift
  if output=$("$@" 2>&1); then pass "$what"; else fail "$what"; echo "$output"; fi
}
report() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}

# Runs `launch` (a function that starts the host in the background on
# PORTMAP port $portmap, reading $work/input, writing $work/out and
# $work/err) until its output shows `ready`: up to five random ports, since
# another process may hold one. The host's input stays open on descriptor 3.
start_host() {  # name ready-pattern launch
  local attempt
  mkfifo "$work/input"
  for attempt in 1 2 3 4 5; do
    portmap=$(( 20000 + RANDOM % 20000 ))
    "$3"
    pid=$!
    exec 3> "$work/input"  # holds the host's standard input open
    wait_for_output "$2" && return 0
    exec 3>&-
    wait "$pid" || true
    pid=""
    echo "$1 did not start on PORTMAP port $portmap: $(cat "$work/err")"
  done
  echo "$1 never came up"
  exit 1
}

# Whether the host's output shows the pattern within a minute (false when it ends first).
wait_for_output() {  # pattern
  for _ in $(seq 1 600); do
    grep -q "$1" "$work/out" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Says "quit" to the host and waits for it; its exit status lands in $stopped.
stop_host() {
  echo quit >&3
  exec 3>&-
  wait "$pid" && stopped=0 || stopped=$?
  pid=""
}
