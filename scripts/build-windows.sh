#!/usr/bin/env bash
# Cross-builds the Windows library and its tests into build-windows/ with
# mingw-w64 and runs the Windows unit suite under Wine. Sets the toolchain up
# first when something is missing (scripts/setup-windows-toolchain.sh).
# Extra arguments go to ctest (e.g. -R Sockets).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows"
jobs=${VANTRY_JOBS:-$(nproc)}
# Where the setup script caches the cross-built libraries and the toolchain
# file finds them (~ rather than $HOME: CI may run without HOME set).
export VANTRY_WINDOWS_CACHE=${VANTRY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$(cd ~ && pwd)/.cache}/vantry-windows}
"$root/scripts/setup-windows-toolchain.sh"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
ninja -C "$dir" -j "$jobs"

# A fresh Wine prefix of our own, and one wine server for all test processes:
# without a persistent server every test would pay the prefix start-up again.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantry-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
wineserver -p
wineboot -i >/dev/null 2>&1 || true
# The test drive T: of the NFS procedure cases: an empty folder of this run,
# marked as a test drive (tests/support/temp_drive.h).
mkdir "$prefix/test-drive-t"
touch "$prefix/test-drive-t/vantry-test-drive"
ln -sfn "$prefix/test-drive-t" "$prefix/dosdevices/t:"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
