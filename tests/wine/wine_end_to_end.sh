#!/usr/bin/env bash
# End to end under Wine: the Windows host loads vantryserver.dll, serves a
# folder, and the Linux-side real clients (rpcinfo, libnfs's nfs-ls) reach it
# over loopback. Needs the Wine prefix that scripts/build-windows.sh prepares
# (WINEPREFIX, a running wineserver).
set -euo pipefail
host="$1"
library="$2"
for tool in rpcinfo nfs-ls winepath; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-e2e.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/base" "$work/data/docs"
echo "hello from Linux" > "$work/data/readme.txt"
echo "notes" > "$work/data/docs/notes.txt"
printf 'x' > "$work/data/docs/$(printf '\xd0\x96\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb').txt"  # Cyrillic "Журнал"
base=$(winepath -w "$work/base")
data=$(winepath -w "$work/data")
lib=$(winepath -w "$library")

mkfifo "$work/input"
ports=""
for attempt in 1 2 3 4 5; do
  portmap=$(( 20000 + RANDOM % 20000 ))
  wine "$host" "$lib" "$portmap" "$base" "files=$data" < "$work/input" > "$work/out" 2> "$work/err" &
  pid=$!
  exec 3> "$work/input"  # holds the host's standard input open
  for _ in $(seq 1 600); do
    ports=$(tr -d '\r' < "$work/out" | awk '/^ports / {print $2, $3}')  # Windows ends lines with CR LF
    [ -n "$ports" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$ports" ] && break
  exec 3>&-
  wait "$pid" || true
  pid=""
  echo "host did not start on PORTMAP port $portmap: $(cat "$work/err")"
done
[ -n "$ports" ] || { echo "the Windows host never came up"; exit 1; }
read -r nfs mount <<< "$ports"
echo "Windows host under Wine: PORTMAP $portmap, NFS $nfs, MOUNT $mount"

passes=0
failures=0
pass() { echo "ok: $1"; passes=$((passes + 1)); }
fail() { echo "FAILED: $1"; failures=$((failures + 1)); }
check() {  # description, command...
  local what="$1" output; shift
  if output=$("$@" 2>&1); then pass "$what"; else fail "$what"; echo "$output"; fi
}
for program in "100000 2 $portmap" "100003 3 $nfs" "100005 3 $mount" "100005 1 $mount"; do
  read -r number version port <<< "$program"
  check "rpcinfo pings $number v$version" \
    rpcinfo -a "127.0.0.1.$((port >> 8)).$((port & 255))" -T tcp "$number" "$version"
done
url="nfs://127.0.0.1/?version=3&nfsport=$nfs&mountport=$mount"
listing=$(nfs-ls -R "$url" 2>&1) || { fail "nfs-ls"; echo "$listing"; }
for expected in "files" "readme.txt" "notes.txt" "Журнал.txt"; do
  if grep -qF "$expected" <<< "$listing"; then pass "nfs-ls lists $expected"; else fail "nfs-ls lists $expected"; fi
done
if grep -q 'Mount' "$work/out"; then pass "the host saw the Mount event"; else fail "the host saw the Mount event"; fi

echo quit >&3
exec 3>&-
wait "$pid" && stopped=0 || stopped=$?
pid=""
if grep -q '^stopped' "$work/out" && [ "$stopped" -eq 0 ]; then pass "the host stopped"
else fail "the host stopped ($stopped)"; cat "$work/err"; fi
if [ ! -e "$work/base/share" ]; then pass "unloading removed the root local folder"
else fail "unloading removed the root local folder"; fi
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
