#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on
# the release build, the unit tests again under ThreadSanitizer, and the full
# suite again under AddressSanitizer with UndefinedBehaviorSanitizer (leak
# checks on, any report fails its test), then short fuzz runs, Linux's own
# NFS client in a VM, and the Windows build. The load and fault tests (label
# load) run in the release and the ASan builds; of them the test of many
# clients on the same files runs under ThreadSanitizer too.
#
# Every stage runs, whatever the ones before it gave; the end lists the
# stages that failed and the exit status is non-zero if any did. A stage is a
# function below and one line in the list at the end.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

release() {
  "$root/scripts/build.sh" "$root/build" &&
    ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
}

# The unit tests again under ThreadSanitizer: the registry, the listeners and
# the connections are used from several threads at once; and the load test
# whose clients work on the same files and folders, as calls of different
# connections run at once.
tsan() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVANTRY_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
    ninja -C "$root/build-tsan" vantry_unit_tests vantry_load_tests vantryserver &&
    TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$root/build-tsan" -j "$jobs" --output-on-failure -L unit &&
    TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$root/build-tsan" --output-on-failure -L load -R SharedObjectsTest
}

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer:
# buffers, handles, the library's unload, overflowing shifts and casts,
# misaligned or null accesses. UBSan does not recover, so a report fails.
asan() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DVANTRY_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    >/dev/null &&
    ninja -C "$root/build-asan" &&
    ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir "$root/build-asan" -j "$jobs" --output-on-failure
}

# Short fuzz runs of the readers, the path code, the dispatcher and the TLS
# receive path in front of it (30 s a target); longer runs:
# scripts/run-fuzz.sh SECONDS (docs/RELIABILITY.md).
fuzz() { "$root/scripts/run-fuzz.sh" "${VANTRY_FUZZ_SECONDS:-30}"; }

# Linux's own NFS client in a small VM against the release build, in plain
# text and through the TLS tunnels (it says so in one line and passes where
# it cannot run: no root, no qemu, no kernel).
kernel_client() { "$root/scripts/run-kernel-client-tests.sh" "$root/build"; }

# The Windows build: vantryserver.dll cross-built with mingw-w64 and the
# Windows unit suite under Wine (the first run also cross-builds OpenSSL and
# GoogleTest into a cache outside the clone). VANTRY_SKIP_WINDOWS=1 leaves it
# out of a quick local run; CI always runs it.
windows() {
  if [ "${VANTRY_SKIP_WINDOWS:-0}" = 1 ]; then
    echo "skipped: VANTRY_SKIP_WINDOWS=1"
    return 0
  fi
  "$root/scripts/build-windows.sh"
}

failed=()
stage() {
  echo "=== stage $1"
  if "$1"; then
    echo "=== stage $1: passed"
  else
    echo "=== stage $1: FAILED"
    failed+=("$1")
  fi
}

if ! "$root/scripts/install-deps.sh"; then
  echo "=== the tools could not be installed; the stages run with what there is"
  failed+=(install-deps)
fi
stage release
stage tsan
stage asan
stage fuzz
stage kernel_client
stage windows

if [ "${#failed[@]}" -gt 0 ]; then
  echo "=== failed: ${failed[*]}"
  exit 1
fi
echo "=== every stage passed"
