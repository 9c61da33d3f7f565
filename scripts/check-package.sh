#!/usr/bin/env bash
# Builds the Debian package (cpack -G DEB), installs it with dpkg -i, checks
# that the library, the header, vantry-host, its manual page, the CMake
# package and the pkg-config file are where a Linux developer looks for them,
# and removes it again with dpkg -r. Needs root (or sudo); refuses to run
# when a package of the same name is installed already, so the machine is
# left as it was found. Usage: scripts/check-package.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-package"}
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

if dpkg-query -W -f='${Status}' vantry 2>/dev/null | grep -q "install ok installed"; then
  echo "check-package: a vantry package is installed already; remove it first (dpkg -r vantry)"
  exit 1
fi
"$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRY_BUILD_TESTS=OFF
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vantry_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'

cleanup() { $sudo_cmd dpkg -r vantry >/dev/null 2>&1 || true; }
trap cleanup EXIT
$sudo_cmd dpkg -i "$deb" >/dev/null
fail() { echo "check-package: $*"; exit 1; }
for f in /usr/include/vantryserver.h /usr/bin/vantry-host /usr/share/man/man1/vantry-host.1; do
  [ -e "$f" ] || fail "$f is missing"
done
ldconfig -p | grep -q "libvantryserver.so.0 " || fail "the dynamic linker does not find libvantryserver.so.0"
pkg-config --exists vantryserver || fail "pkg-config does not find vantryserver"
vantry-host --help | grep -q -- "--json" || fail "vantry-host --help"
man -w vantry-host >/dev/null 2>&1 || [ ! -x "$(command -v man)" ] || fail "man does not find vantry-host"
probe=$(mktemp -d)
cat > "$probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(probe C)
find_package(Vantry REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE Vantry::vantryserver)
CMAKE
printf '#include <vantryserver.h>\nint main(void) { return GetVantryServerErrorInfo(0)[0] == %sS%s ? 0 : 1; }\n' "'" "'" > "$probe/probe.c"
cmake -S "$probe" -B "$probe/build" >/dev/null && cmake --build "$probe/build" >/dev/null && "$probe/build/probe" \
  || fail "find_package(Vantry) from the package"
rm -rf "$probe"

$sudo_cmd dpkg -r vantry >/dev/null
trap - EXIT
for f in /usr/include/vantryserver.h /usr/bin/vantry-host /usr/share/man/man1/vantry-host.1; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
! dpkg-query -W -f='${Status}' vantry 2>/dev/null | grep -q "install ok installed" || fail "still installed"
echo "check-package: the package installs and removes cleanly"
