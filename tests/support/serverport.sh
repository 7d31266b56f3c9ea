# Ports for the servers that test and benchmark scripts start (sourced).
#
# server_port
#   prints a loopback port outside the range the system hands to outgoing connections, on
#   which no socket was open a moment ago. Another server may still bind it first: start
#   servers through serve_on_a_port.
# serve_on_a_port SET START READY OUTPUT [LIMIT]
#   picks a port (in $port), calls "SET $port" (writes it where the server reads it), then
#   START (starts the server in the background and sets $server_pid, its standard output and
#   error going to OUTPUT), and waits until READY succeeds and the server holds the port's
#   listening socket. When the server ends saying that its port was taken, it starts again
#   on a new port, a few times. Fails (status 1, $server_pid empty) when the server ends for
#   another reason or does not serve within LIMIT seconds (default 180) of a start.

# Whether a TCP socket (any state, any address) has local port $1.
port_in_use() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'NR > 1 && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

server_port() {
  local low=32768 high=60999 below above n port
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  # Below 10000 are the ports of services a machine may run.
  below=$((low > 10000 ? low - 10000 : 0))
  above=$((high < 65535 ? 65535 - (high > 9999 ? high : 9999) : 0))
  for _ in $(seq 200); do
    if ((below + above == 0)); then
      port=$((1024 + (RANDOM * 32768 + RANDOM) % 64512))
    else
      n=$(((RANDOM * 32768 + RANDOM) % (below + above)))
      if ((n < below)); then port=$((10000 + n)); else port=$((65535 - (n - below))); fi
    fi
    port_in_use "$port" || { echo "$port"; return 0; }
  done
  echo "server_port: no free port found" >&2
  return 1
}

# Whether process $1 holds the socket listening on port $2 (and not some other server that
# happens to answer there).
listens_on() {
  local hex inode
  hex=$(printf ':%04X' "$2")
  for inode in $(awk -v p="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    find "/proc/$1/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q . && return 0
  done
  return 1
}

# Whether a server's output says its listening port was taken (mirvane's words, or nginx's).
says_port_taken() {
  grep -qE 'could not start on port .*Address already in use|ne peut pas écouter sur le port .*Address already in use|bind\(\) to .* failed \(98: Address already in use\)' \
    "$1" 2>/dev/null
}

serve_on_a_port() {
  local set_port=$1 start=$2 ready=$3 output=$4 limit=${5:-180} try started
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$(server_port) || return 1
    "$set_port" "$port"
    "$start"
    started=$SECONDS
    while kill -0 "$server_pid" 2>/dev/null; do
      "$ready" && listens_on "$server_pid" "$port" && return 0
      if ((SECONDS - started > limit)); then
        echo "serve_on_a_port: the server did not serve within $limit s" >&2
        kill -KILL "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null || true
        server_pid=
        return 1
      fi
      sleep 0.2
    done
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    says_port_taken "$output" || return 1
    echo "serve_on_a_port: port $port was taken, start $try; another port" >&2
  done
  return 1
}
