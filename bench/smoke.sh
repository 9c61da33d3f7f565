#!/usr/bin/env bash
# Smoke run of the benchmark client against the built server with tiny sizes:
# every workload must either print its figures or say "n/a (not served)";
# then the in-process RPC client, in plain text and in TLS with the server's
# certificate pinned (it checks every reply and every byte it reads itself).
# Then the load client with several connections and calls in flight, a fixed
# small number of operations each (it checks every reply, byte and verifier).
# Usage: smoke.sh VANTRY_BENCH VANTRY_HOST VANTRY_RPC_BENCH VANTRY_RPC_LOAD
set -euo pipefail
bench=$1
host=$2
rpc_bench=$3
rpc_load=$4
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

rpc_check() {  # TRANSPORT ARGS...: one run of the RPC client, which must succeed with figures
    local transport=$1; shift
    local out
    if ! out=$("$rpc_bench" --timeout 20 --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data --repeat 1 "$@" 2>&1); then
        echo "FAIL rpc $transport: $out"; status=1; return
    fi
    echo "$out"
    for w in write read; do
        grep -Eq "^$w transport=$transport .*mib_per_s=[0-9]" <<<"$out" || { echo "FAIL rpc $transport $w: no figure"; status=1; }
    done
}
# A block that is no multiple of 8 and leaves a short last request.
rpc_check plain rpc.bin 2
rpc_check plain --block 10000 rpc-odd.bin 1
[ ! -e "$work/data/rpc.bin" ] || { echo "FAIL: the RPC client left its file"; status=1; }

load_check() {  # WORKLOAD ARGS...: one run of the load client, which must succeed with its figure line
    local workload=$1; shift
    local out
    if ! out=$("$rpc_load" --timeout 20 --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data \
            --server-pid "$server" "$@" 2>&1); then
        echo "FAIL load $workload $*: $out"; status=1; return
    fi
    echo "$out"
    grep -Eq "^$workload .*(ops=[0-9]+ .*server_cpu_us_per_call=|commit_ms=[0-9])" <<<"$out" ||
        { echo "FAIL load $workload $*: no figures"; status=1; }
}
# Clients of their own and calls in flight, each a fixed number of operations.
load_check stat --clients 2 --ops 10 stat browse 30
load_check read --clients 2 --depth 4 --ops 40 read load.bin 1
load_check read --depth 4 --ops 40 --block 4096 --random read load.bin 1
load_check getattr --depth 4 --ops 40 getattr load.bin 1
load_check write --clients 2 --depth 4 --ops 40 --commit-mib 1 write load-w
load_check commit-probe --depth 4 commit-probe probe.bin 2
for left in "$work/data"/load-w-* "$work/data/probe.bin"; do
    if [ -e "$left" ]; then echo "FAIL: the load client left $left"; status=1; fi
done
# Its check of the bytes read is real: a file of the right size that does not
# hold the pattern fails the run.
head -c 1048576 /dev/zero > "$work/data/load-zero.bin"
if out=$("$rpc_load" --timeout 20 --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data --ops 4 \
        read load-zero.bin 1 2>&1); then
    echo "FAIL: READs of bytes that are not the pattern passed: $out"; status=1
elif ! grep -q "not what was written" <<<"$out"; then
    echo "FAIL: unexpected failure of READs of a wrong file: $out"; status=1
fi
kill "$server"; wait "$server" 2>/dev/null || true; server=""

# TLS: a client certificate the host allows, the server's printed fingerprint pinned.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/client.key" -out "$work/client.pem" -days 2 \
    -subj "/CN=vantry-bench-smoke" 2>/dev/null
client_fp=$(openssl x509 -in "$work/client.pem" -noout -fingerprint -sha256 | cut -d= -f2)
start_vantry "$host" "$work" tls "$work/data" --allow "$client_fp" || exit 1
server=$vantry_pid
server_fp=$(sed -n 's/^local fingerprint: *//p' "$vantry_log" | head -1)
rpc_check tls --tls "$work/client.pem" "$work/client.key" "$server_fp" rpc.bin 2
load_check read --depth 4 --ops 40 --block 4096 --random --tls "$work/client.pem" "$work/client.key" "$server_fp" \
    read load.bin 1
# Any other certificate than the pinned one is refused before a call is made.
if out=$("$rpc_bench" --timeout 20 --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data --repeat 1 \
        --tls "$work/client.pem" "$work/client.key" "$client_fp" rpc.bin 1 2>&1); then
    echo "FAIL: a server certificate that is not the pinned one was accepted: $out"; status=1
elif ! grep -q "not the pinned one" <<<"$out"; then
    echo "FAIL: unexpected failure with a wrong pin: $out"; status=1
fi
# Plain text to a TLS server fails clearly.
if "$rpc_bench" --timeout 20 --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data --repeat 1 rpc.bin 1 >/dev/null 2>&1; then
    echo "FAIL: plain RPC to a TLS server was reported as success"; status=1
fi
exit $status
