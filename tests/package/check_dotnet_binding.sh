#!/usr/bin/env bash
# The .NET binding (bindings/dotnet/VantryServer.cs) for real, with Mono
# against the built libvantryserver.so: its JSON reader's table of cases,
# then the C# example host (examples/dotnet) sharing a folder that libnfs's
# nfs-ls lists and nfs-cat reads, the events it hears, and Stop and Destroy
# returning. Exits 77 (skipped) when Mono is missing.
# Usage: check_dotnet_binding.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$(readlink -f "$1")
source=$(cd "$2" && pwd)
for tool in mcs mono; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (bash scripts/install-deps.sh installs mono-mcs and mono-runtime)"; exit 77; }
done
source "$source/tests/wine/e2e_frame.sh"
source "$source/tests/package/plain_client.sh"
require_tools nfs-ls nfs-cat od
make_work vantry-dotnet

binding="$source/bindings/dotnet/VantryServer.cs"
mcs -warnaserror -out:"$work/flat-json-cases.exe" "$binding" "$source/tests/package/FlatJsonCases.cs" >/dev/null
check "the binding reads the events' JSON as the cases say" mono "$work/flat-json-cases.exe"
mcs -warnaserror -out:"$work/ShareFolder.exe" "$binding" "$source/examples/dotnet/ShareFolder.cs" >/dev/null

# DllImport("vantryserver") finds libvantryserver.so in a folder of the
# loader's path, as an installed library is found.
mkdir -p "$work/lib"
ln -s "$library" "$work/lib/libvantryserver.so"
export LD_LIBRARY_PATH="$work/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# Plain TCP for nfs-ls: TLS off through the marker in an application-data
# folder of the test's own.
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Lumaro/cert"
touch "$APPDATA/Lumaro/cert/ssl_disable"

folder="$work/Ünïcode folder"
mkdir -p "$folder/sub"
printf 'hello from C#' > "$folder/hello.txt"
printf 'nested' > "$folder/sub/nested.txt"

launch() { mono "$work/ShareFolder.exe" "${admit[@]}" "$portmap" "$folder" < "$work/input" > "$work/out" 2> "$work/err" & }
admit=()
start_host "the C# example host" '^ready' launch

learn_ports
check_share "Ünïcode folder/hello.txt" "hello from C#" " 13 Ünïcode folder/hello.txt" " 6 Ünïcode folder/sub/nested.txt"

stop_host
if [ "$stopped" -eq 0 ]; then pass "the example stops"; else fail "the example stops (exit $stopped)"; fi
out=$(cat "$work/out")
expect_line() {  # description, pattern
  if grep -qE "$2" <<< "$out"; then pass "$1"; else fail "$1"; echo "$out"; cat "$work/err"; fi
}
expect_line "the library's fingerprint comes through GetCertFp" '^fingerprint [0-9a-f]{64}$'
expect_line "the Connect event arrives with the client's address" '^event Connect 127\.0\.0\.1 [0-9]+$'
expect_line "the Mount event arrives with the point it reached" '^event Mount 127\.0\.0\.1 \\share$'
expect_line "the Serving event gives the ports" "^serving portmap $portmap nfs $nfs mount $mount tls off$"
expect_line "Start, Stop and Destroy return 0" '^stopped Start 0 Stop 0 Destroy 0$'
if grep -q "handler failed" <<< "$out"; then fail "no event handler failed"; echo "$out"; else pass "no event handler failed"; fi

# The veto: a Connect handler that sets Refuse closes the connection, and
# PORTMAP answers nothing on it.
rm -f "$work/input"
admit=(--admit 192.0.2.1)
start_host "the C# example host admitting another address" '^ready' launch
if refused=$(getport "$portmap" "$nfs_program"); then fail "a refused client gets no answer (got $refused)"
else pass "a refused client gets no answer"; fi
stop_host
out=$(cat "$work/out")
expect_line "the refusing Connect handler saw the client" '^event Connect 127\.0\.0\.1 [0-9]+ refused$'
expect_line "Start, Stop and Destroy return 0 after the refusal" '^stopped Start 0 Stop 0 Destroy 0$'
report
