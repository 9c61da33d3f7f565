#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on
# the release build, the unit tests again under ThreadSanitizer, and the full
# suite again under AddressSanitizer (with leak checks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
# The unit tests again under ThreadSanitizer: the registry, the listeners and
# the connections are used from several threads at once.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVANTRY_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$root/build-tsan" vantry_unit_tests
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$root/build-tsan" -j "$jobs" --output-on-failure -L unit
# Every test again under AddressSanitizer: buffers, handles and the library's unload.
cmake -S "$root" -B "$root/build-asan" -G Ninja -DVANTRY_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C "$root/build-asan"
ASAN_OPTIONS="detect_leaks=1" ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure
# The Windows build: vantryserver.dll cross-built with mingw-w64 and the
# Windows unit suite under Wine (the first run also cross-builds OpenSSL and
# GoogleTest into a cache outside the clone). VANTRY_SKIP_WINDOWS=1 leaves it
# out of a quick local run; CI always runs it.
if [ "${VANTRY_SKIP_WINDOWS:-0}" != 1 ]; then
  "$root/scripts/build-windows.sh"
fi
