#!/usr/bin/env bash
# The checks of the RPC-with-TLS guest (kernel 6.12, Debian 13's tlshd):
# Linux's client mounting the TLS host with xprtsec=mtls on its own NFS and
# MOUNT ports, no tunnel; the mounts that must be refused; and the seed's
# TLS 1.2 tunnels again from this kernel. The host's side copies this file
# into the exchange folder as checks.sh (what init.sh runs) and checks.sh
# itself as kernel-checks.sh, whose functions (run, fail, copy_tree_through,
# check_tls_copy ...) these checks use.
set -uo pipefail
KERNEL_CHECKS_LIBRARY=1 . /x/kernel-checks.sh

tls=$exchange/tls
tlshd_log=/tmp/tlshd.log
tls_point=/mnt/x
# The mount users are told to run, with the ports of the TLS host's own
# listeners; mountproto=tcp and nolock as for every mount here (the server
# is TCP only and has no lock manager); retry=0: one try, no two minutes
# of retries by mount.nfs (a server that refuses the probe sees the kernel
# send it again and again, thousands of times a minute).
tls_options() {  # XPRTSEC
    echo "vers=3,proto=tcp,mountproto=tcp,port=$TLS_HOST_NFS_PORT,mountport=$TLS_HOST_MOUNT_PORT,nolock,retry=0${1:+,xprtsec=$1}"
}
# A mount that is to be refused gives up sooner still: few retries by the
# kernel.
refused_options() { echo "$(tls_options "$1"),soft,timeo=30,retrans=1"; }

# tlshd with one of the host's tlshd.conf files (allowed, unknown, none),
# the one before it ended first. Its log (stderr) goes to $tlshd_log.
start_tlshd() {
    stop_tlshd
    [ -f "$tls/tlshd-$1.conf" ] || fail "no tlshd-$1.conf from the host's side"
    : >"$tlshd_log"
    setsid tlshd -s -c "$tls/tlshd-$1.conf" >>"$tlshd_log" 2>&1 </dev/null &
    echo $! >/tmp/tlshd.pid
    sleep 1
    kill -0 "$(cat /tmp/tlshd.pid)" 2>/dev/null || fail "tlshd ended at start: $(tail -n1 "$tlshd_log")"
}

stop_tlshd() {
    [ -f /tmp/tlshd.pid ] || return 0
    local pid
    pid=$(cat /tmp/tlshd.pid)
    kill "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
    rm -f /tmp/tlshd.pid
}

# What the kernel and tlshd last said of NFS, RPC and handshakes (not the
# modules' greetings at boot), for a failure's reason.
last_words() {
    local kernel tlshd
    kernel=$(dmesg | grep -iE 'nfs|rpc|tls|handshake' | grep -v Registered | tail -n1 | cut -c1-160)
    tlshd=$(grep -i handshake "$tlshd_log" | tail -n1 | cut -c1-160)
    echo "kernel: ${kernel:-nothing of NFS}; tlshd: ${tlshd:-no handshake}"
}

# The modules the guest loaded by hand (it loads none on demand) and tlshd
# running with the allowed client's certificate; the boot's time.
check_tlshd_up() {
    local module missing=""
    for module in sunrpc nfs nfsv3 tls gcm ghash_generic; do
        grep -q "^$module " /proc/modules || missing+=" $module"
    done
    [ -z "$missing" ] || fail "modules not loaded:$missing"
    [ -s "$tls/server.crt" ] || fail "the host's side found no server certificate for the trust store"
    start_tlshd allowed
    echo "booted in $(cat "$exchange/boot-seconds") s, modules sunrpc nfsv3 tls gcm ghash loaded, $(tlshd -v 2>&1 | head -n1)"
}

