#!/usr/bin/env bash
# Runs every benchmark workload side by side against the local file system
# (the physical limit), Vantry with TLS off, Vantry with TLS on (through a TLS
# client tunnel with a pinned certificate) and nfs-ganesha as a peer NFSv3
# server, all on loopback and on one folder, and prints one table with the
# ratios. Each figure is the median of BENCH_REPEAT runs. Beside them, the
# server's own TLS cost: READ and WRITE through the benchmark's in-process
# RPC client, plain against TLS (pinned), alternating, with no tunnel.
#
#   bash scripts/run-bench.sh           # the full run (about 4 minutes here)
#   bash scripts/run-bench.sh --quick   # small sizes, to try the script itself
#
# Sizes can be set with BENCH_SIZES ("1000 5000 20000"), BENCH_MIB (512),
# BENCH_FILES (5000) and BENCH_REPEAT (3); BENCH_WORKLOADS ("browse read
# write files") and BENCH_TARGETS ("local vantry vantry-tls vantry-rpc peer") choose a
# part of the run (a target left out reads n/a), BENCH_TUNNEL (stunnel or
# haproxy) the TLS client tunnel. The table is also written to
# build/bench-table.md. Needs root for rpcbind and nfs-ganesha (the peer is
# skipped otherwise).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--quick" ]; then
    : "${BENCH_SIZES:=100 500}" "${BENCH_MIB:=16}" "${BENCH_FILES:=200}"
fi
sizes=${BENCH_SIZES:-1000 5000 20000}
mib=${BENCH_MIB:-512}
nfiles=${BENCH_FILES:-5000}
repeat=${BENCH_REPEAT:-3}
workloads=" ${BENCH_WORKLOADS:-browse read write files} "
targets=" ${BENCH_TARGETS:-local vantry vantry-tls vantry-rpc peer} "
runs() { [[ "$workloads" == *" $1 "* ]]; }     # WORKLOAD: whether it is in this run
targeted() { [[ "$targets" == *" $1 "* ]]; }   # TARGET: whether it is in this run

as_root=""
[ "$(id -u)" -ne 0 ] && as_root="sudo"

# --- what the run needs -----------------------------------------------------
"$root/scripts/install-deps.sh"
tunnel=${BENCH_TUNNEL:-stunnel}
tunnel_package=stunnel4
[ "$tunnel" = haproxy ] && tunnel_package=haproxy
# shellcheck source=../bench/bench-lib.sh
source "$root/bench/bench-lib.sh"
install_missing nfs-ganesha nfs-ganesha-vfs rpcbind "$tunnel_package" openssl iproute2 libnfs-dev
"$root/scripts/build.sh" "$root/build"
bench="$root/build/bench/vantry-bench"
rpc_bench="$root/build/bench/vantry-rpc-bench"
host="$root/build/vantry-host"

# --- processes, all stopped at exit -----------------------------------------
make_work_folder vantry-bench

stop() {  # PID: stops one process this script started
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}


rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# Samples a server's resident memory while a client works; the largest is kept.
sample_rss() {  # PID FILE
    local max=0 now
    while kill -0 "$1" 2>/dev/null; do
        now=$(rss_kib "$1")
        if [ "${now:-0}" -gt "$max" ]; then max=$now; echo "$max" > "$2"; fi
        sleep 0.2
    done
}

# --- the folder every target serves ----------------------------------------
data="$work/data"
mkdir -p "$data"
echo "preparing $data: folders of ${sizes// /, } files, a ${mib} MiB file"
if runs browse; then for n in $sizes; do "$bench" --local "$data" prepare "/browse$n" "$n" >/dev/null; done; fi
dd if=/dev/urandom of="$data/big.bin" bs=1M count="$mib" status=none
cat "$data/big.bin" > /dev/null   # the read workload runs on a warm cache

results="$work/results"
mkdir -p "$results"

# Every workload against one target; each line of figures goes to results/NAME.
run_workloads() {  # NAME vantry-bench-target-arguments...
    local name=$1; shift
    local out="$results/$name"
    local n
    echo "== $name"
    : > "$out"
    if runs browse; then for n in $sizes; do one "$out" "$@" browse "/browse$n" "$n"; done; fi
    if runs read; then one "$out" "$@" read /big.bin; fi
    if runs write; then one "$out" "$@" write "/write-$name.bin" "$mib"; fi
    if runs files; then one "$out" "$@" files "/files-$name" "$nfiles"; fi
}

