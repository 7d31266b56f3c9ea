#!/usr/bin/env bash
# Load run of the web server on loopback, with nginx serving the same static file as the
# yardstick. Needs wrk and nginx (Debian packages) and an optimised build:
#
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_TESTS=OFF \
#     && cmake --build build-bench --target mirvane webserver && bench/web_bench.sh build-bench
#
# Prints the server's resident memory after the first 1 000 and after 100 000 cookie-less
# requests, then requests/s (64 connections for 10 s each) of /x2 and of a static file of
# rc/, each without and with a "zuuid" cookie, and of nginx (one worker) for that file.
# Targets: no errors, memory growth within 20 MB, static >= 50 % of nginx without cookie
# and >= 70 % with it, /x2 with cookie / without within 1.3.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
duration=${DURATION:-10s}
conns=${CONNS:-64}

work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/serverlib.sh"

# Installation folder linked from the build, a static file, an event folder.
make_installation
mkdir -p "$inst/rc/css"
head -c 4096 /dev/urandom | base64 -w 76 > "$inst/rc/css/site.css"
port=$(free_port)
printf '[general]\nport=%s\n' "$port" | tee "$inst/app.ini" > "$work/event/config.ini"
printf 'event:\n  name: Bench\ntournois: []\n' > "$work/event/event.yaml"
start_server

nport=$(free_port)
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
        listen 127.0.0.1:$nport;
        root $inst;
    }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

# Memory first, on the fresh server: cookie-less requests.
rss() { awk '/VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
count_run() { count_requests "$1" "http://127.0.0.1:$port/x2" "$conns"; }
count_run 1000
first=$(rss)
count_run 99000
last=$(rss)
awk -v a="$first" -v b="$last" 'BEGIN { printf "rss after 1 000: %.1f MB, after 100 000: %.1f MB, growth %.1f MB (target <= 20)\n", a/1024, b/1024, (b-a)/1024 }'

# "<requests/s> <errors>" of one wrk run; further arguments go to wrk.
load() {
    wrk -t2 -c"$conns" -d"$duration" "$@" | awk '
        /Requests\/sec/ { rps = $2 }
        /Non-2xx/ { err += $NF }
        /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
        END { printf "%s %d\n", rps, err }'
}

# A browser that returns its cookie: one identifier of the server's form.
cookie="Cookie: zuuid=vrq-$(python3 -c 'import uuid; print(uuid.uuid4())')"
read -r x2_rps x2_err < <(load "http://127.0.0.1:$port/x2")
read -r x2c_rps x2c_err < <(load -H "$cookie" "http://127.0.0.1:$port/x2")
read -r st_rps st_err < <(load "http://127.0.0.1:$port/rc/css/site.css")
read -r stc_rps stc_err < <(load -H "$cookie" "http://127.0.0.1:$port/rc/css/site.css")
read -r ng_rps ng_err < <(load "http://127.0.0.1:$nport/rc/css/site.css")
printf '%-32s %12s req/s  errors %s\n' "mirvane /x2" "$x2_rps" "$x2_err"
printf '%-32s %12s req/s  errors %s\n' "mirvane /x2, cookie" "$x2c_rps" "$x2c_err"
printf '%-32s %12s req/s  errors %s\n' "mirvane static" "$st_rps" "$st_err"
printf '%-32s %12s req/s  errors %s\n' "mirvane static, cookie" "$stc_rps" "$stc_err"
printf '%-32s %12s req/s  errors %s\n' "nginx static (1 worker)" "$ng_rps" "$ng_err"
awk -v a="$st_rps" -v b="$ng_rps" 'BEGIN { printf "static / nginx                   %11.1f %%  (target >= 50 %%)\n", 100 * a / b }'
awk -v a="$stc_rps" -v b="$ng_rps" 'BEGIN { printf "static with cookie / nginx       %11.1f %%  (target >= 70 %%)\n", 100 * a / b }'
awk -v a="$x2c_rps" -v b="$x2_rps" 'BEGIN { printf "/x2 with cookie / without        %11.2f    (target <= 1.3)\n", a / b }'

