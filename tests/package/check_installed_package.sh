#!/usr/bin/env bash
# Installs the build into a prefix inside the build folder, builds the example
# host against it from a fresh folder once with CMake (find_package) and once
# with pkg-config, and has a real client (nfs-ls) list a folder each of them
# serves under an ordinary POSIX path.
# Usage: check_installed_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/vantryserver.h bin/vantry-host lib/cmake/Vantry/VantryConfig.cmake \
         lib/pkgconfig/vantryserver.pc share/man/man1/vantry-host.1.gz; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
soname=$(objdump -p "$prefix/lib/libvantryserver.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "libvantryserver.so.0" ] || { echo "SONAME is '$soname'"; exit 1; }
# The installed program loads the installed library.
"$prefix/bin/vantry-host" --help | grep -q -- "--json"

# Built with CMake from a fresh folder.
cmake -S "$source/examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
# Built with pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion vantryserver)" = "$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/vantryserver.pc")" ]
mkdir -p "$work/with-pkg-config"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/with-pkg-config/share_folder" "$source/examples/share_folder.c" \
   $(pkg-config --cflags --libs vantryserver) -pthread -Wl,-rpath,"$(pkg-config --variable=libdir vantryserver)"

source "$source/tests/package/plain_client.sh"

# The example speaks plain TCP to nfs-ls: TLS goes off through the marker in an
# application-data folder of the test's own.
export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Lumaro/cert"
touch "$APPDATA/Lumaro/cert/ssl_disable"

folder="$work/My Folder"
mkdir -p "$folder/sub"
printf 'hello' > "$folder/hello.txt"
printf 'nested!' > "$folder/sub/nested.txt"

for example in "$work/with-cmake/share_folder" "$work/with-pkg-config/share_folder"; do
  log="$work/example.log"
  started=""
  for attempt in 1 2 3 4 5; do
    port=$(( 20000 + RANDOM % 20000 ))
    "$example" "$port" "$folder/" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 200); do
      grep -q "^sharing" "$log" && { started=1; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -n "$started" ] && break
    wait "$pid" || true  # the port was taken: try another
  done
  [ -n "$started" ] || { echo "$example did not start:"; cat "$log"; exit 1; }
  nfs=$(getport "$port" "$nfs_program")
  mount=$(getport "$port" "$mount_program")
  listing=$(nfs-ls -R "nfs://127.0.0.1/?version=3&nfsport=$nfs&mountport=$mount")
  kill -TERM "$pid"
  wait "$pid" || { echo "$example exited with $?"; cat "$log"; exit 1; }
  for entry in " 5 My Folder/hello.txt" " 7 My Folder/sub/nested.txt"; do
    grep -qF -- "$entry" <<<"$listing" || { echo "$example: '$entry' not listed:"; echo "$listing"; exit 1; }
  done
  grep -q '"type" : "Mount"' "$log" || { echo "$example heard of no mount:"; cat "$log"; exit 1; }
  echo "$example serves $folder"
done
