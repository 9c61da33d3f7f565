#!/usr/bin/env bash
# Sets up the Windows cross toolchain on Debian 12: mingw-w64 and wine64 from
# Debian, OpenSSL 3 cross-built from Debian's own openssl source package, and
# GoogleTest cross-built from the sources of Debian's googletest package.
# Both builds are cached outside the clone and reused:
#   ${VANTRY_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantry-windows}/
#     openssl-<version>/   googletest-<version>/
# and the links openssl-current and googletest-current name the ones in use.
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
# GoogleTest's sources, what the OpenSSL build needs (perl, make), and what
# scripts/build-windows-package.sh needs.
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev wine wine64 googletest cmake ninja-build perl make dpkg-dev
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

# --- OpenSSL -----------------------------------------------------------------
openssl_dir() {
  # The cached build in use, or else the newest complete one.
  if [ -e "$cache/openssl-current" ] && complete "$cache/openssl-current"; then
    readlink -f "$cache/openssl-current"; return
  fi
  local d
  for d in $(ls -d "$cache"/openssl-3* 2>/dev/null | sort -V -r); do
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

# Fetches the newest openssl 3 source that the archive still serves: a
# security version can be listed before (or after) its files are reachable.
fetch_openssl_source() {
  local work=$1 version
  for version in $(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V -r -u); do
    case "$version" in 3.*) ;; *) continue ;; esac
    echo "fetching the openssl $version source package" >&2
    if (cd "$work" && apt-get source -qq --only-source "openssl=$version" >/dev/null 2>&1); then
      echo "$version"; return 0
    fi
    echo "openssl $version is not served, trying the previous version" >&2
    rm -rf "${work:?}"/*
  done
  return 1
}

build_openssl() {
  enable_sources
  local work version src dest
  work=$(mktemp -d "$cache/openssl-src.XXXXXX")
  trap 'rm -rf "$work"' RETURN
  chmod 755 "$work"  # apt's unprivileged download user writes here
  version=$(fetch_openssl_source "$work") || { echo "no openssl 3 source package could be fetched" >&2; return 1; }
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n1)
  dest="$cache/openssl-$version"
  rm -rf "$dest"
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

dir=$(openssl_dir)
if [ -n "$dir" ]; then use "$dir" openssl; else build_openssl; fi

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
echo "Windows toolchain ready: $(readlink -f "$cache/openssl-current"), $gtest"
