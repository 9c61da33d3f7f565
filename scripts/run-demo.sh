#!/usr/bin/env bash
# Installs what the library and the host program need when missing, builds
# only those two (in build-demo/), and serves a fresh demo folder with the
# reference host program until Ctrl-C; the folder is removed at exit. Extra
# arguments go to vantry-host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" demo
build="$root/build-demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRY_BUILD_TESTS=OFF \
      -DVANTRY_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" vantry-host

# A folder of its own for every run, so two users on one machine never meet.
work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
demo="$work/demo"
mkdir -p "$demo/docs"
echo "Served by Vantry." > "$demo/readme.txt"
echo "A file in a folder." > "$demo/docs/notes.txt"
# The demo talks plain TCP, so that the nfs-ls line it prints works as it
# is: its own application-data folder switches TLS off.
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Lumaro/cert" && touch "$APPDATA/Lumaro/cert/ssl_disable"

# PORTMAP on the first port from 1111 that nothing on this machine listens on.
port=1111
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
echo "serving $demo as the share 'demo' (mount / on 127.0.0.1, PORTMAP port $port)"
# Ctrl-C reaches vantry-host as well (a job started with & would ignore it;
# env gives it back), which stops by itself; SIGTERM is passed on.
env --default-signal=INT "$build/vantry-host" --address 127.0.0.1 --portmap-port "$port" --share "demo=$demo" "$@" <&0 &
host=$!
trap 'kill -TERM "$host" 2>/dev/null || true' TERM HUP
trap ':' INT
status=0
while kill -0 "$host" 2>/dev/null; do
  wait "$host" && status=0 || status=$?
done
exit "$status"
