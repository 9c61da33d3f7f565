#!/usr/bin/env bash
# The cost of recording names in the identity store, through NFS: builds of
# vantry-host (say before and after, each loading the library of its own
# tree) up at once on one folder, TLS off, driven by vantry-bench (libnfs,
# one call in flight) in alternating rounds, the first of them turning each
# round. Per round and server: the files workload (create, stat and remove
# N files in a new folder) and the first listing of a folder of L entries
# made for it just before (every name new to the server), with the server's
# resident memory (VmRSS) one second before and after each.
#
#   bash bench/identity-cost.sh BUILD BUILD... [-- ROUNDS [N [L]]]   # defaults 3, 100000, 10000
#
# The servers are named 1, 2, ... in the order of their builds; the client
# is the last build's vantry-bench (VANTRY_BENCH_CLIENT to choose another).
# N 0 leaves the files workload out. Each result line: round, server,
# workload, vantry-bench's figures, RSS.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
builds=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do builds+=("$(realpath "$1")"); shift; done
[ "${1:-}" = -- ] && shift
rounds=${1:-3} n=${2:-100000} listed=${3:-10000}
last=${builds[${#builds[@]} - 1]}
bench=${VANTRY_BENCH_CLIENT:-$last/bench/vantry-bench}

# shellcheck source=bench-lib.sh
source "$root/bench/bench-lib.sh"
make_work_folder vantry-identity-cost
data="$work/data"
mkdir -p "$data"

declare -A pid url
sides=()
for i in "${!builds[@]}"; do
    side=$((i + 1))
    sides+=("$side")
    echo "server $side: ${builds[$i]}"
    mkdir -p "$work/$side"
    start_vantry "${builds[$i]}/vantry-host" "$work/$side" plain "$data"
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
    # The first server of the last round goes last in this one.
    shift_by=$(((round - 1) % ${#sides[@]}))
    order=("${sides[@]:shift_by}" "${sides[@]:0:shift_by}")
    for side in "${order[@]}"; do
        "$bench" --local "$data" prepare "/list-$side-$round" "$listed" >/dev/null
        [ "$n" -gt 0 ] && measure "$round" "$side" files files "/files-$side-$round" "$n"
        measure "$round" "$side" list list "/list-$side-$round" 1
        rm -rf "${data:?}/list-$side-$round"
    done
    echo "load after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done
