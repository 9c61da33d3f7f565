#!/usr/bin/env bash
# End to end under Wine with vantry-host.exe: the program loads
# vantryserver.dll, shares a folder and pins one client certificate; the
# Linux-side libnfs clients, through pinned socat TLS tunnels, copy a file
# out and a new file in with identical checksums, make a folder, rename and
# remove; a client with another certificate reads and writes nothing; "quit"
# stops the program. Needs the Wine prefix of scripts/build-windows.sh.
set -euo pipefail
host="$1"
library="$2"
source_dir=$(cd "$(dirname "$0")" && pwd)
source "$source_dir/e2e_frame.sh"
require_tools nfs-ls nfs-cp winepath openssl socat ss sha256sum cc
make_work vantry-host-e2e
cc -o "$work/tree_changes" "$source_dir/nfs_tree_changes.c" -lnfs
mkdir -p "$work/data/docs" "$work/staging"
head -c 300000 /dev/urandom > "$work/data/big.bin"   # more than one READ and WRITE
echo "to be renamed" > "$work/data/docs/move.txt"
echo "to be removed" > "$work/data/docs/gone.txt"
head -c 200000 /dev/urandom > "$work/upload.bin"
for who in allowed stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=vantry-host-e2e-$who" \
    -keyout "$work/$who.key" -out "$work/$who.pem" 2>/dev/null
done
pinned=$(openssl x509 -noout -fingerprint -sha256 -in "$work/allowed.pem" | sed 's/.*=//')

launch() {
  wine "$host" --library "$(winepath -w "$library")" --portmap-port "$portmap" --json \
    --staging "$(winepath -w "$work/staging")" --share "files=$(winepath -w "$work/data")" --allow "$pinned" \
    --client-dir "$(winepath -w "$work")" \
    < "$work/input" > "$work/out" 2> "$work/err" &
}
start_host vantry-host.exe '"type" : "Share"' launch
out=$(tr -d '\r' < "$work/out")
nfs=$(sed -n 's/.*"nfsPort" : \([0-9]*\).*/\1/p' <<< "$out")
mount=$(sed -n 's/.*"mountPort" : \([0-9]*\).*/\1/p' <<< "$out")
echo "vantry-host.exe under Wine: PORTMAP $portmap, NFS $nfs, MOUNT $mount"

if grep -q '"type" : "Share" , "name" : "files" .*"code" : 0' <<< "$out" && grep -q '"tls" : true' <<< "$out"; then
  pass "the program serves the folder inside TLS"
else fail "the program serves the folder inside TLS"; echo "$out"; exit 1; fi

source "$source_dir/tls_tunnel.sh"
url() {  # identity; the share's URL through that identity's tunnels lands in $share_url
  local nfs_tunnel
  tunnel "$1" "$nfs"; nfs_tunnel=$tunnel_port
  tunnel "$1" "$mount"
  share_url="nfs://127.0.0.1/?version=3&nfsport=$nfs_tunnel&mountport=$tunnel_port"
}
at() { sed "s|/?|/$1?|" <<< "$share_url"; }  # the URL of a path in the share
sum() { sha256sum < "$1" | cut -d' ' -f1; }

url allowed
if timeout 60 nfs-cp "$(at files/big.bin)" "$work/copied.bin" > "$work/cp.log" 2>&1 &&
   [ "$(sum "$work/copied.bin")" = "$(sum "$work/data/big.bin")" ]; then pass "nfs-cp copies a file out whole"
else fail "nfs-cp copies a file out whole"; cat "$work/cp.log"; fi
if timeout 60 nfs-cp "$work/upload.bin" "$(at files/uploaded.bin)" > "$work/cp.log" 2>&1 &&
   [ -f "$work/data/uploaded.bin" ] && [ "$(sum "$work/data/uploaded.bin")" = "$(sum "$work/upload.bin")" ]; then
  pass "nfs-cp copies a new file in whole"
else fail "nfs-cp copies a new file in whole"; cat "$work/cp.log"; fi
if timeout 60 "$work/tree_changes" "$share_url" /files/docs/move.txt /files/docs/gone.txt > "$work/tree.log" 2>&1; then
  pass "mkdir, rename, rm and rmdir through libnfs"
else fail "mkdir, rename, rm and rmdir through libnfs"; fi
cat "$work/tree.log"
if [ ! -e "$work/data/docs/move.txt" ] && [ ! -e "$work/data/docs/gone.txt" ] && [ ! -e "$work/data/made" ]; then
  pass "the changes reached the Linux folder"
else fail "the changes reached the Linux folder"; ls -R "$work/data"; fi

url stranger
timeout 20 nfs-ls -R "$share_url" > "$work/stranger.ls" 2> "$work/stranger.log" || true
timeout 20 nfs-cp "$(at files/big.bin)" "$work/stolen.bin" >> "$work/stranger.log" 2>&1 || true
timeout 20 nfs-cp "$work/upload.bin" "$(at files/planted.bin)" >> "$work/stranger.log" 2>&1 || true
if ! grep -qF big.bin "$work/stranger.ls" && [ ! -s "$work/stolen.bin" ] && [ ! -e "$work/data/planted.bin" ]; then
  pass "an unpinned client reads, lists and writes nothing"
else fail "an unpinned client reads, lists and writes nothing"; cat "$work/stranger.ls" "$work/stranger.log"; fi

stop_host
if [ "$stopped" -eq 0 ] && grep -q '"text" : "stopping"' <(tr -d '\r' < "$work/out"); then pass "quit stops the program"
else fail "quit stops the program ($stopped)"; cat "$work/err"; fi
if [ -z "$(ls -A "$work/staging")" ]; then pass "the root folder and its placeholder are gone"
else fail "the root folder and its placeholder are gone"; ls -R "$work/staging"; fi
# Once more without --staging: the folder the program makes under %TEMP%
# goes at quit too, though the DLL stays loaded to the end of the process
# once OpenSSL has run (TLS is on), with a file left in the root folder.
rm -f "$work/out"
wine "$host" --library "$(winepath -w "$library")" --portmap-port "$portmap" --json \
  --share "files=$(winepath -w "$work/data")" --client-dir "$(winepath -w "$work")" \
  < "$work/input" > "$work/out" 2> "$work/err" &
pid=$!
exec 3> "$work/input"
wait_for_output '"type" : "Share"' || true
root=$(tr -d '\r' < "$work/out" | sed -n 's/.*"root" : "\([^"]*\)".*/\1/p' | sed 's/\\\\/\\/g')
root_unix=""
[ -n "$root" ] && root_unix=$(winepath -u "$root" 2>/dev/null)
[ -n "$root_unix" ] && [ -d "$root_unix/files" ] && echo "left" > "$root_unix/left-by-a-client.txt"
stop_host
if [ -n "$root_unix" ] && [ "$stopped" -eq 0 ] && [ ! -e "$(dirname "$root_unix")" ]; then
  pass "the staging folder it made under %TEMP% is gone after quit"
else fail "the staging folder it made under %TEMP% is gone after quit ($stopped, '$root_unix')"
  ls -R "$(dirname "$root_unix")" 2>/dev/null || true; cat "$work/err"; fi
report
