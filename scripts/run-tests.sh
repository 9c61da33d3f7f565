#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite on
# the release build, then the unit tests again under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" -j "$jobs" --output-on-failure
"$root/scripts/build.sh" "$root/build-tsan" -DVANTRY_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$root/build-tsan" -j "$jobs" --output-on-failure -R '^[A-Za-z]+\.' -E 'Rpcinfo|Library|Host|Nfs(Client|Ls)'