one() {  # OUT vantry-bench-arguments...: a failed workload is recorded and the run goes on
    local out=$1; shift
    local line
    line=$(timeout 1200 "$bench" --repeat "$repeat" "$@" 2>&1 | tail -n 1) || true
    [ -n "$line" ] || line="$* failed (no output)"
    echo "   $line"
    echo "$line" >> "$out"
}

# A server run: memory idle, then the workloads with the sampler running.
run_server() {  # NAME PID vantry-bench-target-arguments...
    local name=$1 pid=$2; shift 2
    sleep 1
    rss_kib "$pid" > "$results/$name.rss-idle"
    echo 0 > "$results/$name.rss-client"
    sample_rss "$pid" "$results/$name.rss-client" &
    local sampler=$!
    started+=("$sampler")
    run_workloads "$name" "$@"
    stop "$sampler"
}

# --- local file system ------------------------------------------------------
if targeted local; then run_workloads local --local "$data"; else echo "local n/a (not in this run)" > "$results/local"; fi

# --- Vantry -----------------------------------------------------------------
launch_vantry() {  # MODE [host arguments...]: the server on the data folder, stopped at exit
    local mode=$1; shift
    start_vantry "$host" "$work" "$mode" "$data" "$@" || return 1
    started+=("$vantry_pid")
}

if ! targeted vantry; then
    echo "vantry n/a (not in this run)" > "$results/vantry"
elif launch_vantry plain; then
    run_server vantry "$vantry_pid" --nfs "$(vantry_url "$vantry_nfs" "$vantry_mount")"
    stop "$vantry_pid"
else
    echo "vantry n/a (did not start)" > "$results/vantry"
fi

# With TLS: a client tunnel per port, holding a client certificate the server
# allows and trusting only the server certificate whose fingerprint the
# library printed (its own self-signed certificate is the only authority the
# tunnel accepts). BENCH_TUNNEL chooses the tunnel: stunnel (the default) or
# haproxy with 64 KiB buffers (faster for READ, slower for WRITE here; see
# docs/PERFORMANCE.md).
tls_reason=""
if ! targeted vantry-tls; then
    tls_reason="not in this run"
elif ! "$host" --help 2>/dev/null | grep -q -- "--allow"; then
    tls_reason="TLS not built"
elif [ "$tunnel" = stunnel ] && ! command -v stunnel4 >/dev/null; then
    tls_reason="stunnel4 missing"
elif [ "$tunnel" = haproxy ] && ! command -v haproxy >/dev/null; then
    tls_reason="haproxy missing"
elif [ "$tunnel" != stunnel ] && [ "$tunnel" != haproxy ]; then
    tls_reason="unknown tunnel $tunnel"
fi
tls="$work/tls"
tunnel_service() {  # NAME LOCAL-PORT SERVER-PORT: one client service of the tunnel
    if [ "$tunnel" = stunnel ]; then
        printf '[%s]\nclient = yes\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\nsslVersion = TLSv1.2\n' "$1" "$2" "$3"
        printf 'cert = %s\nkey = %s\nCAfile = %s\nverifyPeer = yes\n' "$tls/client.pem" "$tls/client.key" "$tls/server.pem"
    else
        printf 'listen %s\n    bind 127.0.0.1:%s\n' "$1" "$2"
        printf '    server vantry 127.0.0.1:%s ssl crt %s ca-file %s verify required ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.2\n' \
            "$3" "$tls/client-with-key.pem" "$tls/server.pem"
    fi
}
tunnel_header() {
    if [ "$tunnel" = stunnel ]; then
        printf 'foreground = yes\npid =\n'
    else
        # A buffer holds a whole 64 KiB reply: one send to the client per
        # reply instead of one per 16 KiB TLS record.
        printf 'global\n    tune.bufsize 65536\ndefaults\n    mode tcp\n    timeout connect 10s\n'
        printf '    timeout client 20m\n    timeout server 20m\n'
    fi
}
if [ -z "$tls_reason" ]; then
    client_identity
    if launch_vantry tls --allow "$client_fp"; then
        if [ -z "$(server_fingerprint "$vantry_log" "$vantry_nfs")" ]; then
            tls_reason="the server's certificate does not match the fingerprint it printed"
        else
            tunnel_nfs=$(free_port)
            tunnel_mount=$(free_port)
            cat "$tls/client.pem" "$tls/client.key" > "$tls/client-with-key.pem"
            {
                tunnel_header
                tunnel_service nfs "$tunnel_nfs" "$vantry_nfs"
                tunnel_service mount "$tunnel_mount" "$vantry_mount"
            } > "$tls/tunnel.conf"
            if [ "$tunnel" = stunnel ]; then
                stunnel4 "$tls/tunnel.conf" >"$tls/tunnel.log" 2>&1 &
            else
                haproxy -db -f "$tls/tunnel.conf" >"$tls/tunnel.log" 2>&1 &
            fi
            tunnel_pid=$!
            started+=("$tunnel_pid")
            # Both services must listen; on a busy machine the tunnel may take a while.
            if wait_for 30 listening "$tunnel_nfs" && wait_for 30 listening "$tunnel_mount"; then
                run_server vantry-tls "$vantry_pid" --nfs "$(vantry_url "$tunnel_nfs" "$tunnel_mount")"
            else
                tls_reason="the tunnel did not start: $(tail -n 3 "$tls/tunnel.log" | tr '\n' ' ')"
            fi
            stop "$tunnel_pid"
        fi
        stop "$vantry_pid"
    else
        tls_reason="Vantry with TLS did not start"
    fi
