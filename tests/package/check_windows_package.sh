#!/usr/bin/env bash
# The Windows package (scripts/build-windows-package.sh) of this Windows
# build: unpacks the two zips, checks what they hold, that the binaries are
# stripped and linked to their debug files, the .def file against the DLL's
# export table and the MSVC import library against the twelve exports; then
# builds a small host against the package's header and MinGW import library
# alone, runs it under Wine beside the packaged DLL in a Wine prefix of its
# own (TLS off by the marker in that prefix's %APPDATA%), has Linux's nfs-ls
# and nfs-cat reach it over loopback, and runs the packaged vantry-host.exe.
# Usage: check_windows_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
triple=x86_64-w64-mingw32
source "$source/tests/wine/e2e_frame.sh"
source "$source/tests/package/plain_client.sh"
require_tools wine wineboot wineserver winepath unzip python3 llvm-nm llvm-readobj "$triple-gcc" "$triple-objdump" nfs-ls nfs-cat
make_work vantry-windows-package

VANTRY_WINDOWS_PACKAGE_BUILD="$build" VANTRY_PACKAGE_JOBS=4 \
  bash "$source/scripts/build-windows-package.sh" "$work/zips" > "$work/zips.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
name="vantry-$version-windows-x64"
unzip -q "$work/zips/$name.zip" -d "$work/unpacked"
top="$work/unpacked/$name"
listing=$(cd "$work/unpacked" && find . -type f | sort | tr '\n' ' ')
want=$(printf "./$name/%s\n" bin/vantryserver.dll bin/vantry-host.exe include/vantryserver.h \
         lib/vantryserver.def lib/vantryserver.dll.a lib/vantryserver.lib examples/share_folder.c \
         examples/dotnet/ShareFolder.cs bindings/dotnet/VantryServer.cs README.md | sort | tr '\n' ' ')
if [ "$listing" = "$want" ]; then pass "the package holds what it should"; else fail "the package holds: $listing; expected: $want"; fi
unzip -q "$work/zips/$name-debug.zip" -d "$work/unpacked"
if grep -q "@VERSION@" "$top/README.md"; then fail "the README's version is filled in"; else pass "the README's version is filled in"; fi

# Stripped binaries whose .gnu_debuglink names the debug file beside them by
# its name and CRC-32, and debug files that hold the debug information.
for binary in vantryserver.dll vantry-host.exe; do
  sections=$("$triple-objdump" -h "$top/bin/$binary")
  if grep -q '\.debug_' <<< "$sections"; then fail "$binary is stripped"; else pass "$binary is stripped"; fi
  # From a text, not a pipe: grep -q's early exit would end objdump by SIGPIPE, a failure under pipefail.
  if grep -q '\.debug_info' <<< "$("$triple-objdump" -h "$top/bin/$binary.debug")"; then pass "$binary.debug holds the debug information"
  else fail "$binary.debug holds the debug information"; fi
  "$triple-objcopy" --dump-section .gnu_debuglink="$work/debuglink" "$top/bin/$binary" 2>/dev/null || : > "$work/debuglink"
  check "$binary links to $binary.debug by name and CRC" python3 - "$work/debuglink" "$top/bin/$binary.debug" "$binary.debug" <<'PY'
import struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name, _, rest = link.partition(b"\0")
crc = struct.unpack("<I", link[-4:])[0] if len(link) >= 4 else None
actual = zlib.crc32(open(sys.argv[2], "rb").read()) & 0xffffffff
sys.exit(0 if name.decode() == sys.argv[3] and crc == actual else f"link {link!r}, file CRC {actual:08x}")
PY
done

# The twelve exports: the .def file, the DLL's export table, the MSVC import library.
twelve="Destroy GetCertFp GetVantryServerErrorInfo Init LogOnOff SetCallbackFunction SetPeerCertFp SetSvrIP Share Start Stop Unshare"
def_names=$(awk '/^EXPORTS/ {on = 1; next} on {print $1}' "$top/lib/vantryserver.def" | sort | tr '\n' ' ' | sed 's/ $//')
dll_names=$("$triple-objdump" -p "$top/bin/vantryserver.dll" |
            awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF} on && !/^\t\[/ {on = 0}' |
            sort | tr '\n' ' ' | sed 's/ $//')
