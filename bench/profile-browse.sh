#!/usr/bin/env bash
# A first profile of the server's browse path:
#  1. system calls per GETATTR, per LOOKUP (in a folder of 10 and of N entries)
#     and per READDIRPLUS page, counted by strace -c on the whole server
#     process, as the difference between two runs that differ only in the
#     number of calls (start-up, mount and shut-down cancel out);
#  2. where the instructions go (valgrind's callgrind) while one client
#     stats every file of a folder of N and lists it.
# Usage: bench/profile-browse.sh [BUILD_DIR] [N]   (defaults: build, 1000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
n=${2:-1000}
bench="$build/bench/vantry-bench"
host="$build/vantry-host"
# shellcheck source=bench-lib.sh
source "$root/bench/bench-lib.sh"
bench_workdir vantry-profile
data="$work/data"
mkdir -p "$data"
"$bench" --local "$data" prepare /small 10 >/dev/null
"$bench" --local "$data" prepare /big "$n" >/dev/null
middle=$(printf "f%06d" $((n / 2)))

# The server process under the wrapper ends on SIGTERM to itself, so the
# wrapper writes its summary.
stop_server() {
    local target
    target=$(pgrep -P "$server" -x vantry-host || echo "$server")
    kill -TERM "$target" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
}

# Total system calls of one server run that serves one client's workload.
syscalls_of() {  # OUTFILE vantry-bench workload arguments...
    local out=$1; shift
    VANTRY_WRAP="strace -f -c -o $out" start_vantry "$host" "$work" plain "$data" >/dev/null
    server=$vantry_pid
    "$bench" --repeat 1 --nfs "$(vantry_url "$vantry_nfs" "$vantry_mount")" "$@" >/dev/null
    stop_server
}
calls_table() {  # FILE: syscall name and count, one per line
    awk 'NR > 2 && $NF != "total" && $NF != "------" && $NF !~ /^-+$/ {print $NF, $4}' "$1"
}

# The difference between the runs a.strace and b.strace, per call: the total,
# then each system call that makes up at least half a call's worth.
report() {  # LABEL CALLS
    awk -v label="$1" -v calls="$2" '
        FNR == NR {a[$1] = $2; next}
        {d = $2 - a[$1]; if (d > 0) {total += d; part[$1] = d}}
        END {
            printf "%s: %.1f system calls each\n", label, total / calls
            for (k in part) if (part[k] / calls >= 0.5) printf "    %-16s %6.1f\n", k, part[k] / calls
        }' <(calls_table "$work/a.strace") <(calls_table "$work/b.strace") | { read -r head; echo "$head"; sort -k2 -nr; }
}

per_call() {  # LABEL WORKLOAD ARGUMENT: 1 and 1001 calls
    syscalls_of "$work/a.strace" "$2" "$3" 1
    syscalls_of "$work/b.strace" "$2" "$3" 1001
    report "$1" 1000
}

echo "== system calls of the server (strace -c, difference of two runs)"
per_call "GETATTR" getattr /small/f000001
# A stat by path is LOOKUP folder, LOOKUP file, GETATTR.
per_call "stat by path in a folder of 10 (2 LOOKUP + GETATTR)" stat /small/f000001
per_call "stat by path in a folder of $n (2 LOOKUP + GETATTR)" stat "/big/$middle"

# Pages of one listing, from the console trace of the server.
VANTRY_WRAP="" start_vantry "$host" "$work" plain "$data" --trace >/dev/null
server=$vantry_pid
"$bench" --repeat 1 --nfs "$(vantry_url "$vantry_nfs" "$vantry_mount")" list /big 1 >/dev/null
stop_server
pages=$(grep -c "NFS READDIRPLUS" "$vantry_log" || true)
echo "one listing of $n entries: $pages READDIRPLUS pages"
syscalls_of "$work/a.strace" list /big 1
syscalls_of "$work/b.strace" list /big 2
report "READDIRPLUS page (folder of $n)" "$pages"
echo
echo "== callgrind: stat each of $n files, then list them (inclusive cost, top functions)"
VANTRY_WRAP="valgrind --tool=callgrind --callgrind-out-file=$work/callgrind.out" \
    start_vantry "$host" "$work" plain "$data" >/dev/null
server=$vantry_pid
"$bench" --repeat 1 --nfs "$(vantry_url "$vantry_nfs" "$vantry_mount")" browse /big "$n"
stop_server
# Function names without their file, each once (callgrind lists inlined and
# out-of-line copies apart), arguments shortened.
top_functions() {  # callgrind_annotate options...
    callgrind_annotate "$@" "$work/callgrind.out" 2>/dev/null | grep -E '^ *[0-9,]+ \(' | sed -n '2,$p' |
        sed -E 's/ \[[^]]*\]$//; s/\( *([0-9.]+%)\) +[^:]*:/\1 /; s/\(([^()]|\([^()]*\))*\)/()/g' |
        awk '!seen[$3]++' | head -"${TOP:-80}"
}
echo "-- inclusive, the server's own functions"
top_functions --inclusive=yes | grep "vantry::" | head -25 || true
echo "-- self cost"
TOP=15 top_functions || true