# xprtsec=mtls: the probe on the NFS port, a TLS 1.3 handshake with the
# allowed certificate, and the tree in and out with checksums.
check_mtls_mount_copy() {
    start_tlshd allowed
    mkdir -p "$tls_point"
    timeout -k 5 60 mount -t nfs -o "$(tls_options mtls)" "$SERVER:/" "$tls_point" ||
        fail "the xprtsec=mtls mount failed ($(last_words))"
    grep -q "$tls_point .*xprtsec=mtls" /proc/mounts || fail "the mount is not one of xprtsec=mtls: $(grep "$tls_point" /proc/mounts)"
    mkdir -p "$tls_point/data/mtls" || fail "no folder could be made in the share"
    copy_tree_through "$tls_point/data/mtls" | sed 's/$/ with xprtsec=mtls/'
    [ "${PIPESTATUS[0]}" = 0 ] || exit 1
    umount "$tls_point" || fail "umount of the xprtsec=mtls mount failed"
}

# A mount that must fail, and fail in the TLS handshake: tlshd was asked
# for one with the server and reports it failed (a mount refused before
# any handshake, or by an unreachable host, proves nothing of the server's
# checks).
refused_in_handshake() {  # XPRTSEC WHAT
    local before
    before=$(wc -l <"$tlshd_log")
    mkdir -p "$tls_point"
    if timeout -k 5 90 mount -t nfs -o "$(refused_options "$1")" "$SERVER:/" "$tls_point" 2>/tmp/refused.err; then
        umount "$tls_point"
        fail "$2 was mounted"
    fi
    local said
    said=$(tail -n +$((before + 1)) "$tlshd_log")
    grep -qi "handshake" <<<"$said" ||
        fail "$2: the mount failed before any handshake reached tlshd ($(head -n1 /tmp/refused.err); $(last_words))"
    # In TLS 1.3 the client has finished its handshake before the server has
    # read its certificate (or its empty one): on a slow machine tlshd may
    # report success and the server's refusal come right after it.
    if grep -qi "handshake with .* was successful" <<<"$said"; then
        echo "$2 refused once the handshake reached the server: $(head -n1 /tmp/refused.err | cut -c1-100)"
        return 0
    fi
    echo "$2 refused in the handshake: $(grep -i handshake <<<"$said" | tail -n1 | cut -c1-120)"
}

check_tls_without_certificate_refused() {
    start_tlshd none
    refused_in_handshake tls "xprtsec=tls (no client certificate)"
}

check_mtls_unknown_certificate_refused() {
    start_tlshd unknown
    refused_in_handshake mtls "xprtsec=mtls with a certificate not allowed"
}

# A mount with no xprtsec of the TLS host's share is refused; the same
# mount of the plain host, just before, works (so the refusal is the TLS
# host's).
check_plain_mount_refused() {
    mkdir -p "$tls_point"
    mount -t nfs -o "$(nfs_options "$NFS_PORT" "$MOUNT_PORT")" "$SERVER:/" "$tls_point" ||
        fail "the same mount of the plain host failed ($(last_words))"
    umount "$tls_point" || fail "umount of the plain host failed"
    if timeout -k 5 90 mount -t nfs -o "$(refused_options "")" "$SERVER:/" "$tls_point" 2>/tmp/refused.err; then
        local listing
        listing=$(timeout 20 ls "$tls_point" 2>&1 | tr '\n' ' ')
        umount -l "$tls_point"
        fail "the TLS host's share was mounted in clear text (it lists: $listing)"
    fi
    echo "the plain host mounts, the TLS host refuses: $(head -n1 /tmp/refused.err | cut -c1-100)"
}

if [ "${1:-}" = --one ]; then
    "check_$2"
    exit $?
fi
cut -d' ' -f1 /proc/uptime >"$exchange/boot-seconds"
run tlshd_up 30
run mtls_mount_copy 400
run tls_without_certificate_refused 120
run mtls_unknown_certificate_refused 120
run plain_mount_refused 120
# The seed's TLS 1.2 tunnels on the same ports: the first guest's tls_copy,
# against the same TLS host (70-86 s more here would pass the time budget).
stop_tlshd
echo finished >"$exchange/current"
