#!/usr/bin/env bash
# Builds the Windows binary package: a zip for Windows host authors with the
# stripped vantryserver.dll and vantry-host.exe, the header, a .def file of
# the twelve exports, import libraries for MinGW (vantryserver.dll.a) and
# MSVC (vantryserver.lib), the examples, the .NET binding and a README; and
# beside it a zip of the two binaries' debug information, which unpacked
# over the first puts each .debug file beside its binary (where gdb finds
# it by the binary's .gnu_debuglink). Both land in DIR.
# The cross build (RelWithDebInfo, without the tests) lies in
# VANTRY_WINDOWS_PACKAGE_BUILD (default build-windows-package/); a folder
# that is already configured (the Windows test build) is built as it is.
# Usage: scripts/build-windows-package.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=${VANTRY_WINDOWS_PACKAGE_BUILD:-"$root/build-windows-package"}
triple=x86_64-w64-mingw32
export VANTRY_WINDOWS_CACHE=${VANTRY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$(cd ~ && pwd)/.cache}/vantry-windows}
"$root/scripts/setup-windows-toolchain.sh"
for tool in cmake ninja "$triple-objcopy" llvm-dlltool zip; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup-windows-toolchain.sh installs it)" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVANTRY_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" ${VANTRY_PACKAGE_JOBS:+-j "$VANTRY_PACKAGE_JOBS"} vantryserver vantry-host >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "$0: no project version in $build/CMakeCache.txt" >&2; exit 1; }

name="vantry-$version-windows-x64"
stage="$build/windows-package"
rm -rf "$stage"
mkdir -p "$stage/$name"/{bin,lib,include,examples/dotnet,bindings/dotnet} "$stage/debug/$name/bin"
top="$stage/$name"

# Each binary stripped, its debug information in NAME.debug, linked by name and CRC.
for binary in vantryserver.dll vantry-host.exe; do
  debug="$stage/debug/$name/bin/$binary.debug"
  "$triple-objcopy" --only-keep-debug "$build/$binary" "$debug"
  "$triple-objcopy" --strip-all --add-gnu-debuglink="$debug" "$build/$binary" "$top/bin/$binary"
done

# The .def file from the one list of exports the Linux linker uses too.
{
  echo "LIBRARY vantryserver.dll"
  echo "EXPORTS"
  sed -n '/global:/,/local:/p' "$root/src/host/exports.map" | tr ' ;' '\n\n' | grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort | sed 's/^/    /'
} > "$top/lib/vantryserver.def"
cp "$build/vantryserver.dll.a" "$top/lib/"
llvm-dlltool -m i386:x86-64 -d "$top/lib/vantryserver.def" -l "$top/lib/vantryserver.lib"

cp "$root/include/vantryserver.h" "$top/include/"
cp "$root/examples/share_folder.c" "$top/examples/"
cp "$root/examples/dotnet/ShareFolder.cs" "$top/examples/dotnet/"
cp "$root/bindings/dotnet/VantryServer.cs" "$top/bindings/dotnet/"
sed "s/@VERSION@/$version/g" "$root/cmake/windows/README.md" > "$top/README.md"

rm -f "$out/$name.zip" "$out/$name-debug.zip"
(cd "$stage" && zip -qrX "$out/$name.zip" "$name")
(cd "$stage/debug" && zip -qrX "$out/$name-debug.zip" "$name")
echo "$out/$name.zip"
echo "$out/$name-debug.zip"
