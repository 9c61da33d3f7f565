#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# into build-fuzz/ and runs each for the given seconds (default 30), starting
# from the seed corpus the test client's call builders write. A crash, a
# sanitizer report or a broken invariant fails the run; the input that
# caused it is left in build-fuzz/findings/. Without clang's libFuzzer
# (Debian: clang, libclang-rt-14-dev) it says so and does nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
build="$root/build-fuzz"
if ! command -v clang++ >/dev/null ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "run-fuzz.sh: clang with libFuzzer not found (install clang and libclang-rt-14-dev); fuzz runs skipped"
  exit 0
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVANTRY_FUZZ=ON -DVANTRY_SANITIZE=address,undefined \
  -DVANTRY_BUILD_TESTS=OFF -DVANTRY_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" fuzz_stream_buffers fuzz_nfs_arguments fuzz_rpc_call fuzz_mount_path fuzz_real_path fuzz_dispatch \
  fuzz_tls_records vantry-fuzz-seeds
rm -rf "$build/seeds"
"$build/fuzz/vantry-fuzz-seeds" "$build/seeds"
mkdir -p "$build/findings"
for target in stream_buffers nfs_arguments rpc_call mount_path real_path dispatch tls_records; do
  corpus="$build/corpus/$target"   # grows from run to run
  mkdir -p "$corpus"
  echo "fuzz_$target: ${seconds}s"
  set +e
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target-" "$corpus" "$build/seeds/$target" >"$build/fuzz_$target.log" 2>&1
  status=$?
  set -e
  grep -E "^(stat::number_of_executed_units|stat::average_exec_per_sec|==[0-9]+==|SUMMARY)|invariant failed|runtime error" \
    "$build/fuzz_$target.log" || true
  [ "$status" -eq 0 ] || { echo "fuzz_$target failed ($status): $build/fuzz_$target.log, inputs in $build/findings/"; exit 1; }
done
