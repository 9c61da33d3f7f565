# Sourced by the package tests: the client side of a server with TLS off on
# 127.0.0.1. getport alone needs nothing else; learn_ports and check_share
# use the tally of tests/wine/e2e_frame.sh (pass, fail, $work, $portmap).

# The port of an RPC program (version 3, TCP), asked of PORTMAP.
getport() {  # portmap-port program-as-four-escaped-bytes, e.g. '\x00\x01\x86\xa3'
  local portmap=$1 program=$2 reply fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$portmap"
  printf '\x80\x00\x00\x38\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x86\xa0\x00\x00\x00\x02'\
'\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'"$program"\
'\x00\x00\x00\x03\x00\x00\x00\x06\x00\x00\x00\x00' >&"$fd"
  reply=$(head -c 32 <&"$fd" 2>/dev/null | od -An -tu1 | tr -s ' \n' ' ')
  exec {fd}<&-
  # shellcheck disable=SC2086
  set -- $reply
  [ $# -eq 32 ] || return 1
  echo $(( ${31} * 256 + ${32} ))
}
nfs_program='\x00\x01\x86\xa3'
mount_program='\x00\x01\x86\xa5'

# Sets $nfs, $mount and $query (the nfs:// URL's query naming both) from
# PORTMAP on $portmap; ends the test when it gives none.
learn_ports() {
  nfs=$(getport "$portmap" "$nfs_program" || true)
  mount=$(getport "$portmap" "$mount_program" || true)
  if [[ "$nfs" =~ ^[1-9][0-9]*$ && "$mount" =~ ^[1-9][0-9]*$ ]]; then pass "PORTMAP gives the NFS and MOUNT ports"
  else fail "PORTMAP gives the NFS and MOUNT ports ($nfs, $mount)"; cat "$work/out" "$work/err"; exit 1; fi
  query="version=3&nfsport=$nfs&mountport=$mount"
}

# nfs-ls -R lists each entry (" SIZE PATH", as it prints them) and nfs-cat
# reads the file's text.
check_share() {  # file-path file-text entry...
  local file=$1 text=$2 tree entry
  shift 2
  tree=$(timeout 60 nfs-ls -R "nfs://127.0.0.1/?$query" 2>&1 || true)
  for entry in "$@"; do
    if grep -qF -- "$entry" <<< "$tree"; then pass "nfs-ls lists '$entry'"; else fail "nfs-ls lists '$entry'"; echo "$tree"; fi
  done
  if [ "$(timeout 60 nfs-cat "nfs://127.0.0.1/$file?$query" 2>&1)" = "$text" ]; then pass "nfs-cat reads $file"
  else fail "nfs-cat reads $file"; fi
}