if [ "$def_names" = "$twelve" ]; then pass "the .def file names the twelve exports"; else fail "the .def file names: $def_names"; fi
if [ "$dll_names" = "$def_names" ]; then pass "the DLL exports what the .def file names"; else fail "the DLL exports: $dll_names"; fi
lib_imports=$(llvm-nm "$top/lib/vantryserver.lib" 2>/dev/null | awk '$2 == "T" || $2 == "I" {print $3}' | grep '^__imp_' | sed 's/^__imp_//' | sort -u | tr '\n' ' ' | sed 's/ $//')
if [ "$lib_imports" = "$twelve" ]; then pass "vantryserver.lib imports the twelve exports"; else fail "vantryserver.lib imports: $lib_imports"; fi
lib_members=$(llvm-readobj --coff-imports "$top/lib/vantryserver.lib" 2>/dev/null || true)
members=$(grep -c '^Format: COFF-import-file$' <<< "$lib_members" || true)
of_dll=$(grep -c '^File: vantryserver.dll$' <<< "$lib_members" || true)
arches=$(sed -n 's/^Arch: //p' <<< "$lib_members" | sort -u | tr '\n' ' ')
if [ "$members" -eq 12 ] && [ "$of_dll" -eq 12 ] && [ "$arches" = "x86_64 " ]; then
  pass "vantryserver.lib is an x64 import library of vantryserver.dll"
else fail "vantryserver.lib is an x64 import library of vantryserver.dll ($members imports, $of_dll of the DLL, arch $arches)"; fi

# A host built from the package alone, run beside the packaged DLL.
"$triple-gcc" -std=c11 -Wall -Werror -I "$top/include" -o "$top/bin/package_host.exe" \
  "$source/tests/package/windows_package_host.c" -L "$top/lib" -lvantryserver
if grep -q 'DLL Name: vantryserver.dll' <<< "$("$triple-objdump" -p "$top/bin/package_host.exe")"; then
  pass "the host built with the MinGW import library imports vantryserver.dll"
else fail "the host built with the MinGW import library imports vantryserver.dll"; fi

# A Wine prefix of this test's own: the marker file in its %APPDATA% turns
# TLS off for this test's processes only.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
end_prefix() { wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; end_work; }
trap end_prefix EXIT
wineboot -i >/dev/null 2>&1 || true
appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")
mkdir -p "$appdata/Lumaro/cert"
touch "$appdata/Lumaro/cert/ssl_disable"

mkdir -p "$work/staging/share/docs" "$work/data/sub"
printf 'hello from Windows' > "$work/data/hello.txt"
printf 'nested' > "$work/data/sub/nested.txt"
launch() {
  wine "$top/bin/package_host.exe" "$portmap" "$(winepath -w "$work/staging")" "$(winepath -w "$work/data")" docs \
    < "$work/input" > "$work/out" 2> "$work/err" &
}
start_host "the package's host" '^ready' launch
learn_ports
check_share docs/hello.txt "hello from Windows" " 18 docs/hello.txt" " 6 docs/sub/nested.txt"
stop_host
out=$(tr -d '\r' < "$work/out")
if [ "$stopped" -eq 0 ] && grep -qx 'stopped Start 0 Stop 0 Destroy 0' <<< "$out"; then pass "the host stops"
else fail "the host stops (exit $stopped)"; echo "$out"; cat "$work/err"; fi
if grep -q '"type" : "Mount"' <<< "$out"; then pass "the host heard of the mount"; else fail "the host heard of the mount"; echo "$out"; fi

# The packaged vantry-host.exe runs and loads the DLL beside it, not the
# build's: its own folder comes first.
loaded=$(cd "$work" && echo quit | WINEDEBUG=+loaddll wine "$top/bin/vantry-host.exe" --portmap-port "$portmap" 2>&1 | tr -d '\r' |
         grep -i 'vantryserver.dll' || true)
expected=$(winepath -w "$top/bin/vantryserver.dll")
if grep -qiF "${expected//\\/\\\\}" <<< "$loaded"; then pass "vantry-host.exe loads the DLL beside it"
else fail "vantry-host.exe loads the DLL beside it ($expected)"; echo "$loaded"; fi
report
