#!/usr/bin/env bash
# Resource run of the web server on loopback: what a hostile device can make it hold. Needs
# wrk, curl and python3, and an optimised build:
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_TESTS=OFF \
#     && cmake --build build-bench --target mirvane webserver demoevent tourneypages roundpages \
#     && bench/resource_bench.sh build-bench
#
# The server runs with the login on, started under a soft descriptor limit of 1 024
# (`ulimit -Sn 1024`, which it raises to the hard limit); the clients run in other processes
# with their hard limit. HARD=1 sets the server's hard limit to 1 024 as well: it cannot
# raise it and caps its connections below it. Prints:
# - the session files created by 20 000 cookie-less requests to a protected route (target 0);
# - the answer time of /x2 alone and while 2 000 idle connections are open (median and
#   worst of 20 requests each), and how many of the idle connections the server closed;
# - the status of an over-long path (target 414) and of /x2 after it (target 200);
# - the server's resident memory at the start and after each part;
# - three rows of attacks from another process, each with /x2's answer time during it
#   (median and worst of 20, failures), the resident memory before and after, and the size
#   of the console log orvanta.log:
#   slow-body: SLOW connections (default 2 000) send the head of a login with a body of
#     1 000 bytes, then half of them one byte of it each second and the others nothing;
#   slow-login-body: four clients post 4 MB of "&" to /login and /connectors/jFileTree in a
#     loop while 100 connections each send 4 MiB minus one byte of a 4 MiB body and stop
#     (to /login as a form, to /connectors/jFileTree as application/octet-stream, in turn);
#   long-path-logging: four clients ask /def/multi_static/, /mod/ and /mod/zedu.player/
#     followed by as many characters as make an 8 KiB target, in turn, as fast as answered.
# and two rows that also count the answers of 20 logins of user arb from 127.0.0.1:
#   slow-reader: READERS connections (default 2 100) from 40 addresses (127.0.0.10 to
#     127.0.0.49) ask a 3 MB static file with a 4 KiB receive buffer and never read;
#   one-address-bodies: 16 connections from 127.0.0.60 each send 4 MiB minus one byte of a
#     4 MiB body and stop.
# Then a server on a 4 000-player event (demoevent --open 2000 --extra-open 2000, its event
# document published once, 4.3 MB): a phone on 127.0.0.2 reads the round feed
# /mod/ronde.tbl/OPEN/6 and /getevent in turn on one kept-alive connection (gzip taken, no
# validators), alone and while 64 kept-alive connections from 127.0.0.1 (wrk) ask one
# tournament page as fast as answered, FLOOD_SECONDS (default 10) per page. Each flood row
# prints the flood's answers, then the phone's reads with its slowest feed and slowest
# document (target: under 1 s each), and the server's resident memory before and after.
# Last, getevent-non-reader: NON_READERS connections (default 2 000) from 40 addresses ask
# /getevent (every other one taking gzip) with a 4 KiB receive buffer and never read; printed:
# /x2's answer time meanwhile and the server's resident memory before, during and after.
# PER_ADDRESS sets the server's max_connections_per_address (default: the installation's).
# ROWS names the attack rows to run (e.g. ROWS=slow-reader); given, only those run, without
# the parts before them and the flood after them.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
idle_count=${IDLE:-2000}
flood=${FLOOD:-20000}

source "$(dirname "$0")/serverlib.sh"
begin_scratch

make_installation
head -c 3000000 /dev/zero | tr '\0' r > "$inst/rc/large.bin"
port=$(free_port)
{ printf '[general]\nport=%s\n' "$port"
  if [[ -n ${PER_ADDRESS:-} ]]; then printf 'max_connections_per_address=%s\n' "$PER_ADDRESS"; fi
  printf '[param]\nuse_auth=1\nmy_secret=resource-bench-key\n[users]\narb=pw-arb\n'; } | tee "$inst/app.ini" > "$work/event/config.ini"
printf 'event:\n  name: Bench\ntournois: []\n' > "$work/event/event.yaml"
start_server 1024 "${HARD:+hard}"

