#!/usr/bin/env bash
# Sets up the Windows cross toolchain on Debian 12: mingw-w64 and wine64 from
# Debian, OpenSSL 3 cross-built from Debian's own openssl source package,
# SQLite's amalgamation made from Debian's sqlite3 source package and
# cross-built into a static library, and GoogleTest cross-built from the
# sources of Debian's googletest package.
# The builds are cached outside the clone and reused:
#   ${VANTRY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantry-windows}/
#     openssl-<version>/   sqlite-<version>/   googletest-<version>/
# and the links openssl-current, sqlite-current and googletest-current name
# the ones in use.
# Prints nothing but progress; the toolchain file finds the builds through the links.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ~ rather than $HOME: CI may run without HOME set.
cache=${VANTRY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$(cd ~ && pwd)/.cache}/vantry-windows}
jobs=${VANTRY_JOBS:-$(nproc)}
prefix=x86_64-w64-mingw32
mkdir -p "$cache"

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

# Debian packages: the -posix compilers (std::thread needs winpthreads), Wine,
# GoogleTest's sources, what the OpenSSL build needs (perl, make), what making
# SQLite's amalgamation needs (a native compiler for its generators, tclsh),
# and what scripts/build-windows-package.sh needs.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine wine64 googletest cmake ninja-build perl make dpkg-dev gcc tcl
          llvm zip unzip)  # the Windows package: llvm-dlltool makes the MSVC import library
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}"
fi

complete() { [ -f "$1/.complete" ]; }
use() { ln -sfn "$(basename "$1")" "$cache/$2-current"; }

# The cached build of NAME in use, or else the newest complete one whose
# folder matches NAME-PATTERN.
cached_dir() {
  local name=$1 pattern=$2 d
  if [ -e "$cache/$name-current" ] && complete "$cache/$name-current"; then
    readlink -f "$cache/$name-current"; return
  fi
  for d in $(ls -d "$cache"/$name-$pattern 2>/dev/null | sort -V -r); do
    complete "$d" && { echo "$d"; return; }
  done
}

# Adds a deb-src entry for the Debian suites the system already uses, so that
# apt can fetch source packages.
enable_sources() {
  if apt-get source --print-uris -qq openssl >/dev/null 2>&1; then return; fi
  local list=/etc/apt/sources.list.d/vantry-deb-src.sources
  echo "adding Debian source entries ($list)"
  $sudo_cmd tee "$list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo_cmd apt-get update -qq
}

# Fetches the newest source of PACKAGE whose version matches PATTERN that the
# archive still serves into WORK and prints that version: a security version
# can be listed before (or after) its files are reachable.
fetch_source() {
  local package=$1 pattern=$2 work=$3 version
  for version in $(apt-cache showsrc "$package" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V -r -u); do
    case "$version" in $pattern) ;; *) continue ;; esac
    echo "fetching the $package $version source package" >&2
    if (cd "$work" && apt-get source -qq --only-source "$package=$version" >/dev/null 2>&1); then
      echo "$version"; return 0
    fi
    echo "$package $version is not served, trying the previous version" >&2
    rm -rf "${work:?}"/*
  done
  return 1
}

# Fetches the newest 3.x source of PACKAGE into a new folder and sets the
# caller's work (that folder, for the caller to remove), version, src (the
# unpacked tree) and dest (the emptied cache folder NAME-<version>).
get_source() {
  local package=$1 name=$2
  enable_sources
  work=$(mktemp -d "$cache/$name-src.XXXXXX")
  chmod 755 "$work"  # apt's unprivileged download user writes here
  version=$(fetch_source "$package" '3.*' "$work") || { echo "no $package 3 source package could be fetched" >&2; return 1; }
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n1)
  dest="$cache/$name-$version"
  rm -rf "$dest"
}

# --- OpenSSL -----------------------------------------------------------------
build_openssl() {
  local work="" version src dest
  trap 'rm -rf "$work"' RETURN
  get_source openssl openssl || return 1
  echo "cross-building OpenSSL $version (static, mingw64) into $dest"
  # Static libraries only: the DLL carries OpenSSL inside it, so a host ships
  # one file and no libcrypto/libssl DLL can be planted beside it.
  (cd "$src" && ./Configure mingw64 no-shared no-tests --prefix="$dest" --libdir=lib \
      CC=$prefix-gcc-posix AR=$prefix-ar RANLIB=$prefix-ranlib RC=$prefix-windres >/dev/null \
    && make -j"$jobs" >/dev/null 2>"$work/build.log" \
    && make install_sw >/dev/null) || { tail -n 40 "$work/build.log" >&2; return 1; }
  touch "$dest/.complete"
  use "$dest" openssl
}

dir=$(cached_dir openssl '3*')
if [ -n "$dir" ]; then use "$dir" openssl; else build_openssl; fi

# --- SQLite ------------------------------------------------------------------
# Debian's sqlite3 source package is SQLite's full tree with Debian's fixes
# applied; its own build makes the one-file amalgamation (sqlite3.c), which
# is compiled once for Windows into lib/libsqlite3.a beside include/sqlite3.h.
build_sqlite() {
  local work="" version src dest
  trap 'rm -rf "$work"' RETURN
  get_source sqlite3 sqlite || return 1
  echo "making SQLite $version's amalgamation and cross-building it (static, mingw64) into $dest"
  mkdir "$work/build"
  # Threads share connections under the library's own locks; the DLL loads
  # no extension, keeps no memory statistics and takes no double-quoted
  # strings for names.
  (cd "$work/build" && "$src/configure" >/dev/null 2>"$work/build.log" \
    && make sqlite3.c >/dev/null 2>>"$work/build.log" \
    && mkdir -p "$dest/include" "$dest/lib" \
    && $prefix-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DEFAULT_MEMSTATUS=0 \
         -DSQLITE_DQS=0 -c sqlite3.c -o sqlite3.o 2>>"$work/build.log" \
    && $prefix-ar rcs "$dest/lib/libsqlite3.a" sqlite3.o \
    && cp sqlite3.h sqlite3ext.h "$dest/include/") || { tail -n 40 "$work/build.log" >&2; return 1; }
  touch "$dest/.complete"
  use "$dest" sqlite
}

dir=$(cached_dir sqlite '3*')
if [ -n "$dir" ]; then use "$dir" sqlite; else build_sqlite; fi

# --- GoogleTest ---------------------------------------------------------------
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
gtest="$cache/googletest-$gtest_version"
if ! complete "$gtest"; then
  echo "cross-building GoogleTest $gtest_version into $gtest"
  work=$(mktemp -d "$cache/googletest-build.XXXXXX")
  rm -rf "$gtest"
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_INSTALL_PREFIX="$gtest" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
  ninja -C "$work" -j"$jobs" install >/dev/null
  rm -rf "$work"
  touch "$gtest/.complete"
fi
use "$gtest" googletest
echo "Windows toolchain ready: $(readlink -f "$cache/openssl-current"), $(readlink -f "$cache/sqlite-current"), $gtest"
