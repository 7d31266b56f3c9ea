#!/usr/bin/env bash
# Load runs of the web server on loopback against its references, from one run: nginx (one
# worker, another loopback port) serving the same static file, and the round feed read from
# its file at every request (the read cache off, read_cache_mb = 0). Needs wrk and nginx
# (Debian packages) and an optimised build with the benchmarks (bench/run.sh makes it):
#
#   bench/web_bench.sh build-bench
#
# The event: a 500-player open from tools/demoevent (round 6 of 9 in progress: 250 boards,
# half of them with a result). Prints the server's memory after 1 000 and 100 000
# cookie-less requests, then one line per figure with its ratio and goal (for the static
# file the median of ROUNDS rounds, 3 unless set), then the venue scenario (bench_venue,
# VENUE_SECONDS long, 30 unless set). wrk: 64 connections, 10 s, its default 2 s time-out;
# the requests of the feed and of "with cookie" carry the zuuid cookie of one browser. Last,
# on a 4 000-player event published every 2 s, a phone's feed while an arbiter asks the
# check-in list in a loop (DOC_SECONDS, 30 unless set; see its part below). DOC_ONLY=1 runs
# that part alone.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
duration=${DURATION:-10s}
conns=${CONNS:-64}
venue_seconds=${VENUE_SECONDS:-30}

# Ports, the server's start and count_requests; this script writes its own app.ini.
source "$(dirname "$0")/serverlib.sh"
begin_scratch

# Installation folder linked from the build, a static file, the event folder.
inst=$work/inst
mkdir -p "$inst/lib" "$inst/rc/css" "$inst/rex" "$work/data"
chmod 755 "$work"
ln "$out/mirvane" "$inst/mirvane" 2>/dev/null || cp "$out/mirvane" "$inst/mirvane"
for f in "$out"/lib/*.so; do ln "$f" "$inst/lib/" 2>/dev/null || cp "$f" "$inst/lib/"; done
head -c 4096 /dev/urandom | base64 -w 76 > "$inst/rc/css/site.css"
port=$(free_port)
"$out/demoevent" --dir "$work/event" --open 500 --haley 0 --rr 0 --password bench > /dev/null
trn=OPEN
round=6

# Starts the server with app.ini's [general] lines "$@". Every client runs on loopback: one
# address holds as many connections as the venue's phones would.
start_server() {
    settings=("$@")
    serve_on_a_port write_settings launch_server logs_serving "$work/console.txt" 60 ||
        { echo "server did not start"; cat "$work/console.txt"; exit 1; }
    # Each start has a port of its own.
    feed="http://127.0.0.1:$port/mod/ronde.tbl/$trn/$round"
}
write_settings() {
    { echo "[general]"; echo "port=$1"; echo "max_connections_per_address=2000"
      for line in "${settings[@]}"; do echo "$line"; done; } > "$inst/app.ini"
}
stop_server() {
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    server_pid=
}

# The figures of one wrk run, from its own summary: "<req/s> <mean ms> <p99 ms> <errors>",
# errors being connection, read, write and time-out errors and non-2xx answers.
cat > "$work/stats.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("STATS %.1f %.3f %.3f %d\n",
        summary.requests / (summary.duration / 1e6), latency.mean / 1000, latency:percentile(99) / 1000,
        e.connect + e.read + e.write + e.timeout + e.status))
end
EOF
# load <connections> <duration> <url> [header], wrk on the cores pin_servers left it
client=()
load() {
    local args=(-t"$(( $1 > 1 ? 2 : 1 ))" -c"$1" -d"$2" -s "$work/stats.lua")
    [[ -n ${4:-} ]] && args+=(-H "$4")
    "${client[@]}" wrk "${args[@]}" "$3" | awk '/^STATS/ { print $2, $3, $4, $5 }'
}
zuuid_of() {
    curl -s -D - -o /dev/null "$1" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: zuuid=\([^;]*\).*/\1/p' | head -1
}

