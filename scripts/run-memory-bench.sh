#!/usr/bin/env bash
# What the file handle table costs and gives back: first in the process
# (vantry-table-bench: bytes per stored name, memory after removals, paired
# create and remove, a listing), then through a served folder, where the
# reference host's resident memory is read before and after each workload:
# N files created, stated and removed; 4 x N names created and removed one
# after another; one listing of a folder of N entries.
#
#   bash scripts/run-memory-bench.sh           # N = 100000
#   bash scripts/run-memory-bench.sh --quick   # N = 2000, to try the script itself
#
# N can be set with MEMORY_BENCH_N.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${MEMORY_BENCH_N:-100000}
[ "${1:-}" = "--quick" ] && n=${MEMORY_BENCH_N:-2000}

cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" -j 8 vantry-table-bench vantry-bench vantry-host vantryserver >/dev/null
bench="$root/build/bench/vantry-bench"
host="$root/build/vantry-host"

echo "== in the process (vantry-table-bench $n)"
"$root/build/bench/vantry-table-bench" "$n" | sed 's/^/   /'

# shellcheck source=../bench/bench-lib.sh
source "$root/bench/bench-lib.sh"
bench_workdir vantry-memory-bench
data="$work/data"
mkdir -p "$data"
"$bench" --local "$data" prepare /listed "$n" >/dev/null

start_vantry "$host" "$work" plain "$data"
server=$vantry_pid
url=$(vantry_url "$vantry_nfs" "$vantry_mount")
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }

# One workload through the server, with the resident memory before and after it.
measure() {  # LABEL vantry-bench-arguments...
    local label=$1; shift
    local before after line
    sleep 1
    before=$(rss_kib)
    line=$("$bench" --nfs "$url" --repeat 1 "$@" | tail -n 1)
    sleep 1
    after=$(rss_kib)
    printf '   %-34s rss_before_kib=%s rss_after_kib=%s growth_kib=%+d   (%s)\n' \
        "$label" "$before" "$after" $((after - before)) "$line"
}

echo "== through the server (plain, resident memory of vantry-host)"
"$bench" --nfs "$url" --repeat 1 files /warm 100 >/dev/null   # the first calls' own allocations
measure "create, stat, remove $n files" files /files "$n"
measure "the same again" files /files "$n"
measure "create+remove $((4 * n)) names in pairs" churn /churn "$((4 * n))"
measure "one listing of $n entries" list /listed 1
measure "the same listing again" list /listed 1
