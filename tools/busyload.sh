#!/usr/bin/env bash
# Keeps this machine busy the way a venue laptop or a shared build machine can be, for
# running tests beside it: every core loaded, and loopback connections opened and closed by
# the thousand each second, so that ephemeral ports are taken and released all the time.
# Loopback only: the listener is its own (127.0.0.1, a port the system picks). Stops by
# itself after the given minutes, or at Ctrl-C / SIGTERM.
#
# Usage: tools/busyload.sh [--minutes N] [--cpu N] [--build SOURCE_DIR] [--clients N]
#                          [--held N] [--log FILE]
#   --minutes  how long (default 30)
#   --cpu      busy loops, one per core to load (default: every core)
#   --build    instead of busy loops, build SOURCE_DIR again and again in a scratch folder of
#              its own (cmake + ninja with --cpu jobs, no ccache), for as long
#   --clients  client processes opening and closing connections (default 4)
#   --held     connections kept open, each renewed every few seconds (default 500)
#   --log      where the figures go every 10 s (default: standard error)
#
# Example, the tests run beside it:
#   tools/busyload.sh --minutes 60 & (cd build && ctest -R 'Server|Program' --repeat until-fail:20)
set -euo pipefail

minutes=30 cpu=$(nproc) build="" clients=4 held=500 log=/dev/stderr
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --held) held=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
for n in "$minutes" "$cpu" "$clients" "$held"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "busyload: $n is not a whole number" >&2; exit 2; }
done
command -v python3 >/dev/null || { echo "busyload: python3 is needed for the loopback load" >&2; exit 1; }

seconds=$((minutes * 60))
scratch=$(mktemp -d)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT TERM

# ---- the cores ----
if [ -n "$build" ]; then
  (
    end=$((SECONDS + seconds))
    while ((SECONDS < end)); do
      rm -rf "$scratch/build"
      timeout $((end - SECONDS + 1)) cmake -S "$build" -B "$scratch/build" -G Ninja -DMIRVANE_TESTS=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null 2>&1 || true
      timeout $((end - SECONDS + 1)) cmake --build "$scratch/build" -j "$cpu" >/dev/null 2>&1 || true
    done
  ) &
  pids+=($!)
else
  for _ in $(seq "$cpu"); do
    timeout "$seconds" sh -c 'while :; do :; done' &
    pids+=($!)
  done
fi

# ---- loopback churn ----
cat >"$scratch/churn.py" <<'EOF'
import os, selectors, socket, sys, time, multiprocessing as mp

seconds, clients, held = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
end = time.monotonic() + seconds

def server(port_out, stop):
    # One loop: answers one byte per connection that sends one, and leaves the close to the
    # client; held connections send nothing and stay until their client closes them.
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    listener.setblocking(False)
    port_out.value = listener.getsockname()[1]
    sel = selectors.DefaultSelector()
    sel.register(listener, selectors.EVENT_READ)
    while time.monotonic() < end and not stop.is_set():
        for key, _ in sel.select(0.5):
            if key.fileobj is listener:
                for _ in range(256):
                    try:
                        conn, _ = listener.accept()
                    except OSError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ)
                continue
            conn = key.fileobj
            try:
                data = conn.recv(16)
                if data:
                    conn.send(b"k")
                    continue
            except OSError:
                pass
            sel.unregister(conn)
            conn.close()

def client(port, count, failed):
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"p")
                s.recv(1)
            with count.get_lock():
                count.value += 1
        except OSError:
            with failed.get_lock():
                failed.value += 1
            time.sleep(0.01)

def holder(port, n):
    # Connections kept open, renewed a slice at a time: established sockets beside the churn.
    conns = []
    while time.monotonic() < end:
        while len(conns) < n:
            try:
                conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            except OSError:
                time.sleep(0.05)
                break
        for s in conns[: max(1, n // 20)]:
            s.close()
        del conns[: max(1, n // 20)]
        time.sleep(0.25)
    for s in conns:
        s.close()

if __name__ == "__main__":
    port, stop = mp.Value("i", 0), mp.Event()
    count, failed = mp.Value("q", 0), mp.Value("q", 0)
    procs = [mp.Process(target=server, args=(port, stop), daemon=True)]
    procs[0].start()
    while port.value == 0:
        time.sleep(0.05)
    if held:
        procs.append(mp.Process(target=holder, args=(port.value, held), daemon=True))
    procs += [mp.Process(target=client, args=(port.value, count, failed), daemon=True) for _ in range(clients)]
    for p in procs[1:]:
        p.start()
    last, last_t = 0, time.monotonic()
    while time.monotonic() < end:
        time.sleep(min(10, max(0.1, end - time.monotonic())))
        now, done = time.monotonic(), count.value
        states = {}
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    for line in f.readlines()[1:]:
                        st = line.split()[3]
                        states[st] = states.get(st, 0) + 1
            except OSError:
                pass
        print("busyload: %d connections/s opened and closed on 127.0.0.1:%d, %d failed; machine-wide TCP: "
              "%d established, %d time-wait; load average %.1f"
              % ((done - last) / (now - last_t), port.value, failed.value, states.get("01", 0),
                 states.get("06", 0), os.getloadavg()[0]), file=sys.stderr, flush=True)
        last, last_t = done, now
    stop.set()
EOF
timeout $((seconds + 30)) python3 "$scratch/churn.py" "$seconds" "$clients" "$held" 2>>"$log" &
pids+=($!)

echo "busyload: $( [ -n "$build" ] && echo "a build of $build with $cpu jobs" || echo "$cpu busy loops" )," \
  "$clients loopback clients and $held held connections for $minutes min" >>"$log"
wait "${pids[@]}" 2>/dev/null || true
