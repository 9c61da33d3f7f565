# Sourced by the package tests: the port of an RPC program (version 3, TCP),
# asked of a PORTMAP that speaks plain TCP (TLS off) on 127.0.0.1.
getport() {  # portmap-port program-as-four-escaped-bytes, e.g. '\x00\x01\x86\xa3'
  local portmap=$1 program=$2 reply fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$portmap"
  printf '\x80\x00\x00\x38\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x86\xa0\x00\x00\x00\x02'\
'\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'"$program"\
'\x00\x00\x00\x03\x00\x00\x00\x06\x00\x00\x00\x00' >&"$fd"
  reply=$(head -c 32 <&"$fd" | od -An -tu1 | tr -s ' \n' ' ')
  exec {fd}<&-
  # shellcheck disable=SC2086
  set -- $reply
  [ $# -eq 32 ] || return 1
  echo $(( ${31} * 256 + ${32} ))
}
nfs_program='\x00\x01\x86\xa3'
mount_program='\x00\x01\x86\xa5'
