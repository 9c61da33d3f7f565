#!/usr/bin/env bash
# scripts/run-tests.sh runs every stage whatever the ones before gave, and
# ends non-zero with the list of the stages that failed. Run on a copy of the
# script in a throw-away tree whose tools are stand-ins: each records that it
# ran, and the release build and the Windows build fail.
set -euo pipefail
script=$1
tree=$(mktemp -d "${TMPDIR:-/tmp}/vantry-run-tests.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/bin"
cp "$script" "$tree/scripts/run-tests.sh"
ran="$tree/ran"
stand_in() {  # PATH EXIT-STATUS
    printf '#!/usr/bin/env bash\necho "%s $*" >> "%s"\nexit %s\n' "$(basename "$1")" "$ran" "$2" > "$1"
    chmod +x "$1"
}
stand_in "$tree/scripts/install-deps.sh" 0
stand_in "$tree/scripts/build.sh" 1          # the release stage fails at its build
stand_in "$tree/scripts/run-fuzz.sh" 0
stand_in "$tree/scripts/run-kernel-client-tests.sh" 0
stand_in "$tree/scripts/build-windows.sh" 1  # and the last stage fails too
for tool in cmake ninja ctest; do stand_in "$tree/bin/$tool" 0; done

status=0
output=$(PATH="$tree/bin:$PATH" VANTRY_SKIP_WINDOWS=0 bash "$tree/scripts/run-tests.sh" 2>&1) || status=$?
fail() { echo "FAIL: $1"; echo "$output"; echo "--- ran:"; cat "$ran"; exit 1; }
[ "$status" -ne 0 ] || fail "exit status 0 with failed stages"
grep -q "^=== failed: release windows$" <<<"$output" || fail "the failed stages are not listed at the end"
[ "$(tail -n 1 <<<"$output")" = "=== failed: release windows" ] || fail "the list is not the last line"
grep -q "^ctest --test-dir $tree/build-tsan" "$ran" || fail "the TSan stage did not run after a failed release stage"
grep -q "^ctest --test-dir $tree/build-asan" "$ran" || fail "the ASan stage did not run"
grep -q "^run-fuzz.sh" "$ran" || fail "the fuzz stage did not run"
grep -q "^run-kernel-client-tests.sh $tree/build$" "$ran" || fail "the kernel-client stage did not run on the release build"
grep -q "^build-windows.sh" "$ran" || fail "the Windows stage did not run"
grep -q "^ctest --test-dir $tree/build " "$ran" && fail "the release tests ran after their build failed"

# Every stage passing: status 0 and no list.
stand_in "$tree/scripts/build.sh" 0
stand_in "$tree/scripts/build-windows.sh" 0
output=$(PATH="$tree/bin:$PATH" bash "$tree/scripts/run-tests.sh" 2>&1) || fail "exit status $? with every stage passing"
grep -q "=== failed" <<<"$output" && fail "a failure listed with every stage passing"
echo "run-tests.sh runs every stage and reports each failure"
