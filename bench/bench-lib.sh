# Shell helpers of the benchmark scripts (sourced): free loopback ports,
# polling, and starting the reference host program on a folder.

listening() { ss -Hltn "sport = :$1" | grep -q .; }

install_missing() {  # PACKAGE...: installs those not installed yet
    local need=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
    done
    if [ ${#need[@]} -gt 0 ]; then
        echo "installing: ${need[*]}"
        DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
            --no-install-recommends "${need[@]}"
    fi
}

# make_work_folder NAME: the scratch folder $work; the processes put in
# $started are stopped and the folder removed at exit.
make_work_folder() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    started=()
    trap stop_started EXIT
    trap 'exit 130' INT TERM
}
stop_started() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}

free_port() {  # a loopback port nothing listens on, below the ranges the library picks from
    local port
    while :; do
        port=$(( 20000 + RANDOM % 25000 ))
        listening "$port" || { echo "$port"; return; }
    done
}

wait_for() {  # SECONDS COMMAND...: polls until the command succeeds
    local tries=$(( $1 * 10 )); shift
    while [ "$tries" -gt 0 ]; do
        "$@" && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

vantry_settled() { grep -q "share data = .*: [0-9]" "$2" || ! kill -0 "$1" 2>/dev/null; }

# start_vantry HOST WORKDIR MODE DATA [host arguments...]
# Starts HOST (vantry-host) sharing DATA as "data", with TLS off (MODE plain:
# the marker file in its own application-data folder) or as built (MODE tls).
# $VANTRY_WRAP, when set, is a command put in front (strace, valgrind).
# Sets vantry_pid (the started process), vantry_log, vantry_nfs, vantry_mount.
start_vantry() {
    local host work=$2 mode=$3 data
    host=$(realpath "$1") data=$(realpath "$4")  # the host runs in the work folder
    shift 4
    local appdata="$work/appdata-$mode" attempt portmap
    vantry_log="$work/vantry-$mode.log"
    mkdir -p "$appdata/Lumaro/cert"
    [ "$mode" = plain ] && : > "$appdata/Lumaro/cert/ssl_disable"
    for attempt in 1 2 3; do
        portmap=$(free_port)
        # In the work folder: the host writes its client examples (certificate,
        # tunnel configuration) into the folder it runs in.
        # shellcheck disable=SC2086
        (cd "$work" && APPDATA="$appdata" exec ${VANTRY_WRAP:-} "$host" --address 127.0.0.1 --portmap-port "$portmap" \
            --staging "$work/staging-$mode" --share "data=$data" "$@" </dev/null >"$vantry_log" 2>&1) &
        vantry_pid=$!
        # Until it says how the share went, or ends (a port taken under it).
        wait_for 120 vantry_settled "$vantry_pid" "$vantry_log" || true
        grep -q "share data = .*: 0 " "$vantry_log" && break
        kill "$vantry_pid" 2>/dev/null || true
        wait "$vantry_pid" 2>/dev/null || true
        vantry_pid=""
    done
    if [ -z "$vantry_pid" ]; then
        echo "Vantry ($mode) did not start:"; cat "$vantry_log"; return 1
    fi
    # The ports as the host printed them, else from the server's listening sockets
    # (with TLS its PORTMAP cannot be asked in plain text).
    vantry_nfs=$(sed -n 's/.*NFS port \([0-9]*\), MOUNT port \([0-9]*\).*/\1/p' "$vantry_log")
    vantry_mount=$(sed -n 's/.*NFS port \([0-9]*\), MOUNT port \([0-9]*\).*/\2/p' "$vantry_log")
    if [ -z "$vantry_nfs" ] || [ "$vantry_nfs" = 0 ] || [ -z "$vantry_mount" ] || [ "$vantry_mount" = 0 ]; then
        local ports
        ports=$(ss -Hltnp | awk -v pid="pid=$vantry_pid," 'index($0, pid) {n = split($4, a, ":"); print a[n]}')
        vantry_nfs=$(awk '$1 >= 52049' <<<"$ports" | sort -n | head -1)
        vantry_mount=$(awk '$1 >= 51058 && $1 < 52049' <<<"$ports" | sort -n | head -1)
    fi
    [ -n "$vantry_nfs" ] && [ -n "$vantry_mount" ]
}

vantry_url() { echo "nfs://127.0.0.1/data?version=3&nfsport=$1&mountport=$2"; }

# A work folder in $work, removed at exit after the server in $server (a
# process the script started) is stopped.
server=""
bench_workdir() {  # NAME
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap bench_cleanup EXIT
}
bench_cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}

