#!/usr/bin/env bash
# Runs Linux's own NFS version 3 client against the built library: a small
# virtual machine (Debian's kernel, an initramfs made here) mounts the shares
# of vantry-host, once in plain text and once through the pinned TLS tunnels,
# and runs the checks of tests/kernel-client/checks.sh. The guest and the
# hosts live in a network namespace made (and removed) here, so the guest
# reaches nothing but them. While the guest runs, this side restarts the
# plain host when the guest asks (a kill -9, a quit, an unshare and share).
# One line a check, then "N passed, N failed";
# the status is non-zero on any failure. Where it cannot run (no root for the
# namespace, no qemu, no kernel) it says so in one line and exits 0.
# A second guest then mounts the TLS host with RPC-with-TLS, no tunnel
# (tests/kernel-client/tls-guest.sh); where it cannot run it alone is
# skipped, in one line.
#
#   scripts/run-kernel-client-tests.sh [BUILD_DIR]   (default build/)
#
# VANTRY_KERNEL_CLIENT_CHECKS="mount changing_listing umount" runs only the
# guest's checks named (a quicker run while working on one);
# VANTRY_KERNEL_CLIENT_ACCEL=kvm|tcg forces the accelerator; the kernel, the
# initramfs and the KVM verdict are cached in
# ${XDG_CACHE_HOME:-~/.cache}/vantry-kernel-client, and so are the second
# guest's kernel, initramfs and Debian 13 root.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
suite="$root/tests/kernel-client"
# shellcheck source=tests/kernel-client/tls-guest.sh
. "$suite/tls-guest.sh"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/vantry-kernel-client"
watchdog_seconds=${VANTRY_KERNEL_CLIENT_LIMIT:-1200}  # the whole guest run
host_net=10.213.0
server_address=$host_net.1
guest_address=$host_net.2
# The folders of /usr/include the tree checks copy (about 2,200 files, 25 MiB).
tree_dirs="linux asm-generic x86_64-linux-gnu c++ openssl sound rdma netinet"

say() { echo "kernel-client: $*"; }
skip() {
    echo "SKIP kernel-client suite: $*"
    exit 0
}

# --- What the suite needs on the machine -----------------------------------
# Binaries the guest runs from the machine's /usr, and qemu and busybox here.
suite_packages=(qemu-system-x86_64:qemu-system-x86 busybox:busybox-static mount.nfs:nfs-common
    git:git sqlite3:sqlite3 rsync:rsync tar:tar python3:python3 socat:socat openssl:openssl)

# The packages of PROGRAM:PACKAGE pairs whose program is missing.
needed_packages() {
    local need=() pair
    for pair in "$@"; do
        [ -x "/usr/bin/${pair%%:*}" ] || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair#*:}")
    done
    echo "${need[@]}"
}

# Installs the packages of the PROGRAM:PACKAGE pairs whose program is
# missing; returns 1 with install_failure set when it cannot.
install_packages() {
    local need
    need=$(needed_packages "$@")
    [ -z "$need" ] && return 0
    command -v apt-get >/dev/null || { install_failure="missing $need and no apt-get to install it"; return 1; }
    say "installing $need"
    # shellcheck disable=SC2086
    apt-get install -y -o DPkg::Lock::Timeout=600 $need >/dev/null 2>&1 ||
        { install_failure="missing $need and apt-get could not install it"; return 1; }
    need=$(needed_packages "$@")
    [ -z "$need" ] || { install_failure="still missing $need after apt-get"; return 1; }
}

ensure_packages() { install_packages "${suite_packages[@]}" || skip "$install_failure"; }

