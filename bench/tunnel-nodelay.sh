#!/usr/bin/env bash
# The tunnel lines vantry-host prints, with and without Nagle switched off,
# against the server with TLS off and no tunnel: libnfs (vantry-bench) runs
# small-file work (create, stat and remove N files: one small call after the
# other, where a segment held back for the peer's acknowledgement costs most)
# and a sequential read, through each path in turn, BENCH_REPEAT rounds.
#   bash bench/tunnel-nodelay.sh [BUILD_DIR]
# Sizes: BENCH_FILES (500), BENCH_MIB (64), BENCH_REPEAT (3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
host="$build/vantry-host" bench="$build/bench/vantry-bench"
nfiles=${BENCH_FILES:-500} mib=${BENCH_MIB:-64} repeat=${BENCH_REPEAT:-3}
# shellcheck source=bench-lib.sh
source "$root/bench/bench-lib.sh"
for tool in socat stunnel4 openssl ss; do command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }; done

make_work_folder vantry-tunnel-bench
tls="$work/tls"
mkdir -p "$work/data"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/data/big"

# The client's identity where the printed lines expect it: client.crt and
# client.key in the folder the host runs in (its client folder).
client_identity
cp "$tls/client.pem" "$work/client.crt"
cp "$tls/client.key" "$work/client.key"

start_vantry "$host" "$work" plain "$work/data"
plain_pid=$vantry_pid plain_nfs=$vantry_nfs plain_mount=$vantry_mount
started+=("$plain_pid")
start_vantry "$host" "$work" tls "$work/data" --allow "$client_fp" --client-dir "$work"
tls_log=$vantry_log
started+=("$vantry_pid")

# The two socat lines as printed (nodelay on both addresses), and as they
# were printed before (nodelay taken out).
mapfile -t printed < <(sed -n 's/^  \(socat .*\) &$/\1/p' "$tls_log")
[ "${#printed[@]}" = 2 ] || { echo "no tunnel lines:"; cat "$tls_log"; exit 1; }
local_nfs=$(sed -n 's/^socat TCP-LISTEN:\([0-9]*\),.*/\1/p' <<<"${printed[0]}")
local_mount=$(sed -n 's/^socat TCP-LISTEN:\([0-9]*\),.*/\1/p' <<<"${printed[1]}")
stunnel_conf=$(sed -n 's/^or, instead of the two socat: stunnel \(.*\)$/\1/p' "$tls_log")
sed '/TCP_NODELAY/d' "$work/$stunnel_conf" > "$work/nagle.stunnel.conf"

tunnel_pids=()
start_tunnel() {  # socat-nodelay | socat-nagle | stunnel-nodelay | stunnel-nagle
    local line
    case $1 in
        socat-nodelay | socat-nagle)
            for line in "${printed[@]}"; do
                [ "$1" = socat-nagle ] && line=${line//,nodelay/}
                (cd "$work" && exec $line) >>"$work/tunnel.log" 2>&1 &
                tunnel_pids+=($!)
            done ;;
        stunnel-nodelay) (cd "$work" && exec stunnel4 "$stunnel_conf") >>"$work/tunnel.log" 2>&1 & tunnel_pids+=($!) ;;
        stunnel-nagle) (cd "$work" && exec stunnel4 nagle.stunnel.conf) >>"$work/tunnel.log" 2>&1 & tunnel_pids+=($!) ;;
    esac
    started+=("${tunnel_pids[@]}")
    wait_for 30 listening "$local_nfs" && wait_for 30 listening "$local_mount"
}
stop_tunnel() {
    local pid
    for pid in "${tunnel_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    tunnel_pids=()
    wait_for 30 bash -c "! ss -Hltn 'sport = :$local_nfs' | grep -q . && ! ss -Hltn 'sport = :$local_mount' | grep -q ."
}

paths=(plain socat-nagle socat-nodelay stunnel-nagle stunnel-nodelay)
results="$work/results"
mkdir -p "$results"
for round in $(seq "$repeat"); do
    for path in "${paths[@]}"; do
        if [ "$path" = plain ]; then
            url=$(vantry_url "$plain_nfs" "$plain_mount")
        else
            start_tunnel "$path"
            url=$(vantry_url "$local_nfs" "$local_mount")
        fi
        "$bench" --nfs "$url" --repeat 1 files "/files-$round" "$nfiles" >>"$results/$path.files"
        "$bench" --nfs "$url" --repeat 1 read /big >>"$results/$path.read"
        [ "$path" = plain ] || stop_tunnel
    done
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" "$2" | median; }
echo "files n=$nfiles, read $mib MiB, medians of $repeat rounds (ratio to plain)"
printf '| %-16s | %10s | %10s | %10s | %10s |\n' path "create/s" "stat/s" "remove/s" "read MiB/s"
base_create=$(field create_per_s "$results/plain.files") base_read=$(field mib_per_s "$results/plain.read")
for path in "${paths[@]}"; do
    create=$(field create_per_s "$results/$path.files") stat=$(field stat_per_s "$results/$path.files")
    remove=$(field remove_per_s "$results/$path.files") read=$(field mib_per_s "$results/$path.read")
    printf '| %-16s | %10s | %10s | %10s | %10s |\n' "$path" \
        "$create ($(awk -v a="$create" -v b="$base_create" 'BEGIN {printf "%.2f", a / b}'))" "$stat" "$remove" \
        "$read ($(awk -v a="$read" -v b="$base_read" 'BEGIN {printf "%.2f", a / b}'))"
done
