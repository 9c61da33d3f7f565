#!/usr/bin/env bash
# Smoke run of the benchmark client against the built server with tiny sizes:
# every workload must either print its figures or say "n/a (not served)".
# Usage: smoke.sh VANTRY_BENCH VANTRY_HOST
set -euo pipefail
bench=$1
host=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-bench-smoke.XXXXXX")
host_pid=""
cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data" "$work/appdata/Lumaro/cert"
: > "$work/appdata/Lumaro/cert/ssl_disable"   # plain TCP: libnfs speaks no TLS
"$bench" --local "$work/data" prepare /browse 30 >/dev/null
head -c 300000 /dev/zero > "$work/data/read.bin"

# PORTMAP on a port nothing listens on; the library finds NFS and MOUNT ports itself.
nfs_port=""
for attempt in 1 2 3 4 5; do
    port=$(( 20000 + (RANDOM * 7 + attempt * 131) % 20000 ))
    ss -Hltn "sport = :$port" | grep -q . && continue
    APPDATA="$work/appdata" "$host" --address 127.0.0.1 --portmap-port "$port" --staging "$work/staging" \
        --share "data=$work/data" </dev/null >"$work/host.log" 2>&1 &
    host_pid=$!
    for _ in $(seq 300); do
        grep -q "share data = " "$work/host.log" && break
        kill -0 "$host_pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q "share data = .*: 0 " "$work/host.log"; then
        nfs_port=$(sed -n 's/.*NFS port \([0-9]*\), MOUNT port \([0-9]*\).*/\1/p' "$work/host.log")
        mount_port=$(sed -n 's/.*NFS port \([0-9]*\), MOUNT port \([0-9]*\).*/\2/p' "$work/host.log")
        break
    fi
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
done
if [ -z "$nfs_port" ] || [ "$nfs_port" = 0 ]; then
    echo "the server did not start:"; cat "$work/host.log"; exit 1
fi
url="nfs://127.0.0.1/data?version=3&nfsport=$nfs_port&mountport=$mount_port"

status=0
check() {  # WORKLOAD-NAME ARGS...: runs one workload, wants figures or "not served"
    local name=$1; shift
    local out
    if ! out=$("$bench" --nfs "$url" --repeat 1 "$@" 2>&1); then
        echo "FAIL $name: $out"; status=1; return
    fi
    echo "$out"
    if ! grep -Eq "^$name (n/a \(not served\)|.*=[0-9])" <<<"$out"; then
        echo "FAIL $name: unexpected output"; status=1
    fi
}
check browse browse /browse 30
check getattr getattr /read.bin 20
check read read /read.bin
check write write /write.bin 1
check files files /fresh 20
# Browsing is served today: it must give figures, not "n/a".
"$bench" --nfs "$url" --repeat 1 browse /browse 30 | grep -q "^browse n=30 stat_per_s=" || status=1
# A target that cannot be reached fails clearly instead of hanging.
if "$bench" --nfs "nfs://127.0.0.1/data?version=3&nfsport=1&mountport=1" browse /browse 1 >/dev/null 2>&1; then
    echo "FAIL: an unreachable server was reported as success"; status=1
fi
exit $status
