#!/usr/bin/env bash
# The checks the guest runs with Linux's NFS client, against the plain host
# and then through the TLS tunnels. Each check is one function check_NAME
# that prints its figure (the last line of its output) and returns non-zero
# on a fault, with the reason as its last line. `run NAME SECONDS` runs one in
# its own process under a time limit and writes one line to results.txt:
#   PASS NAME (FIGURE, SECONDS s)   or   FAIL NAME: REASON
# Adding a check is one function and one `run` line at the bottom.
set -uo pipefail
exchange=/x
results=$exchange/results.txt
. "$exchange/guest.conf"
mount_point=/mnt/nfs
work=$mount_point/data
tree_dirs=$TREE_DIRS  # the folders of /usr/include the tree checks copy
tree_source=${TREE_SOURCE:-/usr/include}  # where they lie in this guest

fail() {
    echo "$*"
    exit 1
}

nfs_options() { echo "vers=3,proto=tcp,mountproto=tcp,port=$1,mountport=$2,nolock"; }

# The files of a tree, one "sum  path" line each, in a stable order.
tree_sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# The files of a tree with their sizes and modification times.
file_times() { (cd "$1" && find . -type f -exec stat -c '%n %s %Y' {} + | sort); }

drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

check_mount() {
    mkdir -p "$mount_point"
    mount -t nfs -o "$(nfs_options "$NFS_PORT" "$MOUNT_PORT")" "$SERVER:/" "$mount_point" || fail "mount failed"
    [ -d "$work" ] || fail "the share 'data' is not in the mounted root: $(ls -a "$mount_point" | tr '\n' ' ')"
    echo "$SERVER:/ with $(nfs_options "$NFS_PORT" "$MOUNT_PORT")"
}

check_root_fileid() {
    local first second
    first=$(ls -id "$mount_point" | cut -d' ' -f1)
    umount "$mount_point" || fail "umount failed"
    mount -t nfs -o "$(nfs_options "$NFS_PORT" "$MOUNT_PORT")" "$SERVER:/" "$mount_point" || fail "the second mount failed"
    second=$(ls -id "$mount_point" | cut -d' ' -f1)
    case "$first" in '' | 0 | *[!0-9]*) fail "ls -id of the mount root prints '$first'" ;; esac
    [ "$first" = "$second" ] || fail "the root's fileid was $first, after a second mount $second"
    echo "fileid $first at both mounts"
}

check_root_dots() {
    local listing
    listing=$(ls -a "$mount_point")
    grep -qx '\.' <<<"$listing" && grep -qx '\.\.' <<<"$listing" ||
        fail "ls -a of the root lists: $(tr '\n' ' ' <<<"$listing")"
    echo "$(wc -l <<<"$listing") entries with . and .."
}

# A tree of a few thousand headers in through cp and out through rsync,
# compared with the source; the host compares its copy with tree.sums too.
copy_tree_through() {
    local target=$1/tree back=/tmp/back source=/tmp/source
    rm -rf "$target" "$back"
    if [ ! -f /tmp/source.sums ]; then
        mkdir -p "$source"
        (cd "$tree_source" && cp -r $tree_dirs "$source/") || fail "the source tree could not be made"
        tree_sums "$source" >/tmp/source.sums
    fi
    cp -r "$source" "$target" || fail "cp into the share failed"
    drop_caches
    rsync -rl "$target/" "$back/" || fail "rsync out of the share failed"
    tree_sums "$target" >/tmp/share.sums
    tree_sums "$back" >/tmp/back.sums
    cmp -s /tmp/source.sums /tmp/share.sums || fail "the share's files differ from the source: $(diff /tmp/source.sums /tmp/share.sums | sed -n 2p)"
    cmp -s /tmp/source.sums /tmp/back.sums || fail "the files copied back differ: $(diff /tmp/source.sums /tmp/back.sums | sed -n 2p)"
    rm -rf "$back"
    echo "$(wc -l </tmp/source.sums) files, $(du -sm "$source" | cut -f1) MiB in and out, checksums equal"
}

check_tree_copy() {
    copy_tree_through "$work"
    cp /tmp/source.sums "$exchange/tree.sums"
}

