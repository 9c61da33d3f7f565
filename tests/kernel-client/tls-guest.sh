# shellcheck shell=bash
# The second guest of the kernel-client suite, sourced by
# scripts/run-kernel-client-tests.sh: Linux's client with RPC-with-TLS
# (xprtsec=tls and xprtsec=mtls), which needs a newer kernel than Debian 12's
# 6.1 and the tlshd daemon of ktls-utils, whose gnutls is Debian 13's. So:
# Debian 12 backports' kernel 6.12, unpacked like the first one, and a
# Debian 13 (trixie) root made once with debootstrap, both cached beside the
# first guest's pieces. The guest boots the same init.sh from an initramfs of
# its own, with the trixie root's /usr as its /usr over 9p, and runs
# tls-checks.sh. The host's side captures the TLS host's ports on the tap and
# checks afterwards that nothing but the RPC-with-TLS probe was answered in
# clear text (clear-text-capture.py).
#
# Each function that cannot get what it needs says why in tls_guest_skip and
# returns 1; the run then prints one SKIP line for this guest and goes on.

tls_guest_skip=""
tls_kernel_dir=""
tls_kernel_version=""
tls_root=""
tls_initramfs=""
# What the trixie root holds besides minbase: tlshd, mount.nfs, and what the
# checks run (rsync and socat for the copies, procps for pkill), and
# netbase's /etc/protocols, without which mount.nfs knows no "tcp".
tls_root_packages=ktls-utils,nfs-common,netbase,rsync,socat,procps

tls_skip() {
    tls_guest_skip=$*
    return 1
}

# An apt of its own for bookworm-backports (its lists in the cache), so the
# machine's sources stay as they are: a machine on Debian 12 has no
# backports entry, and the first guest's kernel must stay the stock one.
backports_apt() {
    local dir="$cache/backports-apt"
    mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts"
    echo "deb http://deb.debian.org/debian bookworm-backports main" >"$dir/sources.list"
    "$@" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache::Archives="$dir/archives" \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
}