if [[ -z ${DOC_ONLY:-} ]]; then
# ---- the feed read from its file at every request (reference) ----
start_server "read_cache_mb = 0"
cookie="Cookie: zuuid=$(zuuid_of "$feed")"
curl -sf -o "$work/feed.json" -H "$cookie" "$feed"
boards=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["data"]))' "$work/feed.json")
read -r ref1_rps ref1_ms _ ref1_err < <(load 1 5s "$feed" "$cookie")
stop_server

# ---- the server as it runs ----
start_server

# Memory first, on the fresh server: cookie-less requests.
rss() { awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
count_run() { count_requests "$1" "http://127.0.0.1:$port/x2" "$conns"; }
count_run 1000
first=$(rss)
count_run 99000
last=$(rss)

nginx_conf() {
cat > "$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
user $(id -un);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx-tmp;
    server {
        listen 127.0.0.1:$1;
        root $inst;
    }
}
EOF
}
start_nginx nginx_conf

cookie="Cookie: zuuid=$(zuuid_of "http://127.0.0.1:$port/x2")"
static="http://127.0.0.1:$port/rc/css/site.css"
nstatic="http://127.0.0.1:$nport/rc/css/site.css"
curl -sf -o /dev/null -H "$cookie" "$feed"
read -r one_rps one_ms _ one_err < <(load 1 5s "$feed" "$cookie")
read -r feed_rps feed_ms feed_p99 feed_err < <(load "$conns" "$duration" "$feed" "$cookie")
read -r x2_rps _ _ x2_err < <(load "$conns" "$duration" "http://127.0.0.1:$port/x2")
read -r x2c_rps _ _ x2c_err < <(load "$conns" "$duration" "http://127.0.0.1:$port/x2" "$cookie")

# The static file against nginx, both servers on one core: rounds of the four loads side by
# side, the median of the rounds counts.
pin_servers
static_rows=() st_ratios=() stc_ratios=()
for ((r = 1; r <= ${ROUNDS:-3}; r++)); do
    read -r st _ _ st_err < <(load "$conns" "$duration" "$static")
    read -r stc _ _ stc_err < <(load "$conns" "$duration" "$static" "$cookie")
    read -r ng _ _ ng_err < <(load "$conns" "$duration" "$nstatic")
    read -r ngc _ _ ngc_err < <(load "$conns" "$duration" "$nstatic" "$cookie")
    st_ratios+=("$(awk -v a="$st" -v b="$ng" 'BEGIN { printf "%.3f", a / b }')")
    stc_ratios+=("$(awk -v a="$stc" -v b="$ngc" 'BEGIN { printf "%.3f", a / b }')")
    static_rows+=("$(printf '  round %d: mirvane %9s / %9s req/s, nginx %9s / %9s req/s (no cookie / cookie); errors %s; ratios %s / %s' \
        "$r" "$st" "$stc" "$ng" "$ngc" "$((st_err + stc_err + ng_err + ngc_err))" "${st_ratios[-1]}" "${stc_ratios[-1]}")")
done
# The venue runs as the server does at a venue, on every core.
unpin_server
venue=$("$out/bench_venue" --port "$port" --trn "$trn" --round "$round" --user arbitre --password bench \
        --phones 300 --arbiters 10 --seconds "$venue_seconds" --poll-ms 2000 --entry-ms 3000)
stop_server
fi

# ---- a phone's feed beside the lists and the publications of a 4 000-player event ----
# A 2 000-player open and a 2 000-player open fully played (demoevent --open 2000
# --extra-open 2000), published every 2 s (auto_publish 1) into the event folder, which
# /getevent serves: 4.3 MB. Between publications another program changes a rating in the
# second open's pairing file, so that each publication writes a new document. For
# DOC_SECONDS (30): an arbiter, logged in, asks /get_olist/ (the check-in list of the 4 000
# players) as fast as it is answered; four phones read /getevent (gzip taken) every 250 ms;
# one phone reads the round feed of the first open every 10 ms. Printed: the feed's p50,
# p99 and max, the lists answered and their slowest, the documents read and how many came
# gzip-encoded, the publications made.
rm -rf "$work/event"
"$out/demoevent" --dir "$work/event" --open 2000 --extra-open 2000 --publish 1 --password bench \
    > /dev/null
