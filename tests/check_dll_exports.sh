#!/usr/bin/env bash
# The DLL exports exactly the twelve entry points and nothing else, and
# imports nothing but Windows' own libraries (the run-times and OpenSSL are
# linked in).
set -euo pipefail
library="$1"
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
expected="Destroy GetCertFp GetVantryServerErrorInfo Init LogOnOff SetCallbackFunction SetPeerCertFp SetSvrIP Share Start Stop Unshare"
table=$("$objdump" -p "$library")
actual=$(echo "$table" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
imports=$(echo "$table" | awk '/DLL Name:/ {print toupper($3)}' | sort -u | tr '\n' ' ')
for dll in $imports; do
  case "$dll" in
    KERNEL32.DLL|MSVCRT.DLL|WS2_32.DLL|ADVAPI32.DLL|USER32.DLL|CRYPT32.DLL|BCRYPT.DLL|SHLWAPI.DLL|SHELL32.DLL|OLE32.DLL) ;;
    *) echo "imports a library that would have to ship beside it: $dll"; exit 1 ;;
  esac
done
echo "exports ok: $actual; imports: $imports"
