#!/usr/bin/env bash
# What one request costs the server against nginx, from one run on loopback: the instructions
# per request that callgrind counts in each (all its threads) over exactly COUNT (2 000)
# kept-alive requests on CONNS (8) connections, after WARM (200) to warm up, for the four
# requests below, nginx (one process, gzip_static) serving the very same bytes as files; and
# the logged-in browser's round feed against a phone's in requests a second (wrk, CONNS
# connections, ROUNDS (3) rounds of DURATION (5 s) side by side, the median counts). Needs
# valgrind, wrk and nginx (Debian packages) and an optimised build with the benchmarks
# (bench/run.sh makes it):
#
#   bench/cost.sh build-bench
#
# The event: a 500-player open from tools/demoevent (round 6 of 9 in progress: 250 boards,
# half of them with a result), the build's page files and style sheet. The phone sends its
# zuuid cookie; the logged-in browser its zuuid and its zjeton (a login of the demo's arbiter).
# Gzip requests carry a browser's "Accept-Encoding: gzip, deflate, br". With DUMPS set to a
# folder, each count's callgrind dump is kept there (callgrind.out.<server>-<request>), for
# callgrind_annotate.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
count=${COUNT:-2000}
warm=${WARM:-200}
conns=${CONNS:-8}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}

source "$(dirname "$0")/serverlib.sh"
begin_scratch

make_installation
link_pages
port=$(free_port)
printf '[general]\nport = %s\n' "$port" > "$inst/app.ini"
"$out/demoevent" --dir "$work/event" --open 500 --haley 0 --rr 0 --password bench > /dev/null
feed_path=/mod/ronde.tbl/OPEN/6
css_path=/rc/mirvane.css
accept="Accept-Encoding: gzip, deflate, br"

stop() {  # stop <pid variable>
    local pid=${!1}
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    printf -v "$1" '%s' ''
}
cookie_value() {  # the value of cookie $1 in the head $2
    tr -d '\r' < "$2" | sed -n "s/^[Ss]et-[Cc]ookie: $1=\([^;]*\).*/\1/p" | head -1
}

# ---- the server as it runs: the two browsers, the bytes for nginx, requests a second ----
start_server
base="http://127.0.0.1:$port"
curl -sf -D "$work/phone.txt" -o /dev/null "$base/x2"
phone=$(cookie_value zuuid "$work/phone.txt")
curl -sf -D "$work/arbiter.txt" -o /dev/null "$base/x2"
arbiter_zuuid=$(cookie_value zuuid "$work/arbiter.txt")
curl -s -D "$work/login.txt" -o /dev/null -H "Sec-Fetch-Site: same-origin" -H "Cookie: zuuid=$arbiter_zuuid" \
    --data "username=arbitre&password=bench" "$base/login"
arbiter_jeton=$(cookie_value zjeton "$work/login.txt")
[[ -n $phone && -n $arbiter_zuuid && -n $arbiter_jeton ]] || { echo "no cookies from the server"; cat "$work/login.txt"; exit 1; }
phone_cookie="Cookie: zuuid=$phone"
arbiter_cookie="Cookie: zuuid=$arbiter_zuuid; zjeton=$arbiter_jeton"

mkdir -p "$work/www/mod/ronde.tbl/OPEN" "$work/www/rc"
curl -sf -H "$phone_cookie" -o "$work/www$feed_path" "$base$feed_path"
cp "$inst$css_path" "$work/www$css_path"
gzip -9 -k -n "$work/www$feed_path" "$work/www$css_path"
curl -sf -o /dev/null -H "$accept" -H "$arbiter_cookie" -D "$work/feed-head.txt" "$base$feed_path"
grep -qi '^content-encoding: gzip' "$work/feed-head.txt" || { echo "the feed is not sent gzip-encoded"; exit 1; }

cat > "$work/stats.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("STATS %.1f %d\n", summary.requests / (summary.duration / 1e6),
        e.connect + e.read + e.write + e.timeout + e.status))
end
EOF
rate() {  # requests a second and errors of the gzip feed with cookie header $1
    wrk -t2 -c"$conns" -d"$duration" -s "$work/stats.lua" -H "$accept" -H "$1" "$base$feed_path" |
        awk '/^STATS/ { print $2, $3 }'
}
rate_rows=() rate_ratios=()
for ((r = 1; r <= rounds; r++)); do
    read -r in_rps in_err < <(rate "$arbiter_cookie")
    read -r ph_rps ph_err < <(rate "$phone_cookie")
    rate_ratios+=("$(awk -v a="$in_rps" -v b="$ph_rps" 'BEGIN { printf "%.3f", a / b }')")
    rate_rows+=("$(printf '  round %d: logged in %9s req/s, phone %9s req/s, errors %s; ratio %s' \
        "$r" "$in_rps" "$ph_rps" "$((in_err + ph_err))" "${rate_ratios[-1]}")")