# Debian's stock kernel, unpacked (never installed) into the cache and kept
# for the next run; a run without the package lists uses what is cached.
# Unless DIR is marked done: downloads PACKAGE with the apt command given
# (APT... download PACKAGE) and unpacks it into DIR, marked done at the end;
# returns 1 with unpack_failure set when it cannot.
unpack_package() {  # DIR PACKAGE APT...
    local dir=$1 package=$2 download
    shift 2
    [ -f "$dir/done" ] && return 0
    say "fetching $package"
    download=$(mktemp -d)
    # (apt's own user cannot write into a folder of root's: no matter)
    if ! (cd "$download" && "$@" download "$package" >/dev/null 2>&1); then
        rm -rf "$download"
        unpack_failure="the kernel package $package could not be downloaded"
        return 1
    fi
    rm -rf "$dir" && mkdir -p "$dir"
    if ! dpkg -x "$download"/*.deb "$dir"; then
        rm -rf "$download"
        unpack_failure="the kernel package $package could not be unpacked"
        return 1
    fi
    rm -rf "$download"
    touch "$dir/done"
}

kernel_dir=""
kernel_version=""
ensure_kernel() {
    local package=""
    if command -v apt-cache >/dev/null; then
        package=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
    fi
    if [ -n "$package" ]; then
        kernel_version=${package#linux-image-}
        kernel_dir="$cache/kernel-$kernel_version"
        unpack_package "$kernel_dir" "$package" apt-get || skip "$unpack_failure"
    else
        kernel_dir=$(ls -d "$cache"/kernel-* 2>/dev/null | tail -n1)
        [ -n "$kernel_dir" ] && [ -f "$kernel_dir/done" ] || skip "no Debian kernel package (linux-image-amd64) and none cached"
        kernel_version=${kernel_dir##*/kernel-}
    fi
    [ -f "$kernel_dir/boot/vmlinuz-$kernel_version" ] || skip "the kernel package holds no vmlinuz-$kernel_version"
}

# --- The initramfs -----------------------------------------------------------
# The modules for the network card, 9p and NFS version 3, each after the
# modules it depends on (read from the module's own "depends=" field, which is
# what depmod writes into modules.dep).
# A module file as modules.order names it, or xz-compressed beside it (as
# newer kernels ship them; busybox's insmod takes them uncompressed).
module_bytes() {
    if [ -f "$1" ]; then cat "$1"; else xz -dc "$1.xz"; fi
}

module_order=()
add_module() {
    local name=$1 known dep modules="$kernel_dir/lib/modules/$kernel_version"
    for known in "${module_order[@]}"; do [ "$known" = "$name" ] && return 0; done
    local path
    path=$(grep -m1 "/$name\.ko$" "$modules/modules.order") || {
        grep -qx "kernel/.*/$name.ko" "$modules/modules.builtin" 2>/dev/null && return 0
        say "module $name not in the kernel" >&2
        return 1
    }
    for dep in $(module_bytes "$modules/$path" | tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' '); do
        add_module "$dep" || return 1
    done
    module_order+=("$name")
    module_path[$name]=$path
}

initramfs=""
make_initramfs() {
    make_initramfs_of initramfs /etc virtio_pci virtio_net 9pnet_virtio 9p nfsv3 ||
        skip "the kernel lacks the module $missing_module"
    [ -f "$initramfs" ] || skip "the initramfs could not be made"
}

