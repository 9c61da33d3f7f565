#!/usr/bin/env bash
# Installs the Debian packages a task needs, when missing.
#   scripts/install-deps.sh        everything: the build, the tests, the
#                                  packages' check, the benchmark and the fuzz runs
#   scripts/install-deps.sh demo   only what the library, vantry-host and the
#                                  client line the demo prints need
set -euo pipefail
demo=(build-essential cmake ninja-build pkg-config libssl-dev
      libsqlite3-dev  # the identity store
      libnfs-utils)  # nfs-ls, the client the demo's printed line runs
packages=("${demo[@]}" ccache openssl libgtest-dev libnfs-dev rpcbind socat stunnel4 iproute2 python3
          dpkg-dev file lintian  # scripts/build-packages.sh (CPack's DEB generator runs file) and the packages' check
          mono-mcs mono-runtime  # the .NET binding's test (bindings/dotnet)
          clang libclang-rt-14-dev)  # clang and its libFuzzer: the fuzz runs
case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  all) ;;
  *) echo "usage: $0 [demo]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
