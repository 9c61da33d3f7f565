#!/usr/bin/env bash
# Builds the three Debian packages with scripts/build-packages.sh, unpacks
# them into a throw-away root (never into this machine's own system), checks
# what each holds and declares, builds a small host against the -dev
# package's CMake package and pkg-config file and runs it, runs the packaged
# vantry-host, and has lintian check the packages (no error allowed).
# Usage: check_debian_packages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work="$build/debian-package-test"
rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
trap 'rm -rf "$work"' EXIT
fail() { echo "check_debian_packages: $*"; exit 1; }
command -v lintian >/dev/null || fail "lintian is missing (bash scripts/install-deps.sh installs it)"

VANTRY_PACKAGE_BUILD="$build/debian-build" VANTRY_PACKAGE_JOBS=4 \
  bash "$source/scripts/build-packages.sh" "$work/debs" >/dev/null
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=$(sed -n '1s/^vantry (\([^)]*\)).*/\1/p' "$source/cmake/debian/changelog")
[ "$(ls "$work/debs" | wc -l)" -eq 3 ] || fail "not three files in the output folder: $(ls "$work/debs")"
deb() { echo "$work/debs/${1}_${version}_${arch}.deb"; }
for p in libvantryserver0 libvantryserver-dev vantry-host; do [ -f "$(deb "$p")" ] || fail "no $(deb "$p")"; done

# No file in two packages: they install side by side.
dupes=$(for p in libvantryserver0 libvantryserver-dev vantry-host; do
          dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}'; done | sort | uniq -d)
[ -z "$dupes" ] || fail "files in more than one package: $dupes"

root="$work/root"
for p in libvantryserver0 libvantryserver-dev vantry-host; do dpkg-deb -x "$(deb "$p")" "$root"; done
lib="$root/usr/lib/$multiarch"

# What each package holds.
files_of() { dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort | tr '\n' ' '; }
expect_files() {
  local package=$1; shift
  local want; want=$(printf '%s\n' "$@" "usr/share/doc/$package/changelog.Debian.gz" "usr/share/doc/$package/copyright" \
                     | sort | tr '\n' ' ')
  [ "$(files_of "$package")" = "$want" ] || fail "$package holds: $(files_of "$package"); expected: $want"
}
expect_files libvantryserver0 "usr/lib/$multiarch/libvantryserver.so.0" "usr/lib/$multiarch/libvantryserver.so.$(echo "$version" | cut -d- -f1)" \
  usr/share/lintian/overrides/libvantryserver0
expect_files libvantryserver-dev usr/include/vantryserver.h "usr/lib/$multiarch/libvantryserver.so" \
  "usr/lib/$multiarch/cmake/Vantry/VantryConfig.cmake" "usr/lib/$multiarch/cmake/Vantry/VantryConfigVersion.cmake" \
  "usr/lib/$multiarch/cmake/Vantry/VantryTargets.cmake" "usr/lib/$multiarch/cmake/Vantry/VantryTargets-release.cmake" \
  "usr/lib/$multiarch/pkgconfig/vantryserver.pc"
expect_files vantry-host usr/bin/vantry-host usr/share/man/man1/vantry-host.1.gz

[ "$(readlink "$lib/libvantryserver.so")" = libvantryserver.so.0 ] || fail "the unversioned link does not lead to the SONAME"
soname=$(objdump -p "$lib/libvantryserver.so.0" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libvantryserver.so.0 ] || fail "SONAME is '$soname'"
for binary in "$lib/libvantryserver.so.0" "$root/usr/bin/vantry-host"; do
  ! readelf -S "$binary" | grep -qE '\.symtab|\.debug_' || fail "$binary is not stripped"
  ! grep -qF ".comment" <<< "$(readelf -S "$binary")" || fail "$binary keeps the compilers' .comment section"
done
[ "$(stat -c %a "$(readlink -f "$lib/libvantryserver.so.0")")" = 644 ] || fail "the library is executable"
zcat "$root/usr/share/man/man1/vantry-host.1.gz" > "$work/vantry-host.1"
grep -q '^\.TH VANTRY-HOST 1' "$work/vantry-host.1" || fail "the manual page is no page"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -qx "\.SH $section" "$work/vantry-host.1" || fail "the manual page has no $section"
done
# Every option and command of --help has its entry.
for word in $("$root/usr/bin/vantry-host" --help | sed -n 's/^  \(--[a-z-]*\|share\|unshare\|allow\|quit\) .*/\1/p'); do
  entry="\\fB${word//-/\\-}\\fR"
  grep -qF -- "$entry" "$work/vantry-host.1" \
    || fail "the manual page has no entry for $word"
done
# man renders it without a warning.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$work/vantry-host.1" 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man warns of the manual page: $warnings"
for p in libvantryserver0 libvantryserver-dev vantry-host; do
  zcat "$root/usr/share/doc/$p/changelog.Debian.gz" | head -1 | grep -qF "vantry ($version)" \
    || fail "$p: the changelog's newest entry is not $version"
done

# What each package declares.
dpkg-deb -e "$(deb libvantryserver0)" "$work/control"
grep -qx "libvantryserver 0 libvantryserver0 (>= $version)" "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
# The symbols file names exactly the library's exports.
exported=$(nm -D --defined-only "$lib/libvantryserver.so.0" | awk '$2 == "T" {print $3 "@Base"}' | sort)
[ "$(head -1 "$work/control/symbols")" = "libvantryserver.so.0 libvantryserver0 #MINVER#" ] \
  || fail "symbols: the first line is $(head -1 "$work/control/symbols")"
