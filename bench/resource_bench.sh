#!/usr/bin/env bash
# Resource run of the web server on loopback: what a hostile device can make it hold. Needs
# wrk, curl and python3, and an optimised build:
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_TESTS=OFF \
#     && cmake --build build-bench --target mirvane webserver && bench/resource_bench.sh build-bench
#
# The server runs with the login on, started under a soft descriptor limit of 1 024
# (`ulimit -Sn 1024`, which it raises to the hard limit); the clients run in other processes
# with their hard limit. HARD=1 sets the server's hard limit to 1 024 as well: it cannot
# raise it and caps its connections below it. Prints:
# - the session files created by 20 000 cookie-less requests to a protected route (target 0);
# - the answer time of /x2 alone and while 2 000 idle connections are open (median and
#   worst of 20 requests each), and how many of the idle connections the server closed;
# - the status of an over-long path (target 414) and of /x2 after it (target 200);
# - the server's resident memory at the start and after each part.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
idle_count=${IDLE:-2000}
flood=${FLOOD:-20000}

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/serverlib.sh"

make_installation
port=$(free_port)
printf '[general]\nport=%s\n[param]\nuse_auth=1\nmy_secret=resource-bench-key\n' "$port" \
    | tee "$inst/app.ini" > "$work/event/config.ini"
printf 'event:\n  name: Bench\ntournois: []\n' > "$work/event/event.yaml"
start_server 1024 "${HARD:+hard}"

rss() { awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
limit=$(awk '/Max open files/ { print $4 " soft / " $5 " hard" }' "/proc/$server_pid/limits")
echo "server descriptors: $limit"
echo "rss at start: $(rss)"

# Cookie-less requests to a protected route (each answered by the redirect to the login).
protected=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/page/home")
echo "/page/home without a cookie: $protected (302: the login is asked)"
[[ -d $inst/tmp ]] || { echo "no sessions folder $inst/tmp"; exit 1; }
count_requests "$flood" "http://127.0.0.1:$port/page/home"
files=$( (find "$inst/tmp" -name '*.json' 2>/dev/null || true) | wc -l)
echo "session files after $flood cookie-less requests to /page/home: $files (target 0)"
echo "rss after the requests: $(rss)"

# Idle connections from another process, then the answer time of a plain request.
python3 - "$port" "$idle_count" <<'EOF'
import resource, socket, statistics, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def timed_get():
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /x2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ok = data.startswith(b"HTTP/1.1 200")
    return (time.perf_counter() - start) * 1000, ok

def sample(label):
    times, failures = [], 0
    for _ in range(20):
        try:
            ms, ok = timed_get()
            times.append(ms)
            failures += 0 if ok else 1
        except OSError:
            failures += 1
    if times:
        print(f"/x2 {label}: median {statistics.median(times):.2f} ms, worst {max(times):.2f} ms, failures {failures}")
    else:
        print(f"/x2 {label}: no answer, failures {failures}")

sample("alone")
idle = []
start = time.perf_counter()
for _ in range(count):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    except OSError as e:
        print("could not open more idle connections:", e)
        break
print(f"{len(idle)} idle connections opened in {time.perf_counter() - start:.2f} s")
time.sleep(1)
sample(f"with {len(idle)} idle connections")
closed = 0
for s in idle:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"idle connections closed by the server: {closed}")
for s in idle:
    s.close()
EOF
echo "rss with and after the idle connections: $(rss)"

long=$(head -c 30000 /dev/zero | tr '\0' a)
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/page/$long")
after=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/x2")
echo "over-long path (30 000 characters): $code (target 414), /x2 after it: $after (target 200)"
echo "rss at the end: $(rss)"
