#!/usr/bin/env bash
# Smoke run of the benchmark client against the built server with tiny sizes:
# every workload must either print its figures or say "n/a (not served)".
# Usage: smoke.sh VANTRY_BENCH VANTRY_HOST
set -euo pipefail
bench=$1
host=$2
# shellcheck source=bench-lib.sh
source "$(dirname "$0")/bench-lib.sh"
bench_workdir vantry-bench-smoke
mkdir -p "$work/data"
"$bench" --local "$work/data" prepare /browse 30 >/dev/null
head -c 300000 /dev/zero > "$work/data/read.bin"
# Plain TCP (libnfs speaks no TLS); the library finds its NFS and MOUNT ports itself.
start_vantry "$host" "$work" plain "$work/data" || exit 1
server=$vantry_pid
url=$(vantry_url "$vantry_nfs" "$vantry_mount")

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
check stat stat /browse/f000001 20
check list list /browse 3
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