start_server
doc_seconds=${DOC_SECONDS:-30}
for _ in $(seq 600); do
    [[ -s $work/event/1event.json ]] && break
    sleep 0.5
done
doc_bytes=$(stat -c %s "$work/event/1event.json" 2>/dev/null || echo 0)
( end=$((SECONDS + doc_seconds + 5)); elo=0
  while (( SECONDS < end )); do
      elo=$((elo + 1))
      sqlite3 "$work/event/open2.zedu" "update joueur set Elo = 1500 + $elo % 7 where Ref = 1" 2>/dev/null || true
      sleep 2
  done ) &
changer=$!
cat > "$work/docload.py" <<'PYEOF'
import gzip, http.client, multiprocessing, statistics, sys, time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
FEED = "/mod/ronde.tbl/OPEN/6"

def connect():
    return http.client.HTTPConnection("127.0.0.1", port, timeout=60)

def cookie_of(answer, name):
    for key, value in answer.getheaders():
        if key.lower() == "set-cookie" and value.startswith(name + "="):
            return value.split(";")[0].split("=", 1)[1]
    return None

# Reads `path` every `pause` seconds until `until` on one kept-alive connection: answer
# times (ms), failures, and how many came gzip-encoded.
def reader(path, pause, until, headers, out):
    times, failures, packed = [], 0, 0
    conn = connect()
    while time.perf_counter() < until:
        start = time.perf_counter()
        try:
            conn.request("GET", path, headers=headers)
            answer = conn.getresponse()
            body = answer.read()
            if answer.status != 200:
                failures += 1
            elif answer.getheader("Content-Encoding") == "gzip":
                packed += 1
                gzip.decompress(body)
        except (OSError, http.client.HTTPException):
            failures += 1
            conn.close()
            conn = connect()
        times.append((time.perf_counter() - start) * 1000)
        if pause:
            time.sleep(max(0.0, pause - (time.perf_counter() - start)))
    out.put((path, times, failures, packed))

conn = connect()
conn.request("GET", "/x2")
answer = conn.getresponse()
answer.read()
zuuid = cookie_of(answer, "zuuid")
conn.request("POST", "/login", body="username=arbitre&password=bench",
             headers={"Cookie": "zuuid=" + zuuid, "Sec-Fetch-Site": "same-origin",
                      "Content-Type": "application/x-www-form-urlencoded"})
answer = conn.getresponse()
answer.read()
jeton = cookie_of(answer, "zjeton")
conn.close()
if not jeton:
    sys.exit("no login for the arbiter")
browser = {"Accept-Encoding": "gzip, deflate, br"}
arbiter = dict(browser, Cookie="zuuid=%s; zjeton=%s" % (zuuid, jeton))
phone = dict(browser, Cookie="zuuid=" + zuuid)
# The first feed and list load what they read: read once before the run is timed.
for path, headers in ((FEED, phone), ("/get_olist/", arbiter)):
    c = connect()
    c.request("GET", path, headers=headers)
    c.getresponse().read()
    c.close()

out = multiprocessing.Queue()
until = time.perf_counter() + seconds
jobs = [("/get_olist/", 0, arbiter), (FEED, 0.010, phone)] + [("/getevent", 0.25, browser)] * 4
procs = [multiprocessing.Process(target=reader, args=(p, w, until, h, out)) for p, w, h in jobs]
for proc in procs:
    proc.start()
results = [out.get() for _ in procs]
for proc in procs:
    proc.join()

def pct(times, q):
    ordered = sorted(times)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]

for path, times, failures, packed in results:
    if path == FEED:
        print("  phone's feed %s: %d reads, p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d"
              % (FEED, len(times), pct(times, 0.5), pct(times, 0.99), max(times), failures))
        print("FEED %.3f %.3f" % (pct(times, 0.99), max(times)))