fi
[ -n "$tls_reason" ] && echo "vantry-tls n/a ($tls_reason)" > "$results/vantry-tls"

# --- the server's own TLS cost: the in-process RPC client --------------------
# A plain and a TLS server side by side on the data folder; the client runs
# against them in turn (plain, TLS, plain, ...), so load that changes during
# the run falls on both. Medians of BENCH_REPEAT rounds.
rpc_reason=""
if ! targeted vantry-rpc; then
    rpc_reason="not in this run"
elif [ ! -x "$rpc_bench" ]; then
    rpc_reason="vantry-rpc-bench not built"
elif ! "$host" --help 2>/dev/null | grep -q -- "--allow"; then
    rpc_reason="TLS not built"
fi
if [ -z "$rpc_reason" ]; then
    client_identity
    if launch_vantry plain; then
        plain_ports=(--nfs-port "$vantry_nfs" --mount-port "$vantry_mount")
        plain_pid=$vantry_pid
        if launch_vantry tls --allow "$client_fp"; then
            tls_ports=(--nfs-port "$vantry_nfs" --mount-port "$vantry_mount")
            pinned=$(server_fingerprint "$vantry_log" "$vantry_nfs")
            if [ -n "$pinned" ]; then
                echo "== vantry-rpc (in-process client, plain and TLS alternating)"
                : > "$results/vantry-rpc.rounds"
                for round in $(seq "$repeat"); do
                    for transport in plain tls; do
                        if [ "$transport" = plain ]; then args=("${plain_ports[@]}")
                        else args=("${tls_ports[@]}" --tls "$tls/client.pem" "$tls/client.key" "$pinned"); fi
                        out=$(timeout 1200 "$rpc_bench" "${args[@]}" --export /data --repeat 1 "rpc-$transport.bin" "$mib" 2>&1) \
                            || { rpc_reason="round $round ($transport) failed: $(tail -n 1 <<<"$out")"; break 2; }
                        echo "   $(tr '\n' ' ' <<<"$out")"
                        echo "$out" >> "$results/vantry-rpc.rounds"
                    done
                done
            else
                rpc_reason="the server's certificate does not match the fingerprint it printed"
            fi
            stop "$vantry_pid"
        else
            rpc_reason="Vantry with TLS did not start"
        fi
        stop "$plain_pid"
    else
        rpc_reason="Vantry did not start"
    fi