# Backports' linux-image-6.12.*+deb12-amd64, unpacked (never installed) into
# the cache; a run that cannot reach the archive uses what is cached.
ensure_tls_kernel() {
    local package="" updated="$cache/backports-apt/updated"
    if command -v apt-get >/dev/null; then
        # The lists are fetched again once a day at most (apt gives them
        # the archive's times, so a mark of our own tells); without the
        # archive the last lists (or the cached kernel) serve.
        [ -n "$(find "$updated" -mtime -1 2>/dev/null)" ] ||
            { backports_apt apt-get -qq -o Acquire::http::Timeout=30 update >/dev/null 2>&1 && touch "$updated"; }
        package=$(backports_apt apt-cache depends linux-image-amd64 2>/dev/null |
            sed -n 's/^ *Depends: \(linux-image-6\.12\..*+deb12-amd64\)$/\1/p' | head -n1)
    fi
    if [ -n "$package" ]; then
        tls_kernel_version=${package#linux-image-}
        tls_kernel_dir="$cache/backports-kernel-$tls_kernel_version"
        unpack_package "$tls_kernel_dir" "$package" backports_apt apt-get || { tls_skip "$unpack_failure"; return; }
    else
        tls_kernel_dir=$(ls -d "$cache"/backports-kernel-6.12.* 2>/dev/null | tail -n1)
        [ -n "$tls_kernel_dir" ] && [ -f "$tls_kernel_dir/done" ] ||
            { tls_skip "bookworm-backports cannot be reached and no 6.12 kernel is cached"; return; }
        tls_kernel_version=${tls_kernel_dir##*/backports-kernel-}
    fi
    [ -f "$tls_kernel_dir/boot/vmlinuz-$tls_kernel_version" ] ||
        tls_skip "the backports kernel package holds no vmlinuz-$tls_kernel_version"
}

# The Debian 13 root, made once by debootstrap into a folder of its own and
# marked done at the end: a run stopped half-way leaves no mark, and the next
# one makes it again from the start. The caller holds the cache's lock, so
# two runs never make it at once. Its name carries the package list, so a
# change of the list makes a new root beside the old one.
ensure_tls_root() {
    local key
    key=$(echo "trixie minbase $tls_root_packages" | sha256sum | cut -c1-12)
    tls_root="$cache/trixie-root-$key"
    if [ ! -f "$tls_root.done" ]; then
        command -v debootstrap >/dev/null || { tls_skip "no debootstrap to make the Debian 13 root"; return; }
        say "making the Debian 13 root for tlshd with debootstrap (once; a few minutes)"
        local started=$SECONDS log="$cache/trixie-root-$key.log"
        # A root of another package list (this suite's own) goes.
        rm -rf "$cache"/trixie-root-*
        if ! debootstrap --variant=minbase --include="$tls_root_packages" trixie "$tls_root" \
            http://deb.debian.org/debian >"$log" 2>&1; then
            rm -rf "$tls_root"
            tls_skip "debootstrap of Debian 13 failed: $(tail -n1 "$log")"
            return
        fi
        rm -rf "$tls_root/var/cache/apt/archives/"*.deb
        say "the Debian 13 root took $((SECONDS - started)) s"
        touch "$tls_root.done"
    fi
    [ -x "$tls_root/usr/sbin/tlshd" ] || tls_skip "the Debian 13 root has no tlshd"
}

# What this guest needs on the machine beyond the first one's: debootstrap
# for the root, tcpdump for the capture, xz for the kernel's modules.
tls_guest_packages=(debootstrap:debootstrap tcpdump:tcpdump xz:xz-utils)

# Everything the guest boots from, under the cache's lock (held by the
# caller): the packages, the kernel, the root, the initramfs and the
# accelerator this kernel boots under. Sets tls_kernel_image, tls_initramfs
# and tls_accel, or tls_guest_skip.
prepare_tls_guest() {
    install_packages "${tls_guest_packages[@]}" || { tls_skip "$install_failure"; return; }
    ensure_tls_kernel || return
    ensure_tls_root || return
    # The first guest's make_initramfs_of and choose_accelerator, for this kernel.
    local kernel_dir=$tls_kernel_dir kernel_version=$tls_kernel_version initramfs="" accel=""
    # tls (the kernel's TLS records), gcm with ghash (the AES-GCM the
    # handshake agrees on): the guest loads no module on demand.
    make_initramfs_of backports-initramfs "$tls_root/etc" \
        virtio_pci virtio_net 9pnet_virtio 9p nfsv3 tls gcm ghash-generic ||
        { tls_skip "the 6.12 kernel lacks the module $missing_module"; return; }
    [ -f "$initramfs" ] || { tls_skip "the initramfs of the 6.12 kernel could not be made"; return; }
    tls_initramfs=$initramfs
    tls_kernel_image="$kernel_dir/boot/vmlinuz-$kernel_version"
    choose_accelerator
    tls_accel=$accel
}

# The client files the guest's tlshd uses, in EXCHANGE/tls: the allowed
# client certificate (the tunnels' own), a second one no host allows, the
# server's certificate as trust store, and a tlshd.conf for each client
# certificate and one without any (for xprtsec=tls).
#
# The server's certificate: the file vantry-host names in the tlshd.conf
# lines it prints (x509.truststore), where it prints them; else the one it
# saved for the tunnels in the client folder (vantry-server-*.crt).
write_tlshd_files() {
    local tls=$1/tls host_tls=$work/exchange/tls server=""
    cp "$host_tls/client.crt" "$host_tls/client.key" "$host_tls/tunnels" "$tls/"
    cp "$host_tls"/vantry-server-* "$tls/" 2>/dev/null
    server=$(sed -n 's/^ *x509\.truststore *= *\(.*[^ ]\) *$/\1/p' "$work/tls.out" | head -n1)
    [ -n "$server" ] && [ -f "$server" ] || server=$(ls "$host_tls"/vantry-server-*.crt 2>/dev/null | head -n1)
    [ -n "$server" ] && cp "$server" "$tls/server.crt"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=kernel-client-unknown \
        -keyout "$tls/unknown.key" -out "$tls/unknown.crt" >/dev/null 2>&1
    local name certificate
    for name in allowed unknown none; do
        certificate=client
        [ "$name" = unknown ] && certificate=unknown
        {
            # loglevel 1: tlshd says how each handshake ended, which the
            # refusal checks read.
            printf '[debug]\nloglevel=1\ntls=0\nnl=0\n\n[authenticate.client]\n'
            printf 'x509.truststore=/x/tls/server.crt\n'
            [ "$name" = none ] ||
                printf 'x509.certificate=/x/tls/%s.crt\nx509.private_key=/x/tls/%s.key\n' "$certificate" "$certificate"
        } >"$tls/tlshd-$name.conf"
    done
}

# The guest's view of the hosts: both hosts' ports, the TLS host's RPC-with-TLS
# ports being its NFS and MOUNT ports themselves (no tunnel).
write_tls_guest_conf() {
    local exchange=$1
    cat >"$exchange/guest.conf" <<EOT
GUEST_ADDRESS=$guest_address
SERVER=$server_address
NFS_PORT=$plain_nfs_port
MOUNT_PORT=$plain_mount_port
TLS_HOST_NFS_PORT=$tls_nfs_port
TLS_HOST_MOUNT_PORT=$tls_mount_port
ONLY_CHECKS="${VANTRY_KERNEL_CLIENT_CHECKS:-}"
TREE_DIRS="$tree_dirs"
TREE_SOURCE=/x/include
EOT
    cp "$work/exchange/tls-ports" "$exchange/tls-ports"
}

# tcpdump on the namespace's side of the tap, the TLS host's two ports only,
# whole packets; returns once it listens.
capture_pid=""
start_capture() {
    local pcap=$1 log=$1.log
    ip netns exec "$namespace" tcpdump -i tap0 -U -s 0 -Z root -w "$pcap" \
        "tcp port $tls_nfs_port or tcp port $tls_mount_port" 2>"$log" &
    capture_pid=$!
    host_pids+=("$capture_pid")
    local deadline=$((SECONDS + 15))
    until grep -q 'listening on' "$log" 2>/dev/null; do
        kill -0 "$capture_pid" 2>/dev/null && [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

stop_capture() {
    [ -n "$capture_pid" ] || return 0
    kill -INT "$capture_pid" 2>/dev/null
    ended_within "$capture_pid" 10 || kill -9 "$capture_pid" 2>/dev/null
    capture_pid=""
}

# The second guest: its exchange folder, the capture, the boot, and its
# results (and the capture's check) appended to RESULTS.
run_tls_guest() {
    local results_to=$1 exchange="$work/exchange-tls" pcap="$work/tls-guest.pcap"
    mkdir -p "$exchange/tls" "$exchange/include"
    # The tree the checks copy, from the machine's headers as the first guest's.
    (cd /usr/include && cp -r $tree_dirs "$exchange/include/")
    write_tlshd_files "$exchange"
    write_tls_guest_conf "$exchange"
    cp "$suite/checks.sh" "$exchange/kernel-checks.sh"
    cp "$suite/tls-checks.sh" "$exchange/checks.sh"
    if ! start_capture "$pcap"; then
        echo "FAIL tls_guest_capture: tcpdump did not start: $(tail -n1 "$pcap.log")" >>"$results_to"
        return
    fi
    say "booting the RPC-with-TLS guest (kernel $tls_kernel_version, Debian 13 user space, accelerator $tls_accel)"
    local started=$SECONDS limit=${VANTRY_KERNEL_CLIENT_TLS_LIMIT:-900} status
    boot_guest "$tls_kernel_image" "$tls_initramfs" "$tls_accel" "$exchange" "$tls_root/usr" "$limit" &
    guest_pid=$!
    wait "$guest_pid"
    status=$?
    guest_pid=""
    say "RPC-with-TLS guest ran $((SECONDS - started)) s"
    stop_capture
    local results=$exchange/results.txt
    touch "$results"
    guest_outcome tls_guest "$status" "$exchange" "$limit" >>"$results"
    if [ -z "${VANTRY_KERNEL_CLIENT_CHECKS:-}" ] || grep -qw host_no_clear_nfs <<<"$VANTRY_KERNEL_CLIENT_CHECKS"; then
        local output
        if output=$(python3 "$suite/clear-text-capture.py" "$pcap" "$tls_nfs_port" "$tls_mount_port" 2>&1); then
            echo "PASS host_no_clear_nfs ($(tail -n1 <<<"$output"))" >>"$results"
        else
            echo "FAIL host_no_clear_nfs: $(tail -n1 <<<"$output")" >>"$results"
        fi
    fi
    cat "$results" >>"$results_to"
    # VANTRY_KERNEL_CLIENT_KEEP=DIR keeps its exchange folder and the capture for a look.
    [ -n "${VANTRY_KERNEL_CLIENT_KEEP:-}" ] && cp -r "$exchange" "$pcap" "$VANTRY_KERNEL_CLIENT_KEEP/"
    if grep -q '^FAIL ' "$results"; then
        tail -n 20 "$exchange/guest.log" 2>/dev/null | sed 's/^/  tls guest: /'
        tail -n 10 "$exchange/console.log" 2>/dev/null | sed 's/^/  tls console: /'
    fi
}
