#!/usr/bin/env bash
# Calls at once: Vantry with TLS off, Vantry with TLS on (the benchmark's
# in-process TLS client, the server's certificate pinned) and nfs-ganesha as
# the peer, all three up at once on one folder, loopback, driven by
# build/bench/vantry-rpc-load in alternating turns:
#   - the aggregate of 1, 4 and 8 clients, each on a connection of its own,
#     one call in flight each: stat (LOOKUP, LOOKUP, GETATTR), READ 64 KiB,
#     WRITE 64 KiB UNSTABLE with a COMMIT every 32 MiB;
#   - one connection with 1, 16 and 32 calls in flight: READ 4 KiB at random
#     offsets, GETATTR;
#   - a GETATTR sent right behind a COMMIT of a large unstable write, on one
#     connection: the reply time of each.
# With each figure the server's processor time per call (its /proc/PID/stat
# before and after the run) and the cores it used. Medians of BENCH_REPEAT
# rounds; the order of the servers turns each round.
#
#   bash scripts/run-bench-parallel.sh           # the full run (about 10 minutes here)
#   bash scripts/run-bench-parallel.sh --quick   # short runs, to try the script itself
#
# BENCH_SECONDS (3) is the length of one run, BENCH_REPEAT (3) the rounds,
# BENCH_CLIENTS ("1 4 8"), BENCH_DEPTHS ("1 16 32"), BENCH_MIB (256: the
# file READ and GETATTR use), BENCH_PROBE_MIB (256: the write behind the
# probe's COMMIT), BENCH_TARGETS ("vantry vantry-tls peer"). With
# BENCH_BEFORE_HOST set to another build's vantry-host (say that of the code
# before a change), it runs as one more target, "before" (TLS off), in the
# same turns, and the table gives Vantry over it. The table is
# also written to build/bench-parallel-table.md, every run's line to
# build/bench-parallel-runs.txt. Needs root for rpcbind and nfs-ganesha (the
# peer is skipped otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--quick" ]; then
    : "${BENCH_SECONDS:=0.5}" "${BENCH_REPEAT:=1}" "${BENCH_MIB:=16}" "${BENCH_PROBE_MIB:=16}"
fi
seconds=${BENCH_SECONDS:-3}
repeat=${BENCH_REPEAT:-3}
clients_list=${BENCH_CLIENTS:-1 4 8}
depths=${BENCH_DEPTHS:-1 16 32}
mib=${BENCH_MIB:-256}
probe_mib=${BENCH_PROBE_MIB:-256}
stat_files=1000
wanted=" ${BENCH_TARGETS:-vantry vantry-tls peer} "
workloads=" ${BENCH_WORKLOADS:-stat read write read4k getattr probe} "
runs_it() { [[ "$workloads" == *" $1 "* ]]; }
before_host=${BENCH_BEFORE_HOST:-}

# --- what the run needs -----------------------------------------------------
as_root=""
[ "$(id -u)" -ne 0 ] && as_root="sudo"
"$root/scripts/install-deps.sh"
# shellcheck source=../bench/bench-lib.sh
source "$root/bench/bench-lib.sh"
install_missing nfs-ganesha nfs-ganesha-vfs rpcbind openssl iproute2 libnfs-dev
"$root/scripts/build.sh" "$root/build"
bench="$root/build/bench/vantry-bench"
load="$root/build/bench/vantry-rpc-load"
host="$root/build/vantry-host"

# --- processes, all stopped at exit -----------------------------------------
make_work_folder vantry-bench-parallel
tls="$work/tls"

data="$work/data"
mkdir -p "$data"
"$bench" --local "$data" prepare /stat "$stat_files" >/dev/null

# --- the servers, all up at once -------------------------------------------
# For each target: the arguments of vantry-rpc-load that reach it.
declare -A reach reason
targets=()
if [[ "$wanted" == *" vantry "* ]]; then
    if start_vantry "$host" "$work" plain "$data"; then
        started+=("$vantry_pid")
        reach[vantry]="--nfs-port $vantry_nfs --mount-port $vantry_mount --export /data --server-pid $vantry_pid"
        targets+=(vantry)
    else reason[vantry]="did not start"; fi
