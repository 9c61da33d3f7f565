#!/usr/bin/env bash
# Installs what is missing, builds, and serves a demo folder with the
# reference host program until Ctrl-C. Extra arguments go to vantry-host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
demo="${VANTRY_DEMO_DIR:-${TMPDIR:-/tmp}/vantry-demo}"
mkdir -p "$demo/docs"
[ -f "$demo/readme.txt" ] || echo "Served by Vantry." > "$demo/readme.txt"
[ -f "$demo/docs/notes.txt" ] || echo "A file in a folder." > "$demo/docs/notes.txt"
# The demo talks plain TCP: its own application-data folder switches TLS off.
export APPDATA="$demo-appdata"
mkdir -p "$APPDATA/Lumaro/cert" && touch "$APPDATA/Lumaro/cert/ssl_disable"
echo "serving $demo as the share 'demo' (mount / on 127.0.0.1, PORTMAP port 1111)"
exec "$root/build/vantry-host" --address 127.0.0.1 --portmap-port 1111 --share "demo=$demo" "$@"
