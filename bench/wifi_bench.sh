#!/usr/bin/env bash
# The venue's Wi-Fi at a round's start, from one run on loopback: the bytes each of 300
# phones moves to open the round page and follow its feed, today's against now (bench_wifi),
# then the throughput of the gzip-encoded feed and style sheet against nginx (one worker,
# gzip_static: the same bytes, compressed beforehand) serving them as files, every request
# with a browser's "Accept-Encoding: gzip, deflate, br" and one browser's zuuid cookie.
# Needs wrk and nginx (Debian packages) and an optimised build with the benchmarks
# (bench/run.sh makes it):
#
#   bench/wifi_bench.sh build-bench
#
# The event: a 500-player open from tools/demoevent (round 6 of 9 in progress: 250 boards,
# half of them with a result), read without the login (public_read), the page files, style
# sheet, script and icon of the build.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
conns=${CONNS:-64}
phones=${PHONES:-300}

source "$(dirname "$0")/serverlib.sh"
begin_scratch

make_installation
link_pages
port=$(free_port)
# Every phone comes from loopback here: one address holds them all.
printf '[general]\nport = %s\nmax_connections_per_address = 2000\n' "$port" > "$inst/app.ini"
"$out/demoevent" --dir "$work/event" --open 500 --haley 0 --rr 0 --password bench > /dev/null
# The players read their cards without the login, as the README's event lets them.
sed -i 's/^\(  use_auth: 1\)$/\1\n  public_read: 1/' "$work/event/event.yaml"
grep -q '^  public_read: 1$' "$work/event/event.yaml" || { echo "cannot set public_read in the event"; exit 1; }
trn=OPEN
round=6
start_server
base="http://127.0.0.1:$port"

"$out/bench_wifi" --port "$port" --trn "$trn" --round "$round" --user arbitre --password bench --phones "$phones"

# The same bytes as files for nginx, each beside its gzip form.
cookie="Cookie: zuuid=$(curl -s -D - -o /dev/null "$base/x2" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: zuuid=\([^;]*\).*/\1/p' | head -1)"
accept="Accept-Encoding: gzip, deflate, br"
mkdir -p "$work/www/rc"
curl -sf -H "$cookie" -o "$work/www/feed.json" "$base/mod/ronde.tbl/$trn/$round"
cp "$inst/rc/mirvane.css" "$work/www/rc/mirvane.css"
gzip -9 -k -n "$work/www/feed.json" "$work/www/rc/mirvane.css"
nginx_conf() {
cat > "$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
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
start_nginx nginx_conf
curl -sf -o /dev/null -H "$accept" -D "$work/nginx-head.txt" "http://127.0.0.1:$nport/feed.json"
grep -qi '^content-encoding: gzip' "$work/nginx-head.txt" || { echo "nginx does not send the gzip file"; exit 1; }
curl -sf -o /dev/null -H "$accept" -H "$cookie" -D "$work/feed-head.txt" "$base/mod/ronde.tbl/$trn/$round"
grep -qi '^content-encoding: gzip' "$work/feed-head.txt" || { echo "the feed is not sent gzip-encoded"; exit 1; }

cat > "$work/stats.lua" <<'EOF'
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("STATS %.1f %.3f %d\n", summary.requests / (summary.duration / 1e6),
        latency:percentile(99) / 1000, e.connect + e.read + e.write + e.timeout + e.status))
end
EOF
pin_servers
# load <url>: requests a second, p99 ms, errors, with the browser's Accept-Encoding and cookie
load() {
    "${client[@]}" wrk -t2 -c"$conns" -d"$duration" -s "$work/stats.lua" -H "$accept" -H "$cookie" "$1" |
        awk '/^STATS/ { print $2, $3, $4 }'
}
# Rounds of the four loads one after the other: this machine's speed drifts from minute to
# minute, so each ratio compares loads run side by side, and the median of the rounds counts.
feed_rows=() css_rows=() feed_ratios=() css_ratios=()
for ((r = 1; r <= rounds; r++)); do
    read -r feed_rps feed_p99 feed_err < <(load "$base/mod/ronde.tbl/$trn/$round")
    read -r nfeed_rps nfeed_p99 nfeed_err < <(load "http://127.0.0.1:$nport/feed.json")
    read -r css_rps _ css_err < <(load "$base/rc/mirvane.css")
    read -r ncss_rps _ ncss_err < <(load "http://127.0.0.1:$nport/rc/mirvane.css")
    feed_ratios+=("$(awk -v a="$feed_rps" -v b="$nfeed_rps" 'BEGIN { printf "%.3f", a / b }')")
    css_ratios+=("$(awk -v a="$css_rps" -v b="$ncss_rps" 'BEGIN { printf "%.3f", a / b }')")
    feed_rows+=("$(printf '  round %d: mirvane %9s req/s, p99 %7s ms, errors %s; nginx %9s req/s, p99 %7s ms, errors %s; ratio %s' \
        "$r" "$feed_rps" "$feed_p99" "$feed_err" "$nfeed_rps" "$nfeed_p99" "$nfeed_err" "${feed_ratios[-1]}")")
    css_rows+=("$(printf '  round %d: mirvane %9s req/s, errors %s; nginx %9s req/s, errors %s; ratio %s' \
        "$r" "$css_rps" "$css_err" "$ncss_rps" "$ncss_err" "${css_ratios[-1]}")")
done

printf 'wifi throughput, gzip-encoded, %d connections, %d rounds of %s each:\n' "$conns" "$rounds" "$duration"
echo "  round feed (mirvane; nginx: feed.json, $(stat -c %s "$work/www/feed.json.gz") B gz, gzip_static)"
printf '%s\n' "${feed_rows[@]}"
echo "  style sheet rc/mirvane.css (mirvane; nginx: gzip_static)"
printf '%s\n' "${css_rows[@]}"
echo "ratios (one run, the median of its rounds):"
printf '  %-58s %8.2f   (goal >= 0.5)\n' "wifi round feed gzip, mirvane / nginx" "$(median "${feed_ratios[@]}")"
printf '  %-58s %8.2f   (goal >= 0.7)\n' "wifi style sheet gzip, zuuid cookie: mirvane / nginx" "$(median "${css_ratios[@]}")"