fi
if [ -n "$before_host" ]; then
    mkdir -p "$work/before"
    # The library beside that host: left to itself, a host loads the library
    # of the tree it was built in, which a copied host would not be beside.
    before_library=()
    [ ! -e "$(dirname "$before_host")/libvantryserver.so.0" ] ||
        before_library=(--library "$(realpath "$(dirname "$before_host")/libvantryserver.so.0")")
    if start_vantry "$before_host" "$work/before" plain "$data" "${before_library[@]}"; then
        started+=("$vantry_pid")
        reach[before]="--nfs-port $vantry_nfs --mount-port $vantry_mount --export /data --server-pid $vantry_pid"
        targets+=(before)
    else reason[before]="did not start"; fi
fi
if [[ "$wanted" == *" vantry-tls "* ]]; then
    client_identity
    if ! "$host" --help 2>/dev/null | grep -q -- "--allow"; then
        reason[vantry-tls]="TLS not built"
    elif start_vantry "$host" "$work" tls "$data" --allow "$client_fp"; then
        started+=("$vantry_pid")
        pinned=$(server_fingerprint "$vantry_log" "$vantry_nfs")
        if [ -n "$pinned" ]; then
            reach[vantry-tls]="--nfs-port $vantry_nfs --mount-port $vantry_mount --export /data --server-pid $vantry_pid"
            reach[vantry-tls]+=" --tls $tls/client.pem $tls/client.key $pinned"
            targets+=(vantry-tls)
        else reason[vantry-tls]="the server's certificate does not match the fingerprint it printed"; fi
    else reason[vantry-tls]="did not start"; fi
fi
if [[ "$wanted" == *" peer "* ]]; then
    if [ -n "$as_root" ] && ! sudo -n true 2>/dev/null; then reason[peer]="needs root"
    elif ! command -v ganesha.nfsd >/dev/null; then reason[peer]="nfs-ganesha missing"
    else
        started_peer=0
        start_peer "$work" "$data" || started_peer=$?
        started+=("${peer_started[@]}")
        if [ "$started_peer" = 0 ]; then
            reach[peer]="--nfs-port $peer_nfs --mount-port $peer_mount --export $data --server-pid $peer_pid"
            targets+=(peer)
        else reason[peer]="nfs-ganesha did not start"; fi
    fi
