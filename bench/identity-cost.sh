#!/usr/bin/env bash
# The cost of recording names in the identity store, through NFS: two builds
# of vantry-host (before and after, each loading the library of its own
# tree) up at once on one folder, TLS off, driven by vantry-bench (libnfs,
# one call in flight) in alternating rounds, the first of them turning each
# round. Per round and server: the files workload (create, stat and remove
# N files in a new folder) and the first listing of a folder of L entries
# made for it just before (every name new to the server), with the server's
# resident memory (VmRSS) one second before and after each.
#
#   bash bench/identity-cost.sh BEFORE-BUILD AFTER-BUILD [ROUNDS [N [L]]]   # defaults 3, 100000, 10000
#
# N 0 leaves the files workload out. Each result line: round, server,
# workload, vantry-bench's figures, RSS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before_build=$(realpath "$1") after_build=$(realpath "$2")
rounds=${3:-3} n=${4:-100000} listed=${5:-10000}
bench="$after_build/bench/vantry-bench"

# shellcheck source=bench-lib.sh
source "$root/bench/bench-lib.sh"
make_work_folder vantry-identity-cost
data="$work/data"
mkdir -p "$data"

declare -A pid url
for side in before after; do
    build=$before_build
    [ "$side" = after ] && build=$after_build
    mkdir -p "$work/$side"
    start_vantry "$build/vantry-host" "$work/$side" plain "$data"
    started+=("$vantry_pid")
    pid[$side]=$vantry_pid
    url[$side]=$(vantry_url "$vantry_nfs" "$vantry_mount")
    "$bench" --nfs "${url[$side]}" --repeat 1 files "/warm-$side" 100 >/dev/null  # the first calls' own allocations
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
measure() {  # ROUND SIDE LABEL vantry-bench-arguments...
    local round=$1 side=$2 label=$3; shift 3
    local before after line
    sleep 1
    before=$(rss_kib "${pid[$side]}")
    line=$("$bench" --nfs "${url[$side]}" --repeat 1 "$@" | tail -n 1)
    sleep 1
    after=$(rss_kib "${pid[$side]}")
    echo "round=$round side=$side $label $line rss_before_kib=$before rss_after_kib=$after"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
    order="before after"
    [ $((round % 2)) -eq 0 ] && order="after before"
    for side in $order; do
        "$bench" --local "$data" prepare "/list-$side-$round" "$listed" >/dev/null
        [ "$n" -gt 0 ] && measure "$round" "$side" files files "/files-$side-$round" "$n"
        measure "$round" "$side" list list "/list-$side-$round" 1
        rm -rf "${data:?}/list-$side-$round"
    done
    echo "load after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done