# The initramfs of the kernel in kernel_dir and kernel_version, named
# PREFIX-VERSION-KEY.cpio.gz in the cache (an older one of the same PREFIX
# goes), with the modules named after the ones they depend on, and the
# files of /etc the guest's /usr needs from ETC (that of the system whose
# /usr it gets). Sets initramfs; returns 1 with missing_module set when the
# kernel lacks one.
make_initramfs_of() {
    local prefix=$1 etc=$2
    shift 2
    declare -gA module_path=()
    module_order=()
    local module
    for module in "$@"; do
        add_module "$module" || { missing_module=$module; return 1; }
    done
    local busybox
    busybox=$(command -v busybox)
    # The image is remade when the init script, busybox or the kernel change.
    local key
    key=$( (cat "$suite/init.sh"; sha256sum "$busybox"; echo "$kernel_version ${module_order[*]}"
        [ "$etc" = /etc ] || echo "$etc") | sha256sum | cut -c1-16)
    initramfs="$cache/$prefix-$kernel_version-$key.cpio.gz"
    [ -f "$initramfs" ] && return 0
    say "making the initramfs of $kernel_version"
    local tree
    tree=$(mktemp -d)
    mkdir -p "$tree"/{initbin,modules,usr,proc,sys,dev,tmp,x,mnt,root,run,var/tmp,etc}
    cp "$busybox" "$tree/initbin/busybox"
    local applet
    for applet in sh mount umount insmod ip poweroff cat echo sleep sync mkdir; do
        ln -s busybox "$tree/initbin/$applet"
    done
    # Debian's merged /usr: the machine's /usr arrives over 9p.
    ln -s usr/bin "$tree/bin"
    ln -s usr/sbin "$tree/sbin"
    ln -s usr/lib "$tree/lib"
    ln -s usr/lib64 "$tree/lib64"
    for module in "${module_order[@]}"; do
        module_bytes "$kernel_dir/lib/modules/$kernel_version/${module_path[$module]}" >"$tree/modules/$module.ko"
        echo "$module" >>"$tree/modules/order"
    done
    local file
    for file in ld.so.cache netconfig protocols services; do
        [ -f "$etc/$file" ] && cp "$etc/$file" "$tree/etc/"
    done
    echo "root:x:0:0:root:/root:/bin/sh" >"$tree/etc/passwd"
    echo "root:x:0:" >"$tree/etc/group"
    printf '127.0.0.1 localhost\n%s vantry-server\n' "$server_address" >"$tree/etc/hosts"
    ln -s /proc/self/mounts "$tree/etc/mtab"
    cp "$suite/init.sh" "$tree/init"
    chmod 0755 "$tree/init"
    rm -f "$cache/$prefix"-*.cpio.gz  # the one of an older init script or kernel
    (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initramfs.part" &&
        mv "$initramfs.part" "$initramfs"
    rm -rf "$tree"
}

# --- The namespace, the hosts and the guest ----------------------------------
namespace=""
work=""
host_pids=()      # the helpers started here
declare -A host_pid=() host_options=() host_input=() host_shares=() host_share_count=()
guest_pid=""
cleanup() {
    local pid
    [ -n "$guest_pid" ] && kill "$guest_pid" 2>/dev/null && wait "$guest_pid" 2>/dev/null
    for pid in "${host_pids[@]}" "${host_pid[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${host_pids[@]}" "${host_pid[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "$namespace" ] && ip netns delete "$namespace" 2>/dev/null
    [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

make_namespace() {
    namespace="vantry-kc-$$"
    ip netns add "$namespace" 2>/dev/null || {
        namespace=""
        skip "cannot make a network namespace (needs root and CAP_NET_ADMIN)"
    }
    ip -n "$namespace" link set lo up &&
        ip -n "$namespace" tuntap add dev tap0 mode tap 2>/dev/null &&
        ip -n "$namespace" addr add "$server_address/24" dev tap0 &&
        ip -n "$namespace" link set tap0 up ||
        skip "cannot make a tap device in the network namespace"
}

in_namespace() { ip netns exec "$namespace" "$@"; }

# A port nobody in the namespace uses: bound, read, released.
free_port() {
    in_namespace python3 -c 'import socket,sys
s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$server_address"
}

# Starts vantry-host in the namespace; $1 names it (plain, tls), the rest are
# its options. Its output goes to $work/<name>.out, its standard input stays
# open on a pipe until the end. Sets the ports of the host into
# <name>_nfs_port and <name>_mount_port. The options, the PORTMAP port among
# them, are kept, so a restart (restart_host) starts the same host again.
start_host() {
    local name=$1
    shift
    local appdata="$work/$name-appdata"
    mkdir -p "$appdata/Lumaro/cert" "$work/$name-staging"
    [ "$name" = plain ] && touch "$appdata/Lumaro/cert/ssl_disable"
    mkfifo "$work/$name.in"
    local options=(--address "$server_address" --portmap-port "$(free_port)" --staging "$work/$name-staging" "$@")
    host_options[$name]=$(printf '%q ' "${options[@]}")
    # What each --share shares, for an unshare and share again of its name.
    local i count=0
    for ((i = 0; i < ${#options[@]}; i++)); do
        [ "${options[i]}" = --share ] || continue
        host_shares[$name/${options[i + 1]%%=*}]=${options[i + 1]#*=}
        count=$((count + 1))
    done
    host_share_count[$name]=$count
    launch_host "$name" || { echo "FAIL host $name: $launch_failure"; return 1; }
    printf -v "${name}_nfs_port" %s "$launched_nfs_port"
    printf -v "${name}_mount_port" %s "$launched_mount_port"
}

# Runs the host NAME with its kept options and waits (30 s at most) until it
# serves and has shared every --share; sets launched_nfs_port and
# launched_mount_port, or launch_failure and returns 1.
launch_host() {
    local name=$1
    local -a options
    eval "options=(${host_options[$name]})"
    # ip execs the host itself, so the pid kept is the host's own and the
    # cleanup's kill reaches it (through a shell function it reached only
    # the function's subshell, and hosts outlived the run).
    APPDATA="$work/$name-appdata" ip netns exec "$namespace" "$build/vantry-host" "${options[@]}" \
        <"$work/$name.in" >"$work/$name.out" 2>&1 &
    host_pid[$name]=$!
    # Held open so the host keeps reading; a host started again reads the
    # same pipe.
    [ -n "${host_input[$name]:-}" ] || { exec {fd}>"$work/$name.in" && host_input[$name]=$fd; }
    local deadline=$((SECONDS + 30)) line=""
    while [ $SECONDS -lt $deadline ]; do
        line=$(grep -m1 '^serving ' "$work/$name.out")
        [ -n "$line" ] && [ "$(grep -c '^share ' "$work/$name.out")" -ge "${host_share_count[$name]}" ] && break
        kill -0 "${host_pid[$name]}" 2>/dev/null || break
        sleep 0.2
    done
    if [ -z "$line" ]; then
        launch_failure="vantry-host did not start: $(tail -n1 "$work/$name.out")"
        return 1
    fi
    launched_nfs_port=$(sed -n 's/.*NFS port \([0-9]*\),.*/\1/p' <<<"$line")
    launched_mount_port=$(sed -n 's/.*MOUNT port \([0-9]*\),.*/\1/p' <<<"$line")
}

# --- Restarts the guest asks for -------------------------------------------------
# The guest writes one line into "host-request" in the exchange folder and
# reads the lines this side appends to "host-reply":
#   kill           the plain host ends by kill -9 ("down"), and 2 s later the
#                  same host starts again: the same options, application-data
#                  folder, staging folder and PORTMAP port ("up NFS MOUNT")
#   quit           the same, ended by its quit command
#   reshare NAME   the plain host's unshare NAME, then share NAME=PATH of the
#                  same item again ("up")
# or "failed REASON". The NFS and MOUNT ports after a start must be those the
# guest mounted with: the guest's mount names them.
answer_host_request() {
    local exchange="$work/exchange" request
    read -r request <"$exchange/host-request"
    rm -f "$exchange/host-request"
    case "$request" in
    kill | quit) restart_host plain "$request" ;;
    "reshare "*) share_again plain "${request#reshare }" ;;
    *) reply "failed no such request: '$request'" ;;
    esac
}

reply() { echo "$*" >>"$work/exchange/host-reply"; }

# Waits up to $2 s for the process $1 (a child of this shell) to end.
ended_within() {
    local deadline=$((SECONDS + $2))
    while kill -0 "$1" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
    wait "$1" 2>/dev/null
    return 0
}

# Ends the host NAME (kill -9 or quit), replies "down", starts it again
# after 2 s and replies "up NFS MOUNT" or "failed REASON".
restart_host() {
    local name=$1 how=$2 pid=${host_pid[$1]:-}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || { reply "failed the $name host is not running"; return; }
    if [ "$how" = kill ]; then
        kill -9 "$pid"
        # (bash's "Killed" notice of the job is no news here)
        { ended_within "$pid" 10; } 2>/dev/null || { reply "failed the $name host outlived kill -9 for 10 s"; return; }
    else
        echo quit >&"${host_input[$name]}"
        if ! ended_within "$pid" 20; then
            kill -9 "$pid"
            reply "failed the $name host did not end within 20 s of quit"
            return
        fi
    fi
    reply down
    sleep 2  # the guest's calls meet a host that is down, as at a real restart
    mv "$work/$name.out" "$work/$name.out.before-$how"
    launch_host "$name" || { reply "failed $launch_failure"; return; }
    local nfs mount
    eval "nfs=\$${name}_nfs_port mount=\$${name}_mount_port"
    if [ "$launched_nfs_port $launched_mount_port" != "$nfs $mount" ]; then
        reply "failed after the restart the NFS and MOUNT ports are $launched_nfs_port and $launched_mount_port, before $nfs and $mount"
        return
    fi
    reply "up $launched_nfs_port $launched_mount_port"
}

# Unshares the item NAME of the host and shares it again under its name,
# each step waited for (20 s at most) in the host's output.
share_again() {
    local name=$1 share=$2
    local path=${host_shares[$name/$share]:-}
    [ -n "$path" ] || { reply "failed the $name host shares no '$share'"; return; }
    local step line before deadline
    for step in "unshare $share" "share $share=$path"; do
        before=$(wc -l <"$work/$name.out")
        deadline=$((SECONDS + 20))
        echo "$step" >&"${host_input[$name]}"
        line=""
        while [ -z "$line" ] && [ $SECONDS -lt $deadline ]; do
            sleep 0.1
            line=$(tail -n +$((before + 1)) "$work/$name.out" | grep -m1 "^${step%% *} ${share}[ :]")
        done
        [ -n "$line" ] || { reply "failed no answer to '$step' within 20 s"; return; }
        [[ "$line" = *": 0 ("* ]] || { reply "failed $line"; return; }
    done
    reply up
}

# KVM when /dev/kvm is usable and this kernel boots under it within a short
# bound (under some hypervisors it hangs at boot); else software emulation.
# The verdict is kept per machine, qemu and kernel, so another machine tests
# again.
choose_accelerator() {
    if [ -n "${VANTRY_KERNEL_CLIENT_ACCEL:-}" ]; then
        accel=$VANTRY_KERNEL_CLIENT_ACCEL
        return
    fi
    accel=tcg
    [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 0
    local key verdict
    key=$( (hostname; grep -m1 'model name' /proc/cpuinfo; uname -r; qemu-system-x86_64 --version | head -n1; echo "$kernel_version") | sha256sum | cut -c1-16)
    verdict="$cache/kvm-verdict-$key"
    if [ ! -f "$verdict" ]; then
        local log="$work/kvm-probe.log"
        timeout -k 2 30 qemu-system-x86_64 -accel kvm -cpu host -m 256 -display none -no-reboot \
            -serial "file:$log" -kernel "$kernel_dir/boot/vmlinuz-$kernel_version" -initrd "$initramfs" \
            -append "console=ttyS0 panic=-1 vkc.probe" >/dev/null 2>&1
        if grep -q vantry-guest-up "$log" 2>/dev/null; then echo kvm >"$verdict"; else echo tcg >"$verdict"; fi
    fi
    accel=$(cat "$verdict")
}

# Boots a guest: KERNEL_IMAGE INITRAMFS ACCELERATOR EXCHANGE USR SECONDS;
# USR (read-only) becomes the guest's /usr, EXCHANGE its /x, where the
# console's log goes too; qemu is ended after SECONDS.
boot_guest() {
    local image=$1 initrd=$2 accelerator=$3 exchange=$4 usr=$5 limit=$6 cpu=max
    [ "$accelerator" = kvm ] && cpu=host
    # exec: the pid the caller keeps is timeout's, which passes the
    # cleanup's kill on to qemu (a subshell's kill left qemu running).
    exec timeout -k 5 "$limit" ip netns exec "$namespace" qemu-system-x86_64 \
        -accel "$accelerator" -cpu "$cpu" -smp 2 -m 1536 -display none -no-reboot \
        -serial "file:$exchange/console.log" \
        -kernel "$image" -initrd "$initrd" \
        -append "console=ttyS0 quiet panic=-1" \
        -netdev tap,id=net0,ifname=tap0,script=no,downscript=no -device virtio-net-pci,netdev=net0 \
        -virtfs "local,path=$usr,mount_tag=usr,security_model=none,readonly=on" \
        -virtfs "local,path=$exchange,mount_tag=exchange,security_model=none" \
        >"$exchange/qemu.log" 2>&1
}

# While the guest lists the folder "changing": once it says go, two of its
# gone-* names go every 50 ms, until none is left or the guest says stop.
host_changes_listed_folder() {
    local folder="$work/share/changing" exchange="$work/exchange"
    while [ ! -e "$exchange/changing-go" ]; do sleep 0.1; done
    local names=("$folder"/gone-*) i=0
    while [ $i -lt ${#names[@]} ] && [ ! -e "$exchange/changing-stop" ]; do
        rm -f "${names[i]}" "${names[i + 1]:-}"
        i=$((i + 2))
        sleep 0.05
    done
}

# True when a guest is to boot: no checks were chosen, or one of those its
# check list (CHECKS_FILE, its "run NAME" lines) runs or of the host's
# checks named after it.
guest_wanted() {  # CHECKS_FILE HOST_CHECK...
    local list=$1 name
    shift
    [ -n "${VANTRY_KERNEL_CLIENT_CHECKS:-}" ] || return 0
    for name in $(sed -n 's/^\(.* \)\{0,1\}run \([a-z0-9_]*\) [0-9]*$/\2/p' "$list") "$@"; do
        grep -qw -- "$name" <<<"$VANTRY_KERNEL_CLIENT_CHECKS" && return 0
    done
    return 1
}

# The FAIL line of a guest (NAME) that qemu's STATUS shows did not end its
# checks: stopped by the watchdog after SECONDS, or ended before its last.
guest_outcome() {  # NAME STATUS EXCHANGE SECONDS
    if [ "$2" = 124 ] || [ "$2" = 137 ]; then
        echo "FAIL $1: stopped by the watchdog after $4 s (check running: $(cat "$3/current" 2>/dev/null || echo none))"
    elif ! grep -q vantry-guest-done "$3/console.log" 2>/dev/null; then
        echo "FAIL $1: it ended before its checks were done (qemu status $2): $(tail -n1 "$3/console.log" 2>/dev/null)"
    fi
}

# --- Checks on the host's side, after the guest ----------------------------
# Each is one function host_check_NAME printing its figure, or its reason and
# a non-zero status; the results join the guest's.
host_check() {
    local output
    if output=$("host_check_$1" 2>&1); then
        echo "PASS host_$1 ($(tail -n1 <<<"$output"))" >>"$results"
    else
        echo "FAIL host_$1: $(tail -n1 <<<"$output")" >>"$results"
    fi
}

# The tree the guest copied in, byte for byte on the host's disk.
host_check_tree() {
    local sums="$work/exchange/tree.sums"
    [ -f "$sums" ] || { echo "the guest wrote no tree.sums"; return 1; }
    (cd "$work/share/tree" && sha256sum --quiet -c "$sums" >/dev/null 2>&1) ||
        { echo "the files in the share differ from those the guest copied"; return 1; }
    echo "$(wc -l <"$sums") files equal"
}

# The file the guest created read-only: its 200,000 bytes on the disk, and
# read-only there from then on.
host_check_read_only_created() {
    local file="$work/share/created-read-only"
    [ -f "$file" ] || { echo "no created-read-only in the share"; return 1; }
    local size
    size=$(stat -c %s "$file")
    [ "$size" = 200000 ] || { echo "the file holds $size bytes on the host, not 200000"; return 1; }
    [ -z "$(find "$file" -perm /222)" ] || { echo "the file is writable on the host: mode $(stat -c %a "$file")"; return 1; }
    echo "200000 bytes, mode $(stat -c %a "$file")"
}

# --- The run -------------------------------------------------------------------
[ "$(uname -s)" = Linux ] || skip "needs Linux"
[ "$(id -u)" = 0 ] || skip "needs root for the network namespace and the tap device"
if [ ! -x "$build/vantry-host" ]; then
    echo "FAIL kernel-client suite: no $build/vantry-host (build it first: scripts/build.sh $build)"
    exit 1
fi
ensure_packages
mkdir -p "$cache"
# Two runs at once share the cache: one fetches and makes, the other waits.
exec {cache_lock}>"$cache/lock"
flock "$cache_lock"
ensure_kernel
make_initramfs
work=$(mktemp -d "${TMPDIR:-/tmp}/vantry-kernel-client.XXXXXX")
mkdir -p "$work/exchange/tls" "$work/share" "$work/tls-share"
choose_accelerator
if guest_wanted "$suite/tls-checks.sh" host_no_clear_nfs; then
    prepare_tls_guest
fi
flock -u "$cache_lock"
make_namespace

# The plain host shares one folder, and a file and a folder the guest has
# it unshare and share again; the TLS host another folder, and allows the
# client certificate the guest's tunnels show.
failed_hosts=0
mkdir -p "$work/again-folder"
head -c 2000000 /dev/urandom >"$work/again-file"
seq 1 1000 >"$work/again-folder/numbers"
start_host plain --share "data=$work/share" --share "again-file=$work/again-file" \
    --share "again-folder=$work/again-folder" || failed_hosts=1
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=kernel-client \
    -keyout "$work/exchange/tls/client.key" -out "$work/exchange/tls/client.crt" >/dev/null 2>&1
start_host tls --keep-certificate --share "data=$work/tls-share" --client-dir "$work/exchange/tls" \
    --allow "$(openssl x509 -in "$work/exchange/tls/client.crt" -noout -fingerprint -sha256)" || failed_hosts=1
if [ $failed_hosts = 1 ]; then
    echo "0 passed, 1 failed"
    exit 1
fi
# What the checks compare with: the host's view of the share's file system,
# a file made read-only here, the tunnels the TLS host prints.
stat -f -c '%S %b %a' "$work/share" >"$work/exchange/host-df"
head -c 4096 /dev/urandom >"$work/share/host-read-only"
chmod 0444 "$work/share/host-read-only"
grep '^  socat ' "$work/tls.out" | sed 's/ &$//' >"$work/exchange/tls/tunnels"
grep -o 'nfsport=[0-9]*&mountport=[0-9]*' "$work/tls.out" | head -n1 |
    sed 's/nfsport=\([0-9]*\)&mountport=\([0-9]*\)/TLS_NFS_PORT=\1\nTLS_MOUNT_PORT=\2/' >"$work/exchange/tls-ports"
cat >"$work/exchange/guest.conf" <<EOF
GUEST_ADDRESS=$guest_address
SERVER=$server_address
NFS_PORT=$plain_nfs_port
MOUNT_PORT=$plain_mount_port
ONLY_CHECKS="${VANTRY_KERNEL_CLIENT_CHECKS:-}"
TREE_DIRS="$tree_dirs"
EOF
# The tree the guest copies out while this side kills the host, and its sums.
mkdir -p "$work/share/kill-tree"
(cd /usr/include && cp -r $tree_dirs "$work/share/kill-tree/")
(cd "$work/share/kill-tree" && find . -type f -print0 | xargs -0 sha256sum) >"$work/exchange/kill-tree.sums"
# The folder the guest lists while this side removes names from it.
mkdir -p "$work/share/changing"
(cd "$work/share/changing" && touch $(seq -f 'keep-%03g' 0 599) $(seq -f 'gone-%04g' 0 999))
host_changes_listed_folder &
host_pids+=($!)
cp "$suite/checks.sh" "$work/exchange/checks.sh"

results="$work/exchange/results.txt"
touch "$results"
if guest_wanted "$suite/checks.sh" host_tree host_read_only_created; then
    say "booting the guest (kernel $kernel_version, accelerator $accel)"
    started=$SECONDS
    boot_guest "$kernel_dir/boot/vmlinuz-$kernel_version" "$initramfs" "$accel" "$work/exchange" /usr "$watchdog_seconds" &
    guest_pid=$!
    # Meanwhile the guest's requests to restart the plain host are answered.
    while kill -0 "$guest_pid" 2>/dev/null; do
        [ -e "$work/exchange/host-request" ] && answer_host_request
        sleep 0.2
    done
    wait "$guest_pid"
    status=$?
    guest_pid=""
    say "guest ran $((SECONDS - started)) s"
    guest_outcome guest "$status" "$work/exchange" "$watchdog_seconds" >>"$results"
    for check in $(declare -F | sed -n 's/^declare -f host_check_//p'); do
        # A run of chosen checks has only the host's checks it names.
        [ -n "${VANTRY_KERNEL_CLIENT_CHECKS:-}" ] && ! grep -qw -- "$check" <<<"$VANTRY_KERNEL_CLIENT_CHECKS" && continue
        host_check "$check"
    done
    if grep -q '^FAIL ' "$results"; then
        say "the guest's log and console, last lines:"
        tail -n 20 "$work/exchange/guest.log" 2>/dev/null | sed 's/^/  guest: /'
        tail -n 10 "$work/exchange/console.log" 2>/dev/null | sed 's/^/  console: /'
    fi
fi
# The second guest, on the same hosts once the first is done (one guest at
# a time: on two cores a second at once would slow both).
if guest_wanted "$suite/tls-checks.sh" host_no_clear_nfs; then
    if [ -n "$tls_guest_skip" ]; then
        echo "SKIP kernel-client RPC-with-TLS guest: $tls_guest_skip"
    else
        run_tls_guest "$results"
    fi
fi
cat "$results"
passed=$(grep -c '^PASS ' "$results")
failed=$(grep -c '^FAIL ' "$results")
echo "$passed passed, $failed failed"
# (a run whose only chosen guest was skipped ran nothing, and passes)
[ "$failed" = 0 ] && { [ "$passed" != 0 ] || [ -n "$tls_guest_skip" ]; }