lists = [r for r in results if r[0] == "/get_olist/"][0]
print("  arbiter's /get_olist/: %d lists, slowest %.0f ms, failures %d" % (len(lists[1]), max(lists[1]), lists[2]))
docs = [r for r in results if r[0] == "/getevent"]
print("  /getevent, 4 phones: %d documents, %d of them gzip-encoded, slowest %.0f ms, failures %d"
      % (sum(len(r[1]) for r in docs), sum(r[3] for r in docs), max(max(r[1]) for r in docs), sum(r[2] for r in docs)))
PYEOF
publications_before=$(grep -c "start publish orvanta" "$work/data/orvanta/orvanta.log" || true)
doc_load=$(python3 "$work/docload.py" "$port" "$doc_seconds")
publications=$(( $(grep -c "start publish orvanta" "$work/data/orvanta/orvanta.log" || true) - publications_before ))
kill "$changer" 2>/dev/null || true; wait "$changer" 2>/dev/null || true
stop_server
read -r doc_p99 doc_max < <(awk '/^FEED/ { print $2, $3 }' <<< "$doc_load")

if [[ -z ${DOC_ONLY:-} ]]; then
awk -v a="$first" -v b="$last" 'BEGIN { printf "rss after 1 000: %.1f MB, after 100 000: %.1f MB, growth %.1f MB (target <= 20)\n", a/1024, b/1024, (b-a)/1024 }'
echo "round feed /mod/ronde.tbl/$trn/$round: $boards boards"
printf '  read at every request, 1 connection : %9.1f req/s, %7.2f ms a request, errors %s\n' "$ref1_rps" "$ref1_ms" "$ref1_err"
printf '  kept, 1 connection                  : %9.1f req/s, %7.2f ms a request, errors %s\n' "$one_rps" "$one_ms" "$one_err"
printf '  kept, %d connections                : %9.1f req/s, p99 %7.2f ms, errors %s\n' "$conns" "$feed_rps" "$feed_p99" "$feed_err"
printf '%-26s %9s req/s  errors %s\n' "mirvane /x2" "$x2_rps" "$x2_err" "mirvane /x2 with cookie" "$x2c_rps" "$x2c_err"
echo "static file rc/css/site.css, uncompressed, against nginx (1 worker):"
printf '%s\n' "${static_rows[@]}"
echo "ratios (one run):"
printf '  %-58s %8s   (goal 0)\n' "round feed, $conns connections: errors at wrk's 2 s time-out" "$feed_err"
awk -v p="$feed_p99" -v s="$ref1_ms" -v k="$one_ms" 'BEGIN {
    printf "  %-58s %8.2f   (goal <= 5)\n", "round feed p99 / single request (file read)", p / s
    printf "  %-58s %8.2f   (for information)\n", "round feed p99 / single request (kept)", p / k }'
awk -v a="$feed_rps" -v b="$ref1_rps" 'BEGIN { printf "  %-58s %8.1f   (goal >= 20)\n", "round feed throughput / single connection (file read)", a / b }'
printf '  %-58s %8.2f   (goal >= 0.5)\n' "static file, no cookie: mirvane / nginx (median)" "$(median "${st_ratios[@]}")"
printf '  %-58s %8.2f   (goal >= 0.7)\n' "static file, zuuid cookie: mirvane / nginx (median)" "$(median "${stc_ratios[@]}")"
awk -v a="$x2c_rps" -v b="$x2_rps" 'BEGIN { printf "  %-58s %8.2f   (goal <= 1.3)\n", "/x2 with cookie / cookie-less throughput", a / b }'
echo "$venue"
fi
echo "a phone's feed while an arbiter asks /get_olist/ in a loop and the $((doc_bytes / 1000)) KB document is published every 2 s ($doc_seconds s, $publications publications):"
grep -v '^FEED' <<< "$doc_load"
printf '  %-58s %8.2f   (goal <= 10)\n' "phone's feed p99 (ms)" "$doc_p99"
printf '  %-58s %8.2f   (goal <= 25)\n' "phone's feed max (ms)" "$doc_max"