fi
[ ${#targets[@]} -gt 0 ] || { echo "no server started"; exit 1; }

# --- the rounds ---------------------------------------------------------------
runs="$root/build/bench-parallel-runs.txt"
: > "$runs"
failures=0
one() {  # TARGET vantry-rpc-load-arguments...: one run; its line goes to $runs as "TARGET LINE"
    local target=$1; shift
    local out
    # shellcheck disable=SC2086
    if out=$(timeout 600 "$load" ${reach[$target]} --timeout 60 "$@" 2>&1); then
        out=$(tail -n 1 <<<"$out")
    else
        failures=$((failures + 1))
        out="failed: $* ($(tail -n 2 <<<"$out" | tr '\n' ' '))"
    fi
    echo "   $target: $out"
    echo "$target $out" >> "$runs"
}
in_turn() {  # ROUND vantry-rpc-load-arguments...: the same run against every target, the first turning each round
    local round=$1; shift
    local n=${#targets[@]} i
    for ((i = 0; i < n; i++)); do one "${targets[(i + round) % n]}" "$@"; done
}
for round in $(seq "$repeat"); do
    echo "== round $round of $repeat"
    for c in $clients_list; do
        ! runs_it stat || in_turn "$round" --clients "$c" --seconds "$seconds" stat stat "$stat_files"
        ! runs_it read || in_turn "$round" --clients "$c" --seconds "$seconds" read read.bin "$mib"
        ! runs_it write || in_turn "$round" --clients "$c" --seconds "$seconds" write "write-c$c"
    done
    for d in $depths; do
        ! runs_it read4k || in_turn "$round" --depth "$d" --seconds "$seconds" --block 4096 --random read read.bin "$mib"
        ! runs_it getattr || in_turn "$round" --depth "$d" --seconds "$seconds" getattr read.bin "$mib"
    done
    ! runs_it probe || in_turn "$round" --depth 4 commit-probe probe.bin "$probe_mib"
done

# --- the table --------------------------------------------------------------
med() {  # TARGET LINE-PREFIX KEY: the median over the rounds, or n/a
    awk -v t="$1" -v p="$2" -v k="$3" '$1 == t && index(substr($0, length(t) + 2), p) == 1 {
            for (i = 2; i <= NF; i++) {split($i, kv, "="); if (kv[1] == k) print kv[2]}}' "$runs" |
        sort -g | awk '{v[NR] = $1} END {if (!NR) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2];
                                      else printf "%.4g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
ratio() {  # A B: A/B, or - when either is missing
    awk -v a="$1" -v b="$2" 'BEGIN {if (a == "n/a" || b == "n/a" || a + 0 == 0 || b + 0 == 0) print "-"; else printf "%.2f", a / b}'
}
table="$root/build/bench-parallel-table.md"
{
    before_columns="" before_rule=""
    if [ -n "$before_host" ]; then before_columns=" Vantry before | Vantry/before |"; before_rule=" ---: | ---: |"; fi
    echo "| workload | clients x calls in flight | figure | Vantry | Vantry TLS | peer | Vantry/peer | TLS/plain |$before_columns server µs per call: Vantry, TLS, peer | server cores: Vantry, TLS, peer |"
    echo "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: |$before_rule --- | --- |"
    row() {  # WORKLOAD SHAPE FIGURE-NAME PREFIX KEY
        local v t p b=""
        v=$(med vantry "$4" "$5"); t=$(med vantry-tls "$4" "$5"); p=$(med peer "$4" "$5")
        if [ -n "$before_host" ]; then
            b=$(med before "$4" "$5")
            b=" $b | $(ratio "$v" "$b") |"
        fi
        echo "| $1 | $2 | $3 | $v | $t | $p | $(ratio "$v" "$p") | $(ratio "$t" "$v") |$b" \
            "$(med vantry "$4" server_cpu_us_per_call), $(med vantry-tls "$4" server_cpu_us_per_call), $(med peer "$4" server_cpu_us_per_call) |" \
            "$(med vantry "$4" server_cores), $(med vantry-tls "$4" server_cores), $(med peer "$4" server_cores) |"
    }
    for c in $clients_list; do row "stat (LOOKUP, LOOKUP, GETATTR)" "$c x 1" "stat/s" "stat clients=$c depth=1 " ops_per_s; done
    for c in $clients_list; do row "READ 64 KiB" "$c x 1" "MiB/s" "read clients=$c depth=1 block=65536 seconds" mib_per_s; done
    for c in $clients_list; do row "WRITE 64 KiB + COMMIT" "$c x 1" "MiB/s" "write clients=$c depth=1 " mib_per_s; done
    for d in $depths; do row "READ 4 KiB, random offsets" "1 x $d" "calls/s" "read clients=1 depth=$d block=4096 random=1 " ops_per_s; done
    for d in $depths; do row "GETATTR" "1 x $d" "calls/s" "getattr clients=1 depth=$d " ops_per_s; done
    probe() {  # FIGURE-NAME KEY
        local v t p
        v=$(med vantry "commit-probe " "$2"); t=$(med vantry-tls "commit-probe " "$2"); p=$(med peer "commit-probe " "$2")
        local b=""
        [ -z "$before_host" ] || b=" $(med before "commit-probe " "$2") | |"
        echo "| GETATTR behind a COMMIT of $probe_mib MiB | 1 x 2 | $1 | $v | $t | $p | | |$b | |"
    }
    probe "COMMIT reply ms" commit_ms
    probe "GETATTR reply ms" getattr_ms
    probe "GETATTR / COMMIT time" getattr_over_commit
} > "$table"
echo
for t in vantry before vantry-tls peer; do
    if [ -n "${reason[$t]:-}" ]; then echo "$t n/a (${reason[$t]})"; fi
done
echo "Medians of $repeat rounds of ${seconds} s; ratios are speed ratios (above 1 Vantry is faster). Every run: $runs"
echo
cat "$table"
[ "$failures" = 0 ] || { echo "$failures runs failed (see above)"; exit 1; }
