#!/usr/bin/env bash
# End to end under Wine: the Windows host loads vantryserver.dll, pins one
# client certificate, serves a folder, and the Linux-side real clients reach
# it over loopback through TLS: socat with the client's certificate asks
# PORTMAP for the ports and carries rpcinfo and libnfs's nfs-ls through
# tunnels; a client with another certificate gets nothing. Needs the Wine
# prefix that scripts/build-windows.sh prepares (WINEPREFIX, a running
# wineserver).
set -euo pipefail
host="$1"
library="$2"
source "$(dirname "$0")/e2e_frame.sh"
require_tools rpcinfo nfs-ls winepath openssl socat ss od
make_work vantry-e2e
mkdir -p "$work/base" "$work/data/docs"
echo "hello from Linux" > "$work/data/readme.txt"
echo "notes" > "$work/data/docs/notes.txt"
printf 'x' > "$work/data/docs/$(printf '\xd0\x96\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb').txt"  # Cyrillic "Журнал"
base=$(winepath -w "$work/base")
data=$(winepath -w "$work/data")
lib=$(winepath -w "$library")

# Two client identities, made as a user makes them: one pinned, one not.
for who in allowed stranger; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=vantry-e2e-$who" \
    -keyout "$work/$who.key" -out "$work/$who.pem" 2>/dev/null
done
pinned=$(openssl x509 -noout -fingerprint -sha256 -in "$work/allowed.pem" | sed 's/.*=//; s/://g')

launch() {
  wine "$host" "$lib" "$portmap" "$base" "files=$data" "$pinned" < "$work/input" > "$work/out" 2> "$work/err" &
}
start_host "the Windows host" '^ready' launch
server_fp=$(tr -d '\r' < "$work/out" | awk '/^fingerprint / {print $2}')

# PORTMAP GETPORT(program, version 3, TCP) over TLS with an identity: one
# RPC record in, the port is the last word of the reply.
getport() {  # identity program-hex
  printf '\x80\x00\x00\x38\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x86\xa0\x00\x00\x00\x02'\
'\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'"$2"\
'\x00\x00\x00\x03\x00\x00\x00\x06\x00\x00\x00\x00' > "$work/getport.bin"
  timeout 20 socat -t 3 - "OPENSSL:127.0.0.1:$portmap,verify=0,cert=$work/$1.pem,key=$work/$1.key" \
    < "$work/getport.bin" 2>/dev/null | od -An -tu1 -v | tr -s ' \n' ' ' |
    awk '{ if (NF >= 28) print $(NF-1) * 256 + $NF }'
}
nfs=$(getport allowed '\x00\x01\x86\xa3')
mount=$(getport allowed '\x00\x01\x86\xa5')
echo "Windows host under Wine: PORTMAP $portmap, NFS ${nfs:-?}, MOUNT ${mount:-?}, certificate $server_fp"
if [[ "$nfs" =~ ^[1-9][0-9]*$ && "$mount" =~ ^[1-9][0-9]*$ ]]; then pass "PORTMAP over TLS gives the NFS and MOUNT ports"
else fail "PORTMAP over TLS gives the NFS and MOUNT ports"; cat "$work/err"; exit 1; fi
if [ -z "$(getport stranger '\x00\x01\x86\xa3')" ]; then pass "PORTMAP answers no unpinned client"
else fail "PORTMAP answers no unpinned client"; fi
if [[ "$server_fp" =~ ^[0-9a-f]{64}$ ]]; then pass "the library has a certificate fingerprint"
else fail "the library has a certificate fingerprint ($server_fp)"; fi

source "$(dirname "$0")/tls_tunnel.sh"
for program in "100000 2 $portmap" "100003 3 $nfs" "100005 3 $mount" "100005 1 $mount"; do
  read -r number version port <<< "$program"
  tunnel allowed "$port"
  check "rpcinfo pings $number v$version through TLS" \
    rpcinfo -a "127.0.0.1.$((tunnel_port >> 8)).$((tunnel_port & 255))" -T tcp "$number" "$version"
done
browse() {  # identity; the listing goes to $work/listing
  local nfs_tunnel
  tunnel "$1" "$nfs"
  nfs_tunnel=$tunnel_port
  tunnel "$1" "$mount"
  timeout 60 nfs-ls -R "nfs://127.0.0.1/?version=3&nfsport=$nfs_tunnel&mountport=$tunnel_port" \
    > "$work/listing" 2>&1 || true
}
browse allowed
listing=$(cat "$work/listing")
for expected in "files" "readme.txt" "notes.txt" "Журнал.txt"; do
  if grep -qF "$expected" <<< "$listing"; then pass "nfs-ls lists $expected"
  else fail "nfs-ls lists $expected"; echo "$listing"; fi
done
if grep -q 'Mount' "$work/out"; then pass "the host saw the Mount event"; else fail "the host saw the Mount event"; fi
browse stranger
refused=$(cat "$work/listing")
if ! grep -qF "readme.txt" <<< "$refused"; then pass "an unpinned client lists nothing"
else fail "an unpinned client lists nothing"; echo "$refused"; fi

stop_host
if grep -q '^stopped' "$work/out" && [ "$stopped" -eq 0 ]; then pass "the host stopped"
else fail "the host stopped ($stopped)"; cat "$work/err"; fi
if [ ! -e "$work/base/share" ]; then pass "unloading removed the root local folder"
else fail "unloading removed the root local folder"; fi
report