check_tar() {
    local archive=$work/headers.tar into=$work/untar
    rm -rf "$into" && mkdir -p "$into"
    tar -C /usr/include -cf "$archive" linux openssl || fail "tar c into the share failed"
    tar -C "$into" -xf "$archive" || fail "tar x in the share failed"
    drop_caches
    local entries
    entries=$(tar -tf "$archive" | wc -l)
    [ "$(tree_sums /usr/include/linux)" = "$(tree_sums "$into/linux")" ] || fail "the files tar extracted differ"
    # Sizes and modification times as tar stored them (modes are the
    # server's: its folders carry no permission bits of their own).
    [ "$(file_times /usr/include/linux)" = "$(file_times "$into/linux")" ] ||
        fail "sizes or times differ: $(diff <(file_times /usr/include/linux) <(file_times "$into/linux") | sed -n 2p)"
    echo "$entries entries, $(($(stat -c %s "$archive") / 1024)) KiB archive"
}

# A small repository of its own: three commits on two branches, cloned
# through git's pack transfer (whose pack and index files git makes 0444).
check_git() {
    local repo=/tmp/repo clone=$work/clone
    export GIT_AUTHOR_NAME=vantry GIT_AUTHOR_EMAIL=vantry@localhost GIT_COMMITTER_NAME=vantry GIT_COMMITTER_EMAIL=vantry@localhost
    rm -rf "$repo" "$clone"
    git init -q -b main "$repo" && cd "$repo" || fail "git init failed"
    cp -r /usr/include/linux/netfilter . && git add -A && git commit -qm one || fail "commit one failed"
    git checkout -q -b side && cp -r /usr/include/linux/usb . && git add -A && git commit -qm two || fail "commit two failed"
    git checkout -q main && rm -rf netfilter/ipset && git add -A && git commit -qm three || fail "commit three failed"
    local errors
    errors=$(git clone -q --no-local "$repo" "$clone" 2>&1) || fail "git clone failed: $(head -n1 <<<"$errors")"
    cd "$clone" || fail "no clone"
    git fsck --full --strict 2>&1 || fail "git fsck of the clone failed"
    git checkout -q side && git diff --quiet "$(git -C "$repo" rev-parse side)" || fail "checkout of side differs"
    [ -d usb ] || fail "checkout of side lacks its files"
    git checkout -q main && [ ! -e netfilter/ipset ] && [ ! -e usb ] || fail "checkout of main kept files it removed"
    [ -z "$(git status --porcelain)" ] || fail "git status after checkouts: $(git status --porcelain | head -n1)"
    git fsck --full --strict 2>&1 || fail "git fsck after the checkouts failed"
    echo "$(git rev-list --all | wc -l) commits, $(git ls-files | wc -l) files, 2 checkouts, fsck clean"
}

check_sqlite() {
    local db=$work/test.sqlite
    rm -f "$db"
    sqlite3 "$db" "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
        INSERT INTO t(v) SELECT hex(randomblob(40)) FROM n;
        CREATE INDEX tv ON t(v);
        UPDATE t SET v = 'x' || v WHERE id % 3 = 0;
        DELETE FROM t WHERE id % 7 = 0;" || fail "sqlite writes failed"
    drop_caches
    local check rows
    check=$(sqlite3 "$db" "PRAGMA integrity_check;")
    [ "$check" = ok ] || fail "integrity_check: $check"
    rows=$(sqlite3 "$db" "SELECT count(*) FROM t;")
    [ "$rows" = 17143 ] || fail "$rows rows where 20000 less every seventh are 17143"
    echo "$rows rows, integrity_check ok, $(($(stat -c %s "$db") / 1024)) KiB"
}

# Files created read-only keep what their creator writes.
check_read_only_create() {
    local file=$work/created-read-only
    rm -f "$file"
    python3 - "$file" <<'PY' || exit 1
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o444)
data = bytes(range(256)) * 781 + bytes(64)
try:
    os.write(fd, data)
    os.fsync(fd)
except OSError as e:
    print(f"write or fsync of the 0444 file: {e}")
    sys.exit(1)
# Meanwhile the file is read-only to everyone else: its mode and ACCESS say so.
def read_only(when):
    mode = os.stat(sys.argv[1]).st_mode
    if mode & 0o222 or os.access(sys.argv[1], os.W_OK):
        print(f"{when} the file shows as writable (mode {mode & 0o777:o})")
        sys.exit(1)
read_only("while its creator writes,")
try:
    os.close(fd)
except OSError as e:
    print(f"close of the 0444 file: {e}")
    sys.exit(1)
read_only("after the close")
try:
    os.close(os.open(sys.argv[1], os.O_WRONLY))
    print("after the close, the file opens for writing")
    sys.exit(1)
except PermissionError:
    pass
