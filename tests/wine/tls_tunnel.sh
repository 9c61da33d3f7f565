# The tunnels of the Wine end-to-end tests, sourced by them: they set $work
# (where the identities NAME.pem and NAME.key lie) and the array tunnels
# (whose socat processes their cleanup ends).

# A plain TCP port on loopback that socat carries to a server port over TLS;
# its port lands in $tunnel_port (no command substitution: it would wait for
# the tunnel to end).
tunnel() {  # identity server-port
  local port
  tunnel_port=""
  for _ in 1 2 3 4 5; do
    port=$(( 40000 + RANDOM % 20000 ))
    ss -Htln "sport = :$port" | grep -q LISTEN && continue
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" \
      "OPENSSL:127.0.0.1:$2,verify=0,cert=$work/$1.pem,key=$work/$1.key" > /dev/null 2>&1 &
    tunnels+=($!)
    for _ in $(seq 1 200); do
      ss -Htln "sport = :$port" | grep -q LISTEN && { tunnel_port=$port; return 0; }
      sleep 0.025
    done
  done
  return 1
}