done
stop server_pid

# ---- instructions per request under callgrind ----
mkdir -p "$work/cg"
# ir <pid> <name> <target> <header>...: the instructions of COUNT requests after WARM, from
# one dump of the counters zeroed between the two.
ir() {
    local pid=$1 name=$2 target=$3 p=$port
    shift 3
    local args=() h
    for h in "$@"; do args+=(--header "$h"); done
    [[ $name == nginx* ]] && p=$nport
    "$out/bench_cost" --port "$p" --target "$target" --count "$warm" --conns "$conns" "${args[@]}"
    callgrind_control --zero "$pid" > /dev/null 2>&1
    "$out/bench_cost" --port "$p" --target "$target" --count "$count" --conns "$conns" "${args[@]}"
    callgrind_control --dump="$name" "$pid" > /dev/null 2>&1
    local dump
    dump=$(grep -l "^desc: Trigger: dump $name\$" "$work"/cg/*.*) || { echo "no callgrind dump for $name" >&2; exit 1; }
    [[ -n ${DUMPS:-} ]] && mkdir -p "$DUMPS" && cp "$dump" "$DUMPS/callgrind.out.$name"
    awk '/^(summary|totals):/ { print $2; exit }' "$dump"
}
# The four requests, for the server ("mirvane") or nginx ("nginx"), each named in its dump.
four() {
    local who=$1 pid=$2
    feed_in=$(ir "$pid" "$who-feed-in" "$feed_path" "$accept" "$arbiter_cookie")
    feed_phone=$(ir "$pid" "$who-feed-phone" "$feed_path" "$accept" "$phone_cookie")
    css_gz=$(ir "$pid" "$who-css-gz" "$css_path" "$accept" "$arbiter_cookie")
    css_plain=$(ir "$pid" "$who-css-plain" "$css_path" "$arbiter_cookie")
}
callgrind=(valgrind --tool=callgrind --callgrind-out-file="$work/cg/%p")

server_wrapper=("${callgrind[@]}")
serve_on_a_port set_port_lines launch_server logs_serving "$work/console.txt" 600 2>/dev/null ||
    { echo "the server did not start under callgrind"; cat "$work/console.txt"; exit 1; }
four mirvane "$server_pid"
m=("$feed_in" "$feed_phone" "$css_gz" "$css_plain")
stop server_pid

nginx_conf() {
cat > "$work/nginx.conf" <<EOF
daemon off;
master_process off;
user $(id -un);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    include /etc/nginx/mime.types;
    access_log off;
    client_body_temp_path $work/nginx-tmp;
    gzip_static on;
    gzip_vary on;
    server {
        listen 127.0.0.1:$1;
        root $work/www;
    }
}
EOF
}
nginx_wrapper=("${callgrind[@]}")
start_nginx nginx_conf
four nginx "$nginx_pid"
n=("$feed_in" "$feed_phone" "$css_gz" "$css_plain")
stop nginx_pid

echo "instructions per request (callgrind, all threads; $count kept-alive requests on $conns connections after $warm):"
printf '  %-52s %10s %10s %7s\n' request mirvane nginx ratio
labels=("round feed $feed_path, gzip, logged in" "round feed $feed_path, gzip, phone"
        "style sheet ${css_path#/}, gzip, logged in" "style sheet ${css_path#/}, as it is, logged in")
goals=(2 2 1.5 1.5)
for i in 0 1 2 3; do
    awk -v l="${labels[$i]}" -v a="${m[$i]}" -v b="${n[$i]}" -v c="$count" -v g="${goals[$i]}" 'BEGIN {
        printf "  %-52s %10.0f %10.0f %7.2f   (goal <= %s)\n", l, a / c, b / c, a / b, g }'
done
echo "round feed, gzip, $conns connections, $rounds rounds of $duration (wrk):"
printf '%s\n' "${rate_rows[@]}"
printf '  %-52s %29.2f   (goal >= 0.8)\n' "logged in / phone, requests a second (median)" "$(median "${rate_ratios[@]}")"
