#!/usr/bin/env bash
# A host's start-up with the identity store as a long use leaves it:
# vantry-start-bench loads the library, calls Init and Start and times the
# Serving event, then GETATTRs a handle saved by an earlier process (the
# table holds no name of it: the first resolution goes through the store's
# records). First with the store holding only the records of that handle's
# path, then with COUNT more records of the table's form added
# (vantry-store-bench --fill). Each round: a start after a clean close, one
# more that ends by SIGKILL, a start after that kill (Init then runs the
# store's quick check), and the same two starts with the store's files
# dropped from the system's cache first (as after a reboot).
#
#   bash bench/start-up.sh BUILD [ROUNDS [COUNT [OTHER-LIBRARY]]]   # defaults 3, 1000000
#
# OTHER-LIBRARY (a build without the store) is timed to Serving too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
rounds=${2:-3} count=${3:-1000000} other=${4:-}
starter="$build/bench/vantry-start-bench"
library="$build/libvantryserver.so"

# shellcheck source=bench-lib.sh
source "$root/bench/bench-lib.sh"
make_work_folder vantry-start-up
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Lumaro/cert" "$work/data/d1/d2"
: > "$APPDATA/Lumaro/cert/ssl_disable"
: > "$work/data/d1/d2/file.txt"
store="$APPDATA/Lumaro/handles"

start() {  # LABEL LIBRARY MODE-ARGUMENTS...: one process, its figures labelled
    local label=$1 lib=$2; shift 2
    local line
    line=$("$starter" "$lib" "$work/staging" "$work/data" "$(free_port)" "$@" 2>"$work/stderr" | tail -n 1) || true
    echo "$label $line"
    if [ -s "$work/stderr" ]; then sed 's/^/   stderr: /' "$work/stderr"; fi
}

# The store's pages out of the system's cache, as a reboot leaves them.
drop_cache() {
    python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' \
        "$store"/identities.sqlite*
}

rounds_of() {  # STORE-LABEL
    local r
    for ((r = 1; r <= rounds; r++)); do
        start "store=$1 round=$r after=clean" "$library" resolve "$work/handle"
        start "store=$1 round=$r after=clean" "$library" resolve "$work/handle" --kill
        start "store=$1 round=$r after=kill" "$library" resolve "$work/handle"
        drop_cache
        start "store=$1 round=$r after=clean,cold" "$library" resolve "$work/handle" --kill
        drop_cache
        start "store=$1 round=$r after=kill,cold" "$library" resolve "$work/handle"
        if [ -n "$other" ]; then start "library=other round=$r" "$other" resolve "$work/handle"; fi
    done
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
start "record" "$library" record /d1/d2/file.txt "$work/handle"
rounds_of small
"$build/bench/vantry-store-bench" --fill "$store" "$count"
ls -l "$store"
rounds_of "$count"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