rss() { awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' "/proc/$server_pid/status"; }
limit=$(awk '/Max open files/ { print $4 " soft / " $5 " hard" }' "/proc/$server_pid/limits")
echo "server descriptors: $limit"
echo "rss at start: $(rss)"

rows=${ROWS:-slow-body slow-login-body long-path-logging slow-reader one-address-bodies}
if [[ -z ${ROWS:-} ]]; then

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

fi

# ---- attacks with /x2 sampled while they run ----

cat > "$work/attack.py" <<'EOF'
import multiprocessing, resource, socket, statistics, sys, threading, time

row, port, server_pid, slow_count, readers = (sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                              int(sys.argv[5]))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
LOGIN = ("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n")

def connect(source="127.0.0.1", receive_buffer=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if source != "127.0.0.1":
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is left to connect
        s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s

def exchange(raw):
    s = connect()
    try:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()

def sample():
    times, failures = [], 0
    for _ in range(20):
        start = time.perf_counter()
        try:
            answer = exchange(b"GET /x2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            times.append((time.perf_counter() - start) * 1000)
            failures += 0 if answer.startswith(b"HTTP/1.1 200") else 1
        except OSError:
            failures += 1
        time.sleep(0.1)
    if times:
        return f"median {statistics.median(times):.2f} ms, worst {max(times):.2f} ms, failures {failures}"
    return f"no answer, failures {failures}"

def rss():
    with open(f"/proc/{server_pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return f"{int(line.split()[1]) / 1024:.1f} MB"

# Of connections that sent a request and wait: how many the server answered, closed, left open.
def fates(sockets):
    answered, closed, kept = {}, 0, 0
    for s in sockets:
        s.setblocking(False)
        try:
            data = s.recv(64, socket.MSG_PEEK)
            if data == b"":
                closed += 1
            else:
                key = data[9:12].decode(errors="replace")
                answered[key] = answered.get(key, 0) + 1
        except BlockingIOError:
            kept += 1
        except OSError:
            closed += 1
    text = ", ".join(f"answered {k} {n}" for k, n in sorted(answered.items()))
    return f"{text + ', ' if text else ''}closed unanswered {closed}, still open {kept}"

# Answers counted by kind: 2xx-3xx, 4xx, 503, another status, no answer.
KINDS = ["2xx-3xx", "4xx", "503", "other", "no answer"]

def status_of(raw):
    try:
        answer = exchange(raw)
        return int(answer[9:12]) if answer.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError):
        return 0

def count(counts, status):
    kind = 4 if status == 0 else 0 if status < 400 else 2 if status == 503 else 1 if status < 500 else 3
    with counts.get_lock():
        counts[kind] += 1

def counted(counts):
    return ", ".join(f"{name} {counts[i]}" for i, name in enumerate(KINDS) if counts[i])

def heavy_poster(target, stop, counts):
    body = b"&" * 4000000
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % (target, len(body)))
    while not stop.is_set():
        count(counts, status_of(head.encode() + body))

# 20 logins, one after the other, counted by kind.
def logins():
    counts = multiprocessing.Array("i", len(KINDS))
    form = b"username=arb&password=pw-arb"
    head = LOGIN.replace("\r\n\r\n", "\r\nConnection: close\r\n\r\n") % len(form)
    for _ in range(20):
        count(counts, status_of(head.encode() + form))
    return counted(counts)

def path_asker(stop, counts):
    # Paths as long as a routed target may be (8 KiB).
    targets = [p + "a" * (8192 - len(p)) for p in ("/def/multi_static/", "/mod/", "/mod/zedu.player/")]
    i = 0
    while not stop.is_set():
        count(counts, status_of(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                                 % targets[i % 3]).encode()))
        i += 1

def run_workers(target, args):
    stop = multiprocessing.Event()
    counts = multiprocessing.Array("i", len(KINDS))
    workers = [multiprocessing.Process(target=target, args=a + (stop, counts)) for a in args]
    for w in workers:
        w.start()
    return stop, counts, workers

def end_workers(stop, workers):
    stop.set()
    for w in workers:
        w.join()

# /x2's answer time, the logins and the memory while the connections are held; then their fates.
def measure_while_held(held, fates_label=None):
    time.sleep(1)
    print("  /x2 during:", sample())
    print("  logins during:", logins())
    print("  rss during:", rss())
    if fates_label:
        print(f"  {fates_label}: {fates(held)}")
    for s in held:
        s.close()

if row == "slow-body":
    held, start = [], time.perf_counter()
    for i in range(slow_count):
        try:
            s = connect()
            s.sendall((LOGIN % 1000).encode())
            held.append(s)
        except OSError as e:
            print("  could not open more connections:", e)
            break
    print(f"  {len(held)} connections sent a login head in {time.perf_counter() - start:.2f} s")
    stop = threading.Event()
    def trickle():
        while not stop.wait(1.0):
            for s in held[::2]:
                try:
                    s.send(b"u", socket.MSG_DONTWAIT)
                except OSError:
                    pass
    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(1)
    print("  /x2 during:", sample())
    print("  rss during:", rss())
    stop.set()
    print(f"  the {len(held)} connections: {fates(held)}")
    for s in held:
        s.close()
elif row == "slow-login-body":
    stop, counts, workers = run_workers(heavy_poster, [("/login",), ("/login",), ("/connectors/jFileTree",),
                                                       ("/connectors/jFileTree",)])
    held, cut = [], 0
    body = b"u" * (4 * 1024 * 1024 - 1)
    other = ("POST /connectors/jFileTree HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n")
    for i in range(100):
        try:
            s = connect()
            s.sendall(((LOGIN if i % 2 == 0 else other) % (4 * 1024 * 1024)).encode() + body)
            held.append(s)
        except OSError:
            cut += 1
    print(f"  100 bodies of 4 MiB minus one byte: {len(held)} sent whole, {cut} cut off while sending")
    time.sleep(1)
    print("  /x2 during:", sample())
    print("  rss during:", rss())
    end_workers(stop, workers)
    print(f"  posts of 4 MB of '&': {counted(counts)}")
    print(f"  the bodies sent whole: {fates(held)}")
    for s in held:
        s.close()
elif row == "slow-reader":
    held, start = [], time.perf_counter()
    ask = b"GET /rc/large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for i in range(readers):
        try:
            s = connect("127.0.0.%d" % (10 + i % 40), 4096)
            s.sendall(ask)
            held.append(s)
        except OSError:
            pass
    print(f"  {len(held)} of {readers} connections asked the file in {time.perf_counter() - start:.2f} s")
    measure_while_held(held)
elif row == "getevent-non-reader":
    # Phones that ask the event document and never read it: what each one costs the server
    # is the growth of its memory, the document's bytes being shared.
    held, start = [], time.perf_counter()
    for i in range(readers):
        accept = "Accept-Encoding: gzip, deflate, br\r\n" if i % 2 == 0 else ""
        try:
            s = connect("127.0.0.%d" % (10 + i % 40), 4096)
            s.sendall(("GET /getevent HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % accept).encode())
            held.append(s)
        except OSError:
            pass
    print(f"  {len(held)} of {readers} connections asked /getevent (half of them gzip taken) "
          f"in {time.perf_counter() - start:.2f} s")
    time.sleep(1)
    print("  /x2 during:", sample())
    print("  rss during:", rss())
    print(f"  the {len(held)} connections: {fates(held)}")
    for s in held:
        s.close()
elif row == "one-address-bodies":
    held = []
    body = b"u" * (4 * 1024 * 1024 - 1)
    head = ("POST /connectors/jFileTree HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % (4 * 1024 * 1024))
    for i in range(16):
        try:
            s = connect("127.0.0.60")
            s.sendall(head.encode() + body)
            held.append(s)
        except OSError:
            pass
    print(f"  16 bodies of 4 MiB minus one byte: {len(held)} sent whole")
    measure_while_held(held, "the bodies sent whole")
elif row == "long-path-logging":
    stop, counts, workers = run_workers(path_asker, [(), (), (), ()])
    time.sleep(1)
    print("  /x2 during:", sample())
    print("  rss during:", rss())
    time.sleep(2)
    end_workers(stop, workers)
    print(f"  long-path requests: {counted(counts)}")
EOF

log_file=$work/data/orvanta/orvanta.log
log_size() { echo "$(( $(stat -c %s "$log_file") / 1024 )) KiB"; }
for row in $rows; do
    echo "$row:"
    before=$(rss)
    log_before=$(log_size)
    python3 "$work/attack.py" "$row" "$port" "$server_pid" "${SLOW:-2000}" "${READERS:-2100}"
    echo "  rss before $before, after $(rss); orvanta.log $log_before before, $(log_size) after"
done

[[ -z ${ROWS:-} ]] || exit 0

# ---- one address flooding a tournament page, a phone on another one ----

stop_server() {
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    server_pid=
}
stop_server
rm -rf "$work/event"
"$out/demoevent" --dir "$work/event" --open 2000 --extra-open 2000 --publish 2 > /dev/null
# The event document is published once, then the server runs without publications.
start_server
for _ in $(seq 600); do
    [[ -s $work/event/1event.json ]] && break
    sleep 0.5
done
stop_server
[[ -s $work/event/1event.json ]] || { echo "the event document was not published"; exit 1; }
sed -i 's/^  auto_publish: .*/  auto_publish: 0/' "$work/event/event.yaml"
start_server
echo "4 000-player event, its document of $(stat -c %s "$work/event/1event.json") bytes:"

cat > "$work/flood.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("FLOOD %d %d %d\n", summary.requests, e.status,
        e.connect + e.read + e.write + e.timeout))
end
EOF
cat > "$work/phone.py" <<'EOF'
import http.client, subprocess, sys, time

port, seconds, page, lua = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
FEED, DOC = "/mod/ronde.tbl/OPEN/6", "/getevent"
HEADERS = {"Accept-Encoding": "gzip, deflate, br", "Sec-Fetch-Site": "same-origin"}

# Reads the feed and the document in turn, once and then until `until`; their answer times
# and failures.
def phone(until):
    times = {FEED: [], DOC: []}
    failures = 0
    conn = None
    while not times[FEED] or time.perf_counter() < until:
        for path in (FEED, DOC):
            start = time.perf_counter()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                                      source_address=("127.0.0.2", 0))
                conn.request("GET", path, headers=HEADERS)
                answer = conn.getresponse()
                answer.read()
                failures += answer.status != 200
                if answer.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                failures += 1
                if conn is not None:
                    conn.close()
                conn = None
            times[path].append((time.perf_counter() - start) * 1000)
    if conn is not None:
        conn.close()
    def worst(path):
        return f"{max(times[path]):.0f} ms" if times[path] else "none"
    return (f"phone on 127.0.0.2: {len(times[FEED])} feeds, slowest {worst(FEED)}; "
            f"{len(times[DOC])} documents, slowest {worst(DOC)}; failures {failures}")

if page == "-":
    # The first feed loads the tournament: read once before the phone is timed.
    phone(time.perf_counter())
    print("  " + phone(time.perf_counter() + seconds))
    sys.exit(0)
wrk = subprocess.Popen(["wrk", "-t2", "-c64", f"-d{seconds + 2:.0f}s", "-s", lua, f"http://127.0.0.1:{port}{page}"],
                       stdout=subprocess.PIPE, text=True)
time.sleep(1)
seen = phone(time.perf_counter() + seconds)
output, _ = wrk.communicate()
summary = [line.split() for line in output.splitlines() if line.startswith("FLOOD")]
if summary:
    answers, statuses, errors = summary[0][1:]
    print(f"  flood: {answers} answers, {statuses} of another status than 2xx-3xx, {errors} errors")
else:
    print("  flood: no summary from wrk")
print("  " + seen)
EOF
flood_seconds=${FLOOD_SECONDS:-10}
echo "phone, no flood:"
python3 "$work/phone.py" "$port" 5 - "$work/flood.lua"
for page in /mod/zedu.player/9 /mod/zedu.players /mod/zedu.ls_score /mod/zedu.ronde/1 /mod/zedu.ronde_js/1 \
            /mod/zedu.dbinfo; do
    echo "flood of $page from 64 connections of 127.0.0.1:"
    before=$(rss)
    python3 "$work/phone.py" "$port" "$flood_seconds" "$page" "$work/flood.lua"
    echo "  rss before $before, after $(rss)"
done
echo "getevent-non-reader:"
before=$(rss)
python3 "$work/attack.py" getevent-non-reader "$port" "$server_pid" 0 "${NON_READERS:-2000}"
sleep 1
echo "  rss before $before, after $(rss) (growth during: the 'rss during' less 'before')"
