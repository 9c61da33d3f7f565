#!/usr/bin/env bash
# Builds the Debian packages libvantryserver0, libvantryserver-dev and
# vantry-host (CPack's DEB generator) and leaves the three .deb files in DIR.
# The build, for the prefix /usr with Debian's hardening flags and without
# the tests, lies in VANTRY_PACKAGE_BUILD (default build-packages/ in the
# repository), so a second run only rebuilds what changed.
# The packages' Maintainer field is $VANTRY_DEB_MAINTAINER ("Name <address>";
# the owners set it, docs/decisions/packaging.md), a placeholder without it.
# Usage: scripts/build-packages.sh DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
build=${VANTRY_PACKAGE_BUILD:-"$root/build-packages"}
for tool in cmake ninja cpack dpkg-buildflags dpkg-shlibdeps gzip file objcopy; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# The compiler and linker flags Debian builds its packages with (fortify,
# stack protector, read-only relocations, immediate binding).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS

# Unset, the cache forgets an earlier run's value and the placeholder applies.
if [ -n "${VANTRY_DEB_MAINTAINER:-}" ]; then maintainer=(-DVANTRY_DEB_MAINTAINER="$VANTRY_DEB_MAINTAINER")
else maintainer=(-UVANTRY_DEB_MAINTAINER); fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DVANTRY_DEBIAN_PACKAGES=ON -DVANTRY_BUILD_TESTS=OFF -DVANTRY_BUILD_BENCH=OFF \
      "${maintainer[@]}" >/dev/null
ninja -C "$build" ${VANTRY_PACKAGE_JOBS:+-j "$VANTRY_PACKAGE_JOBS"} >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for package in libvantryserver0 libvantryserver-dev vantry-host; do
  deb=$(ls "$build/${package}_"*.deb)
  cp "$deb" "$out/"
  echo "$out/$(basename "$deb")"
done