fi
# One line per transport and workload, the median of the rounds, in the form figure() reads.
if [ -z "$rpc_reason" ]; then
    for transport in plain tls; do
        for w in write read; do
            awk -v p="$w transport=$transport " 'index($0, p) == 1 {sub(/.*mib_per_s=/, ""); print $1}' \
                "$results/vantry-rpc.rounds" | sort -g | awk -v w="$w" '{v[NR] = $1}
                END {if (NR) printf "%s mib_per_s=%.1f\n", w, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
        done > "$results/vantry-rpc-$transport"
    done
else
    for transport in plain tls; do echo "vantry-rpc n/a ($rpc_reason)" > "$results/vantry-rpc-$transport"; done
fi

# --- nfs-ganesha, the peer --------------------------------------------------
peer_reason=""
targeted peer || peer_reason="not in this run"
if [ -z "$peer_reason" ] && [ -n "$as_root" ] && ! sudo -n true 2>/dev/null; then peer_reason="needs root"; fi
if [ -z "$peer_reason" ] && ! command -v ganesha.nfsd >/dev/null; then peer_reason="nfs-ganesha missing"; fi
if [ -z "$peer_reason" ]; then
    started_peer=0
    start_peer "$work" "$data" || started_peer=$?
    started+=("${peer_started[@]}")
    if [ "$started_peer" = 0 ]; then
        run_server peer "$peer_pid" --nfs "nfs://127.0.0.1$data?version=3&nfsport=$peer_nfs&mountport=$peer_mount"
    else
        peer_reason="nfs-ganesha did not start (see its log)"
    fi
    stop "${peer_started[-1]}"  # the daemon; rpcbind, if started here, at exit
fi
[ -n "$peer_reason" ] && echo "peer n/a ($peer_reason)" > "$results/peer"

# --- the table --------------------------------------------------------------
figure() {  # TARGET LINE-PREFIX KEY: the value, or n/a
    local v
    v=$(awk -v p="$2" -v k="$3" 'index($0, p) == 1 {for (i = 1; i <= NF; i++) {split($i, kv, "="); if (kv[1] == k) print kv[2]}}' \
        "$results/$1" 2>/dev/null | head -1)
    echo "${v:-n/a}"
}
ratio() {  # A B [inverse]: A/B as a speed ratio (B/A when smaller is faster)
    awk -v a="$1" -v b="$2" -v inv="${3:-}" 'BEGIN {
        if (a == "n/a" || b == "n/a" || a + 0 == 0 || b + 0 == 0) { print "-"; exit }
        printf "%.2f", inv ? b / a : a / b }'
}
mib_of() { [ -f "$results/$1.$2" ] && awk '{printf "%.1f", $1 / 1024}' "$results/$1.$2" || echo n/a; }

table="$root/build/bench-table.md"
{
    echo "| workload | figure | local | Vantry | Vantry TLS | peer | Vantry/peer | Vantry/local | TLS/plain |"
    echo "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    row() {  # WORKLOAD FIGURE-NAME PREFIX KEY [inverse]
        local l v t p
        l=$(figure local "$3" "$4"); v=$(figure vantry "$3" "$4")
        t=$(figure vantry-tls "$3" "$4"); p=$(figure peer "$3" "$4")
        echo "| $1 | $2 | $l | $v | $t | $p | $(ratio "$v" "$p" "${5:-}") | $(ratio "$v" "$l" "${5:-}") | $(ratio "$t" "$v" "${5:-}") |"
    }
    rpc_row() {  # WORKLOAD FIGURE-NAME PREFIX: the in-process client, plain in the Vantry column, TLS beside it
        local v t
        v=$(figure vantry-rpc-plain "$3" mib_per_s); t=$(figure vantry-rpc-tls "$3" mib_per_s)
        echo "| $1 | $2 | - | $v | $t | - | - | - | $(ratio "$t" "$v") |"
    }
    if runs browse; then
        for n in $sizes; do
            row "browse $n" "stat/s" "browse n=$n " stat_per_s
            row "browse $n" "list ms" "browse n=$n " list_ms inverse
            row "browse $n" "listed entries/s" "browse n=$n " list_entries_per_s
        done
    fi
    if runs read; then row "read ${mib} MiB" "MiB/s" "read " mib_per_s; fi
    if runs write; then row "write ${mib} MiB + commit" "MiB/s" "write " mib_per_s; fi
    if targeted vantry-rpc; then
        rpc_row "read ${mib} MiB, Vantry TLS (in-process client)" "MiB/s" "read "
        rpc_row "write ${mib} MiB + commit, Vantry TLS (in-process client)" "MiB/s" "write "
    fi
    if runs files; then
        row "files $nfiles" "create/s" "files " create_per_s
        row "files $nfiles" "stat/s" "files " stat_per_s
        row "files $nfiles" "remove/s" "files " remove_per_s
    fi
    echo "| memory | resident MiB, idle | - | $(mib_of vantry rss-idle) | $(mib_of vantry-tls rss-idle) | $(mib_of peer rss-idle) | | | |"
    echo "| memory | resident MiB, one client (peak) | - | $(mib_of vantry rss-client) | $(mib_of vantry-tls rss-client) | $(mib_of peer rss-client) | | | |"
} > "$table"
echo
echo "Speed ratios: above 1 Vantry is faster (for list ms the ratio is inverted), TLS/plain is Vantry TLS (through $tunnel) over Vantry,"
echo "and for the in-process client rows its TLS over its plain figure (alternating rounds); medians of $repeat."
for t in vantry vantry-tls vantry-rpc-plain peer; do grep -h "n/a\|failed" "$results/$t" 2>/dev/null | sed "s/^/$t: /" || true; done
echo
cat "$table"