PY
    drop_caches
    local size mode
    size=$(stat -c %s "$file")
    mode=$(stat -c %a "$file")
    [ "$size" = 200000 ] || fail "the file holds $size bytes, not 200000 (mode $mode)"
    [ "$(sha256sum <"$file")" = "$(python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 781 + bytes(64))' | sha256sum)" ] ||
        fail "the file's bytes differ from those written"
    case "$mode" in 444 | 555) ;; *) fail "the file's mode is $mode, not read-only" ;; esac
    echo "200000 bytes kept, mode $mode"
}

check_read_only_cp_a() {
    local source=/tmp/read-only target=$work/read-only-copy count=40
    rm -rf "$source" "$target"
    mkdir -p "$source"
    local i
    for i in $(seq 1 $count); do
        head -c $((i * 3000)) /usr/bin/bash >"$source/file-$i"
    done
    chmod 0444 "$source"/*
    local errors
    errors=$(cp -a "$source" "$target" 2>&1) || fail "cp -a of 0444 files failed: $(head -n1 <<<"$errors") ($(wc -l <<<"$errors") errors)"
    drop_caches
    [ "$(tree_sums "$source")" = "$(tree_sums "$target")" ] || fail "the copied 0444 files differ from their source"
    local writable
    writable=$(find "$target" -type f -perm /222 | wc -l)
    [ "$writable" = 0 ] || fail "$writable copies are writable"
    echo "$count files of 0444 copied with their bytes"
}

# A file the host made read-only stays protected from writes.
check_host_read_only() {
    local file=$work/host-read-only
    [ -f "$file" ] || fail "the host's read-only file is not listed"
    if python3 -c 'import os, sys; os.open(sys.argv[1], os.O_WRONLY)' "$file" 2>/dev/null; then
        fail "opening the host's read-only file for writing succeeded"
    fi
    echo "open for writing refused"
}

# rename over a file a reader holds open: the reader keeps the old bytes, the
# name gives the new ones, and the client's leftover goes at the last close.
check_rename_over_reader() {
    local dir=$work/rename
    rm -rf "$dir" && mkdir -p "$dir"
    head -c 300000 /usr/bin/bash >"$dir/target"
    head -c 200000 /usr/bin/git >"$dir/new"
    local new_sum
    new_sum=$(sha256sum <"$dir/new")
    python3 - "$dir" "$(sha256sum <"$dir/target")" <<'PY' || exit 1
import hashlib, os, sys, time
folder, old = sys.argv[1], sys.argv[2]
with open(os.path.join(folder, "target"), "rb") as reader:
    reader.read(1000)
    os.rename(os.path.join(folder, "new"), os.path.join(folder, "target"))
    reader.seek(0)
    if hashlib.sha256(reader.read()).hexdigest() + "  -" != old:
        print("the reader lost the old bytes after the rename")
        sys.exit(1)
deadline = time.monotonic() + 20
while any(name.startswith(".nfs") for name in os.listdir(folder)):
    if time.monotonic() > deadline:
        print("a .nfs leftover stays after the reader closed: " + " ".join(os.listdir(folder)))
        sys.exit(1)
    time.sleep(0.2)
PY
    drop_caches
    [ "$(sha256sum <"$dir/target")" = "$new_sum" ] || fail "the name does not give the new bytes"
    [ "$(ls -A "$dir")" = target ] || fail "the folder holds: $(ls -A "$dir" | tr '\n' ' ')"
    echo "reader kept 300000 old bytes, the name gives 200000 new ones"
}

check_rm_r() {
    local dir=$work/many
    rm -rf "$dir"
    python3 - "$dir" <<'PY' || exit 1
import os, sys
top = sys.argv[1]
for d in range(40):
    sub = os.path.join(top, f"folder-{d:02}", "inner")
    os.makedirs(sub)
    for f in range(50):
        with open(os.path.join(sub if f % 2 else os.path.dirname(sub), f"file-{f:03}"), "wb") as out:
            out.write(b"x" * (f * 10))
PY
    local entries
    entries=$(find "$dir" | wc -l)
    rm -r "$dir" || fail "rm -r failed"
    [ ! -e "$dir" ] || fail "the folder is still there"
    ls -A "$work" | grep -qx many && fail "the parent still lists the folder"
    echo "$entries entries removed"
}

# A folder listed while the host removes other names from it, through a
# mount of 1 KiB pages that revalidates at every open: every name there all
# along is listed exactly once in every listing, however many pages the
# removals fell between.
check_changing_listing() {
    local point=/mnt/small
    mkdir -p "$point"
    mount -t nfs -o "$(nfs_options "$NFS_PORT" "$MOUNT_PORT"),rsize=1024,noac,nosharecache" "$SERVER:/" "$point" ||
        fail "the mount of 1 KiB pages failed"
    python3 - "$point/data/changing" "$exchange" <<'PY'
import collections, os, sys, time
folder, exchange = sys.argv[1:3]
keep = {f"keep-{i:03}" for i in range(600)}
# The host removes the gone-* names two at a time from now on.
open(os.path.join(exchange, "changing-go"), "w").close()
listings = overlapped = 0
deadline = time.time() + 180
status = 0
while time.time() < deadline:
    names = os.listdir(folder)
    listings += 1
    counts = collections.Counter(names)
    missing = sorted(keep - set(names))
    twice = sorted(n for n, c in counts.items() if c > 1)
    if missing or twice:
        print(f"listing {listings}: {len(missing)} unchanging names missing ({' '.join(missing[:5])}), "
              f"{len(twice)} listed twice ({' '.join(twice[:5])})")
        status = 1
        break
    if not any(n.startswith("gone-") for n in names):
        break
    overlapped += 1
open(os.path.join(exchange, "changing-stop"), "w").close()
if status == 0 and overlapped == 0:
    print("no listing ran while the host removed names")
    status = 1
if status == 0:
    print(f"{listings} listings of 600 unchanging names, {overlapped} while the host removed others: each listed once")
sys.exit(status)
PY
    local status=$?
    umount "$point" || fail "umount of the 1 KiB mount failed"
    return $status
}

# df against the host's figures for the share's file system. Other programs
# write on the host's disk meanwhile, so free space may move a little.
check_df() {
    local host_block host_total host_free
    read -r host_block host_total host_free <"$exchange/host-df"
    local block total free
    read -r block total free < <(stat -f -c '%S %b %a' "$work")
    local host_total_k=$((host_block * host_total / 1024)) total_k=$((block * total / 1024))
    local host_free_k=$((host_block * host_free / 1024)) free_k=$((block * free / 1024))
    local slack=$((host_total_k / 100))
    [ $((total_k - host_total_k)) -le "$slack" ] && [ $((host_total_k - total_k)) -le "$slack" ] ||
        fail "total ${total_k} KiB, the host's ${host_total_k} KiB"
    [ $((free_k - host_free_k)) -le "$slack" ] && [ $((host_free_k - free_k)) -le "$slack" ] ||
        fail "free ${free_k} KiB, the host's ${host_free_k} KiB"
    echo "total $((total_k / 1048576)) GiB, free $((free_k / 1048576)) GiB, as on the host"
}

check_symlinks() {
    local dir=$work/links long
    rm -rf "$dir" && mkdir -p "$dir/sub"
    echo content >"$dir/file"
    long=$(printf 'long-%.0s' $(seq 1 150))
    local -a texts=("file" "./sub/../file" "/absolute/elsewhere" "missing-target" "sub" "$long" "name with blanks")
    local i
    for i in "${!texts[@]}"; do ln -s "${texts[$i]}" "$dir/link-$i" || fail "ln -s '${texts[$i]}' failed"; done
    drop_caches
    for i in "${!texts[@]}"; do
        [ "$(readlink "$dir/link-$i")" = "${texts[$i]}" ] || fail "link-$i reads '$(readlink "$dir/link-$i")', not '${texts[$i]}'"
    done
    [ "$(cat "$dir/link-0")" = content ] || fail "reading through a link failed"
    [ -d "$dir/link-4" ] || fail "a link to a folder is not followed"
    echo "${#texts[@]} links read back"
}

check_touch_folder() {
    local dir=$work/dated
    rm -rf "$dir" && mkdir -p "$dir"
    touch "$dir/inside"
    touch -d '2001-02-03 04:05:06 UTC' "$dir" || fail "touch -d of the folder failed"
    drop_caches
    local seconds
    seconds=$(stat -c %Y "$dir")
    [ "$seconds" = 981173106 ] || fail "the folder's mtime is $seconds, not 981173106"
    echo "mtime 2001-02-03 04:05:06 kept"
}

# "inode links" of each name given, one line each.
inode_and_links() { stat -c '%i %h' "$@"; }

# Every name of a hard-linked file (made on the mount) is one inode with the
# right link count, before and after the caches are dropped and one name is
# removed.
check_hard_link_names() {
    local folder=$work/links expected
    rm -rf "$folder" && mkdir -p "$folder/sub" || fail "the folder could not be made"
    echo data >"$folder/a" || fail "the file could not be made"
    ln "$folder/a" "$folder/b" && ln "$folder/a" "$folder/sub/c" || fail "ln failed"
    expected="$(stat -c %i "$folder/a") 3"
    for pass in cached dropped; do
        [ "$pass" = dropped ] && drop_caches
        for name in a b sub/c; do
            [ "$(inode_and_links "$folder/$name")" = "$expected" ] ||
                fail "$pass: $name is '$(inode_and_links "$folder/$name")', a is '$expected'"
        done
    done
    rm "$folder/b" || fail "rm of one name failed"
    drop_caches
    expected="$(stat -c %i "$folder/a") 2"
    [ "$(inode_and_links "$folder/sub/c")" = "$expected" ] ||
        fail "after rm: sub/c is '$(inode_and_links "$folder/sub/c")', a is '$(inode_and_links "$folder/a")'"
    echo extra >>"$folder/sub/c"
    [ "$(cat "$folder/a")" = "$(printf 'data\nextra')" ] || fail "data appended through one name is not seen through the other"
    rm -rf "$folder"
    echo "one inode for 3 names, 2 links after rm"
}

# tar and cp -a of a tree with hard links keep the links: the copy's names
# share one inode of their own.
check_hard_links_copied() {
    local folder=$work/linked tree listing inode
    rm -rf "$folder" && mkdir -p "$folder/tree/d" || fail "the folder could not be made"
    tree=$folder/tree
    echo one >"$tree/x" && ln "$tree/x" "$tree/y" && ln "$tree/x" "$tree/d/z" || fail "the linked tree could not be made"
    drop_caches
    tar -C "$folder" -cf "$folder/tree.tar" tree || fail "tar c failed"
    listing=$(tar -tvf "$folder/tree.tar")
    [ "$(grep -c ' link to ' <<<"$listing")" = 2 ] || fail "tar recorded $(grep -c ' link to ' <<<"$listing") links: $(tr '\n' ';' <<<"$listing")"
    mkdir "$folder/untar" && tar -C "$folder/untar" -xf "$folder/tree.tar" || fail "tar x failed"
    cp -a "$tree" "$folder/copy" || fail "cp -a failed"
    drop_caches
    for copy in untar/tree copy; do
        inode=$(stat -c %i "$folder/$copy/x")
        [ "$inode" != "$(stat -c %i "$tree/x")" ] || fail "$copy/x is the original"
        for name in x y d/z; do
            [ "$(inode_and_links "$folder/$copy/$name")" = "$inode 3" ] ||
                fail "$copy/$name is '$(inode_and_links "$folder/$copy/$name")', $copy/x is '$inode 3'"
        done
    done
    rm -rf "$folder"
    echo "tar and cp -a kept 3 names of one inode"
}

# --- Restarts of the host -----------------------------------------------------
# The host's side restarts the plain host when asked (a line in
# host-request) and appends its progress to host-reply: "down" once the host
# has ended, "up ..." once it serves again with the same ports, or
# "failed REASON". Each check has a mount of its own, so what a restart does
# to handles stays in that check (and to the main mount, where it would show
# in the checks after it).
ask_host() {
    rm -f "$exchange/host-reply"
    echo "$*" >"$exchange/host-request.part" && mv "$exchange/host-request.part" "$exchange/host-request"
}

await_host() {  # WORD SECONDS
    local deadline=$((SECONDS + $2)) line
    while [ $SECONDS -lt $deadline ]; do
        line=$(grep -m1 -E "^($1|failed)( |\$)" "$exchange/host-reply" 2>/dev/null)
        case "$line" in
        failed*) echo "the host's side: ${line#failed }"; return 1 ;;
        ?*) return 0 ;;
        esac
        sleep 0.1
    done
    echo "no '$1' from the host's side within $2 s"
    return 1
}

# Ends the plain host (kill or quit) and waits until it serves again.
restart_plain_host() {
    ask_host "$1"
    await_host down 30 && await_host up 60
}

restart_mount() {  # POINT [OPTIONS]
    mkdir -p "$1"
    mount -t nfs -o "$(nfs_options "$NFS_PORT" "$MOUNT_PORT"),nosharecache${2:+,$2}" "$SERVER:/" "$1" ||
        fail "the mount at $1 failed"
    # shellcheck disable=SC2064 # the point is named now, unmounted at exit
    trap "cd /; umount -l '$1' 2>/dev/null" EXIT
}

# What the first of a command's errors says, and how many there were.
first_error() { echo "$(head -n1 "$1") ($(wc -l <"$1") lines of errors)"; }

# The READ calls this client has sent (all its mounts); the guest has no awk.
nfs_reads() {
    local -a counts
    read -ra counts < <(grep '^proc3 ' /proc/net/rpc/nfs)
    echo "${counts[8]}"  # after "proc3", the count of procedures, NULL to READLINK
}

# cp -a of a tree out of the share while the host is killed with -9 and
# started again: the hard mount retries, and the copy goes on with the
# handles it holds, with no error and nothing lost. cp is stopped at the
# kill and goes on while the host is down, so calls in flight cross the
# restart too.
check_restart_kill_copy() {
    local point=/mnt/restart-kill target=/tmp/kill-copy errors=/tmp/kill-copy.errors
    local sums=$exchange/kill-tree.sums
    [ -s "$sums" ] || fail "the host's side made no kill-tree.sums"
    restart_mount "$point"
    local source=$point/data/kill-tree total copier copied
    total=$(wc -l <"$sums")
    rm -rf "$target"
    cp -a "$source" "$target" 2>"$errors" &
    copier=$!
    until [ "$(find "$target" -type f 2>/dev/null | wc -l)" -ge 100 ]; do
        kill -0 "$copier" 2>/dev/null || fail "cp -a ended before the kill: $(first_error "$errors")"
        sleep 0.1
    done
    kill -STOP "$copier"
    copied=$(find "$target" -type f | wc -l)
    ask_host kill
    if ! await_host down 30; then
        kill -CONT "$copier"
        exit 1
    fi
    kill -CONT "$copier"
    await_host up 60 || exit 1
    local when="killed at $copied of $total files"
    wait "$copier" || fail "cp -a failed after the restart ($when): $(first_error "$errors")"
    [ ! -s "$errors" ] || fail "cp -a printed after the restart ($when): $(first_error "$errors")"
    [ "$(find "$target" -type f | wc -l)" = "$total" ] ||
        fail "$(find "$target" -type f | wc -l) files copied of $total"
    (cd "$target" && sha256sum --quiet -c "$sums" >/tmp/kill-copy.check 2>&1) ||
        fail "the copy differs from the host's files: $(head -n1 /tmp/kill-copy.check)"
    ls "$point" >/dev/null 2>"$errors" && stat "$point" "$point/data" >/dev/null 2>>"$errors" ||
        fail "the mount root after the restart: $(first_error "$errors")"
    rm -rf "$target"
    cd / && umount "$point" || fail "umount after the restart failed"
    echo "$total files, kill -9 and start after $copied, no error, checksums equal"
}

# One mount across the host's quit and a new start: a folder it has as its
# working folder, a file in it and the root still answer (stat, read, list,
# create). noac sends every stat to the host.
check_restart_quit() {
    local point=/mnt/restart-quit errors=/tmp/restart-quit.errors
    restart_mount "$point" noac
    local dir=$point/data/quit-check
    rm -rf "$dir" && mkdir -p "$dir" || fail "the folder could not be made"
    head -c 300000 /usr/bin/bash >"$dir/file" || fail "the file could not be written"
    local sum
    sum=$(sha256sum <"$dir/file")
    cd "$dir" || fail "cd into the folder failed"
    restart_plain_host quit || exit 1
    drop_caches
    stat . "$dir/file" "$point" >/dev/null 2>"$errors" || fail "stat after the restart: $(first_error "$errors")"
    [ "$(sha256sum <file 2>"$errors")" = "$sum" ] || fail "reading the file after the restart: $(first_error "$errors")"
    [ "$(ls 2>"$errors")" = file ] || fail "listing the folder after the restart: $(first_error "$errors")"
    echo made >made-after 2>"$errors" && [ "$(cat "$dir/made-after")" = made ] ||
        fail "creating a file after the restart: $(first_error "$errors")"
    ls "$point" >/dev/null 2>"$errors" || fail "listing the root after the restart: $(first_error "$errors")"
    cd / && rm -rf "$dir" && umount "$point" || fail "clean-up after the restart failed"
    echo "stat, read, list and create in a held folder across quit and start"
}

# A file and a folder the host shares, held through the mount (the file
# open and read in part, the folder the working folder), unshared and shared
# again under the same names: the open file reads on, the folder lists,
# reads and takes a new file.
check_share_again() {
    local point=/mnt/share-again errors=/tmp/share-again.errors
    restart_mount "$point" noac
    [ -f "$point/again-file" ] && [ -d "$point/again-folder" ] ||
        fail "the host shares no again-file and again-folder: $(ls "$point" | tr '\n' ' ')"
    local sum numbers
    sum=$(sha256sum <"$point/again-file")
    numbers=$(sha256sum <"$point/again-folder/numbers")
    exec 3<"$point/again-file"
    dd bs=1000 count=1 <&3 >/tmp/again-read 2>/dev/null
    cd "$point/again-folder" || fail "cd into the shared folder failed"
    for share in again-file again-folder; do
        ask_host reshare "$share"
        await_host up 30 || exit 1
    done
    drop_caches
    local reads
    reads=$(nfs_reads)
    dd bs=65536 <&3 >>/tmp/again-read 2>"$errors" || fail "reading on through the open file: $(first_error "$errors")"
    reads=$(($(nfs_reads) - reads))
    [ "$reads" -gt 0 ] || fail "the open file read on from the client's cache, not from the host"
    [ "$(sha256sum </tmp/again-read)" = "$sum" ] ||
        fail "the open file read $(stat -c %s /tmp/again-read) bytes that differ from the file's"
    [ "$(ls 2>"$errors")" = numbers ] || fail "listing the working folder: $(first_error "$errors")"
    [ "$(sha256sum <numbers 2>"$errors")" = "$numbers" ] || fail "reading in the working folder: $(first_error "$errors")"
    echo made >made-after 2>"$errors" || fail "creating in the working folder: $(first_error "$errors")"
    rm made-after
    exec 3<&-
    cd / && umount "$point" || fail "umount after sharing again failed"
    echo "an open file read on ($reads READ calls) and a working folder used across unshare and share of both"
}

check_umount() {
    umount "$mount_point" || fail "umount failed: $(grep nfs /proc/mounts)"
    echo "clean"
}

# The same copy through the TLS tunnels the TLS host printed: socat in the
# guest, one a port, each checking the server's certificate.
check_tls_copy() {
    . "$exchange/tls-ports"
    [ -s "$exchange/tls/tunnels" ] || fail "the TLS host printed no socat tunnels"
    start_tunnels socat nodelay || fail "the tunnels do not listen on $TLS_NFS_PORT and $TLS_MOUNT_PORT"
    mkdir -p /mnt/tls
    mount -t nfs -o "$(nfs_options "$TLS_NFS_PORT" "$TLS_MOUNT_PORT")" "127.0.0.1:/" /mnt/tls || fail "mount through the tunnels failed"
    copy_tree_through /mnt/tls/data | sed 's/$/ through TLS/'
    [ "${PIPESTATUS[0]}" = 0 ] || exit 1
    umount /mnt/tls || fail "umount of the TLS mount failed"
}

# A benchmark, run only when named (VANTRY_KERNEL_CLIENT_CHECKS="mount
# bench_tunnels umount"): the time of an untar of the tree, its write-back
# and umount included, into the plain host's share and through the TLS
# tunnels: socat and stunnel as the TLS host prints them (Nagle off on both
# sides) and with the Nagle options taken out. Seconds, and the ratio to
# plain. Each untar has a folder of its own, left for the suite's end to
# remove: removing through the mount took minutes under emulation.
untar_seconds() {  # MOUNT_OPTIONS SERVER FOLDER_IN_SHARE
    local point=/mnt/bench start
    mkdir -p "$point"
    mount -t nfs -o "$1" "$2:/" "$point" || { echo "mount of $2 failed" >&2; return 1; }
    rm -rf "${point:?}/data/$3"
    mkdir -p "$point/data/$3"
    start=$(date +%s%N)
    tar -xf /tmp/bench-tree.tar -C "$point/data/$3" || { umount "$point"; return 1; }
    umount "$point" || return 1
    echo $((($(date +%s%N) - start) / 1000000))
}

# The tunnels to the TLS host, run in its folder of pins: the socat lines or
# the stunnel configuration as printed (nodelay), or with the Nagle options
# taken out (nagle); returns once both local ports listen.
start_tunnels() {  # socat|stunnel nodelay|nagle
    local tls=$exchange/tls line
    cd "$tls" || return 1
    if [ "$1" = socat ]; then
        while read -r line; do
            [ "$2" = nagle ] && line=${line//,nodelay/}
            eval "$line" >/dev/null 2>&1 &
        done <"$tls/tunnels"
    else
        local conf
        conf=$(ls "$tls"/*.stunnel.conf | head -n1)
        [ -n "$conf" ] || return 1
        if [ "$2" = nagle ]; then grep -v TCP_NODELAY "$conf" >/tmp/bench.stunnel.conf; else cp "$conf" /tmp/bench.stunnel.conf; fi
        stunnel /tmp/bench.stunnel.conf >/dev/null 2>&1 &
    fi
    cd /
    local port deadline=$((SECONDS + 20))
    for port in "$TLS_NFS_PORT" "$TLS_MOUNT_PORT"; do
        until grep -qi ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp; do
            [ $SECONDS -lt $deadline ] || return 1
            sleep 0.2
        done
    done
}

stop_tunnels() {
    pkill -x socat
    pkill -x stunnel
    pkill -x stunnel4
    sleep 0.5
}

check_bench_tunnels() {
    . "$exchange/tls-ports"
    (cd /usr/include && tar -cf /tmp/bench-tree.tar $tree_dirs) || fail "the tree could not be archived"
    local files rounds=${BENCH_ROUNDS:-3} round i variant ms
    files=$(tar -tf /tmp/bench-tree.tar | grep -vc '/$')
    local variants=(plain socat-nodelay socat-nagle stunnel-nodelay stunnel-nagle)
    declare -A times
    # Each round runs every variant once, starting one further along, so a
    # machine busy for a while slows every variant alike.
    for round in $(seq 0 $((rounds - 1))); do
        for i in "${!variants[@]}"; do
            variant=${variants[$(((i + round) % ${#variants[@]}))]}
            stop_tunnels
            if [ "$variant" = plain ]; then
                ms=$(untar_seconds "$(nfs_options "$NFS_PORT" "$MOUNT_PORT")" "$SERVER" "bench-plain-$round") ||
                    fail "the plain untar failed"
            else
                start_tunnels "${variant%-*}" "${variant#*-}" || fail "the $variant tunnels do not listen"
                ms=$(untar_seconds "$(nfs_options "$TLS_NFS_PORT" "$TLS_MOUNT_PORT")" 127.0.0.1 "bench-$variant-$round") ||
                    fail "the untar through $variant failed"
            fi
            times[$variant]+="$ms "
            echo "round $round $variant $ms ms"
        done
    done
    stop_tunnels
    median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
    local plain line
    plain=$(median "${times[plain]}")
    line="untar of $files files, medians of $rounds: plain $((plain / 1000)).$((plain % 1000 / 100)) s"
    for variant in "${variants[@]:1}"; do
        ms=$(median "${times[$variant]}")
        local ratio=$((ms * 100 / plain))
        line+=", $variant $((ms / 1000)).$((ms % 1000 / 100)) s ($((ratio / 100)).$(printf '%02d' $((ratio % 100)))x)"
    done
    echo "$line"
}

# One check in its own process, bounded in time, one line of result.
run() {
    local name=$1 limit=$2 start output status
    if [ -n "${ONLY_CHECKS:-}" ] && ! grep -qw -- "$name" <<<"$ONLY_CHECKS"; then return 0; fi
    echo "$name" >"$exchange/current"
    start=$(date +%s%N)
    output=$(timeout -k 5 "$limit" bash "$0" --one "$name" 2>&1)
    status=$?
    local tenths=$((($(date +%s%N) - start) / 100000000))
    local seconds="$((tenths / 10)).$((tenths % 10)) s"
    if [ $status = 0 ]; then
        echo "PASS $name ($(tail -n1 <<<"$output"), $seconds)" >>"$results"
    elif [ $status = 124 ] || [ $status = 137 ]; then
        echo "FAIL $name: no end within $limit s (killed)" >>"$results"
    else
        echo "FAIL $name: $(tail -n1 <<<"$output") ($seconds)" >>"$results"
    fi
    printf '%s\n' "--- $name (status $status)" "$output"
    sync
}

# Sourced by another check list (tls-checks.sh), only the functions above.
[ -n "${KERNEL_CHECKS_LIBRARY:-}" ] && return 0
if [ "${1:-}" = --one ]; then
    "check_$2"
    exit $?
fi
run mount 60
run root_fileid 60
run root_dots 30
run tree_copy 300
run tar 180
run git 180
run sqlite 180
run read_only_create 60
run read_only_cp_a 120
run host_read_only 30
run rename_over_reader 60
run rm_r 180
run changing_listing 240
run df 30
run symlinks 60
run touch_folder 30
run hard_link_names 60
run hard_links_copied 60
run restart_kill_copy 300
run restart_quit 120
run share_again 120
run umount 60
run tls_copy 400
# Benchmarks: only when named in VANTRY_KERNEL_CLIENT_CHECKS.
[ -n "${ONLY_CHECKS:-}" ] && run bench_tunnels 3000
echo finished >"$exchange/current"