# TLS client identity and the server's pin, in the folder $tls.
normal_fp() { tr -d ':' | tr 'A-F' 'a-f'; }
client_identity() {  # makes the client key and certificate once; sets client_fp
    if [ ! -f "$tls/client.pem" ]; then
        mkdir -p "$tls"
        openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/client.key" -out "$tls/client.pem" -days 2 \
            -subj "/CN=vantry-bench" 2>/dev/null
    fi
    client_fp=$(openssl x509 -in "$tls/client.pem" -noout -fingerprint -sha256 | cut -d= -f2)
}
# The running server's fingerprint as it printed it (the log shows the allowed
# client's first), checked against the certificate it presents (saved to
# $tls/server.pem); empty if they differ.
server_fingerprint() {  # LOG PORT
    local printed presented
    printed=$(sed -n 's/^local fingerprint: *//p' "$1" | head -1 | normal_fp || true)
    timeout 20 openssl s_client -connect "127.0.0.1:$2" -tls1_2 -cert "$tls/client.pem" -key "$tls/client.key" \
        </dev/null 2>/dev/null | openssl x509 > "$tls/server.pem" 2>/dev/null || true
    presented=$(openssl x509 -in "$tls/server.pem" -noout -fingerprint -sha256 2>/dev/null | cut -d= -f2 | normal_fp || true)
    [ -n "$printed" ] && [ "$printed" = "$presented" ] && echo "$printed"
}

# start_peer WORKDIR DATA: nfs-ganesha as shipped (as root), NFSv3 over TCP
# only, on free loopback ports, a VFS export of DATA, with rpcbind started if
# none runs. Sets peer_pid (the daemon), peer_nfs, peer_mount and
# peer_started (what to stop at the end); returns 1 if it did not start.
start_peer() {
    local g=$1/ganesha data=$2 as_root="" nlm rquota
    [ "$(id -u)" -ne 0 ] && as_root="sudo"
    peer_started=()
    if ! pgrep -x rpcbind >/dev/null; then
        $as_root rpcbind -f -w &
        peer_started+=("$!")
        wait_for 10 pgrep -x rpcbind >/dev/null || true
        sleep 0.5
    fi
    mkdir -p "$g"
    peer_nfs=$(free_port); peer_mount=$(free_port); nlm=$(free_port); rquota=$(free_port)
    cat > "$g/ganesha.conf" <<CONF
NFS_CORE_PARAM {
    Bind_addr = 127.0.0.1;
    NFS_Port = $peer_nfs;
    MNT_Port = $peer_mount;
    NLM_Port = $nlm;
    Rquota_Port = $rquota;
    Protocols = 3;
    Enable_NLM = false;
    Enable_RQUOTA = false;
    Enable_UDP = false;
}
EXPORT {
    Export_Id = 1;
    Path = $data;
    Pseudo = /data;
    Access_Type = RW;
    Squash = No_Root_Squash;
    SecType = sys;
    Protocols = 3;
    Transports = TCP;
    FSAL { Name = VFS; }
}
LOG { Default_Log_Level = WARN; }
CONF
    $as_root ganesha.nfsd -F -f "$g/ganesha.conf" -L "$g/ganesha.log" -p "$g/ganesha.pid" &
    local launched=$!
    peer_started+=("$launched")
    if ! wait_for 60 listening "$peer_mount"; then
        echo "nfs-ganesha did not start:"; tail -5 "$g/ganesha.log" || true
        return 1
    fi
    peer_pid=$(cat "$g/ganesha.pid" 2>/dev/null || echo "$launched")
}