[ "$(awk '$1 ~ /@Base$/ {print $1}' "$work/control/symbols" | sort)" = "$exported" ] \
  || fail "symbols lists $(cat "$work/control/symbols"); the library exports $exported"
[ "$(echo "$exported" | wc -l)" -eq 12 ] || fail "the library exports: $exported"
# The printed tunnel lines run socat or stunnel, and nfs-ls.
[ "$(dpkg-deb -f "$(deb vantry-host)" Recommends)" = "socat, libnfs-utils" ] || fail "vantry-host Recommends: $(dpkg-deb -f "$(deb vantry-host)" Recommends)"
[ "$(dpkg-deb -f "$(deb vantry-host)" Suggests)" = "stunnel4" ] || fail "vantry-host Suggests: $(dpkg-deb -f "$(deb vantry-host)" Suggests)"
for p in libvantryserver-dev vantry-host; do
  dpkg-deb -f "$(deb "$p")" Depends | grep -qF "libvantryserver0 (= $version)" || fail "$p does not depend on libvantryserver0 (= $version)"
done
dpkg-deb -f "$(deb libvantryserver0)" Depends | grep -q libssl3 || fail "libvantryserver0 does not depend on libssl3"
# SQLite is linked once the library calls the identity store; from then on
# the package must name it too.
if objdump -p "$lib/libvantryserver.so.0" | grep -q 'NEEDED.*libsqlite3\.so'; then
  dpkg-deb -f "$(deb libvantryserver0)" Depends | grep -q libsqlite3-0 || fail "libvantryserver0 does not depend on libsqlite3-0"
fi

# A small host built against the -dev package, once with CMake and once with
# pkg-config: it must link to the SONAME and load the library from the root.
probe="$work/probe"
mkdir -p "$probe"
cat > "$probe/probe.c" <<'C'
#include <stdio.h>
#include <string.h>
#include <vantryserver.h>
int main(void) {
    char fingerprint[65];
    if (strcmp(GetVantryServerErrorInfo(0), "Success") != 0) return 1;
    if (GetCertFp(fingerprint, sizeof fingerprint) != 0 || strlen(fingerprint) != 64) return 2;
    printf("fingerprint %s\n", fingerprint);
    return 0;
}
C
cat > "$probe/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(probe C)
find_package(Vantry 0 REQUIRED)
add_executable(probe probe.c)
target_link_libraries(probe PRIVATE Vantry::vantryserver)
CMAKE
cmake -S "$probe" -B "$probe/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null
ninja -C "$probe/cmake" >/dev/null
export PKG_CONFIG_PATH="$lib/pkgconfig" PKG_CONFIG_LIBDIR="$lib/pkgconfig"
[ "$(pkg-config --modversion vantryserver)" = "$(echo "$version" | cut -d- -f1)" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$probe/with-pkg-config" "$probe/probe.c" $(pkg-config --cflags --libs vantryserver) \
   -Wl,-rpath,"$(pkg-config --variable=libdir vantryserver)"
for program in "$probe/cmake/probe" "$probe/with-pkg-config"; do
  objdump -p "$program" | grep -q 'NEEDED *libvantryserver\.so\.0$' || fail "$program does not link to the SONAME"
  loaded=$(ldd "$program" | awk '$1 == "libvantryserver.so.0" {print $3}')
  [ "$(readlink -f "$loaded")" = "$(readlink -f "$lib/libvantryserver.so.0")" ] || fail "$program loads '$loaded'"
  "$program" | grep -qE '^fingerprint [0-9a-f]{64}$' || fail "$program did not run"
done

# The packaged program loads the packaged library beside it and serves.
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Lumaro/cert"
touch "$APPDATA/Lumaro/cert/ssl_disable"
served=""
for attempt in 1 2 3 4 5; do
  port=$(( 20000 + RANDOM % 20000 ))
  if (sleep 2; echo quit) | LD_DEBUG=files "$root/usr/bin/vantry-host" --portmap-port "$port" >"$work/host.log" 2>&1; then
    served=1; break
  fi
done
[ -n "$served" ] || { cat "$work/host.log"; fail "the packaged vantry-host did not run"; }
grep -q "^serving " "$work/host.log" || { cat "$work/host.log"; fail "the packaged vantry-host did not serve"; }
grep -q "file=$lib/libvantryserver.so.0 .*dynamically loaded" "$work/host.log" \
  || { grep "libvantryserver" "$work/host.log"; fail "vantry-host did not load the packaged library"; }

lintian --fail-on error "$(deb libvantryserver0)" "$(deb libvantryserver-dev)" "$(deb vantry-host)" 2>/dev/null \
  || fail "lintian reports errors"
# Its pedantic and informational tags too, but for the two warnings that are
# no fault (docs/decisions/packaging.md).
tags=$(lintian --pedantic -I "$(deb libvantryserver0)" "$(deb libvantryserver-dev)" "$(deb vantry-host)" 2>/dev/null \
       | grep -vE ' (initial-upload-closes-no-bugs|maintscript-calls-ldconfig) ' || true)
[ -z "$tags" ] || fail "lintian --pedantic -I reports: $tags"
echo "check_debian_packages: the three packages hold, declare and do what they should"
