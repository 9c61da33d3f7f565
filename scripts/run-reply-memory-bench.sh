#!/usr/bin/env bash
# What replies nobody reads cost the reference host and whether it gives the
# memory back: C connections each pipeline D READDIRPLUS calls of a folder of
# N entries (1 MiB pages asked) and never read a reply; the host's resident
# memory idle, at its peak while they hold, and after they closed, three
# rounds, with the record budget at VANTRY_RECORD_MEMORY_MB.
#
#   bash scripts/run-reply-memory-bench.sh            # 64 x 16 calls, budget 32 MB, N = 20000
#   bash scripts/run-reply-memory-bench.sh --quick    # 8 x 4 calls, N = 2000, to try the script
#
# REPLY_BENCH_CLIENTS, REPLY_BENCH_DEPTH, REPLY_BENCH_N and VANTRY_RECORD_MEMORY_MB change them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clients=${REPLY_BENCH_CLIENTS:-64} depth=${REPLY_BENCH_DEPTH:-16} n=${REPLY_BENCH_N:-20000}
if [ "${1:-}" = "--quick" ]; then
    clients=${REPLY_BENCH_CLIENTS:-8} depth=${REPLY_BENCH_DEPTH:-4} n=${REPLY_BENCH_N:-2000}
fi
export VANTRY_RECORD_MEMORY_MB=${VANTRY_RECORD_MEMORY_MB:-32}
export VANTRY_MAX_CONNECTIONS_PER_CLIENT=$((clients + 8)) VANTRY_MAX_CONNECTIONS=$((clients + 16))

cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" -j 4 vantry-reply-memory vantry-bench vantry-host vantryserver >/dev/null

# shellcheck source=../bench/bench-lib.sh
source "$root/bench/bench-lib.sh"
bench_workdir vantry-reply-memory-bench
data="$work/data"
mkdir -p "$data"
"$root/build/bench/vantry-bench" --local "$data" prepare /listed "$n" >/dev/null
start_vantry "$root/build/vantry-host" "$work" plain "$data"
server=$vantry_pid
echo "== $clients connections x $depth READDIRPLUS of $n entries, unread; budget ${VANTRY_RECORD_MEMORY_MB} MB"
"$root/build/bench/vantry-reply-memory" --nfs-port "$vantry_nfs" --mount-port "$vantry_mount" --export /data \
    --folder listed --server-pid "$server" --clients "$clients" --depth "$depth" --rounds 3 | sed 's/^/   /'
