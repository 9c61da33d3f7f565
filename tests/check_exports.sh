#!/usr/bin/env bash
# The library exports exactly the twelve entry points and nothing else.
set -euo pipefail
library="$1"
expected="Destroy GetCertFp GetVantryServerErrorInfo Init LogOnOff SetCallbackFunction SetPeerCertFp SetSvrIP Share Start Stop Unshare"
actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ"
  echo "expected: $expected"
  echo "actual:   $actual"
  exit 1
fi
echo "exports ok: $actual"
