# Shared by the web benchmarks (sourced): a scratch folder, ports, an installation folder
# linked from an optimised build, and the server started in it. Expects $out (the build's
# "out" folder); begin_scratch sets $work; sets $inst, $port and $server_pid.

source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/serverport.sh"

# A scratch folder ($work), removed at exit with the server and nginx started from it.
begin_scratch() {
    work=$(mktemp -d)
    server_pid= nginx_pid=
    trap end_scratch EXIT
}
end_scratch() {
    [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}

# A port for another server (nginx), or a first port to write before start_server moves it.
free_port() { server_port; }

# The program and its libraries (hard links when possible), with "rc" and "rex", an event
# folder and a data folder.
make_installation() {
    inst=$work/inst
    mkdir -p "$inst/lib" "$inst/rc" "$inst/rex" "$work/event" "$work/data"
    chmod 755 "$work"
    ln "$out/mirvane" "$inst/mirvane" 2>/dev/null || cp "$out/mirvane" "$inst/mirvane"
    for f in "$out"/lib/*.so; do ln "$f" "$inst/lib/" 2>/dev/null || cp "$f" "$inst/lib/"; done
}

# The build's page folders (html, rc, rex) in the installation, linked when possible.
link_pages() {
    local folder
    for folder in html rc rex; do
        mkdir -p "$inst/$folder"
        cp -al "$out/$folder/." "$inst/$folder/" 2>/dev/null || cp -a "$out/$folder/." "$inst/$folder/"
    done
}

# Sets the "port" line of app.ini, and of the event's config.ini when it has one.
set_port_lines() {
    local f
    for f in "$inst/app.ini" "$work/event/config.ini"; do
        [[ -f $f ]] && sed -i "s/^port *=.*/port = $1/" "$f"
    done
    return 0
}

# Starts the server in the event folder (its console log removed first); with $fd_limit set,
# under that descriptor limit ($fd_which: ulimit -Sn or -n); with the array $server_wrapper
# set, run by that command (valgrind).
launch_server() {
    rm -f "$work/data/orvanta/orvanta.log"
    (if [[ -n ${fd_limit:-} ]]; then ulimit "${fd_which:--Sn}" "$fd_limit"; fi
     cd "$work/event" && HOME=$work/data XDG_DATA_HOME=$work/data APPDATA=$work/data DISPLAY= \
        exec ${server_wrapper[@]+"${server_wrapper[@]}"} "$inst/mirvane" > "$work/console.txt" 2>&1) &
    server_pid=$!
}
logs_serving() { grep -q "serveur web OK" "$work/data/orvanta/orvanta.log" 2>/dev/null; }

# Starts the server and waits until it serves, on a new port ($port) whenever its port was
# taken; an argument sets the server's soft descriptor limit first (ulimit -Sn), a second
# argument "hard" the hard one too. The port is read from the "port" line of app.ini.
start_server() {
    fd_limit=${1:-} fd_which=-Sn
    [[ ${2:-} == hard ]] && fd_which=-n
    serve_on_a_port set_port_lines launch_server logs_serving "$work/console.txt" 60 && return 0
    echo "server did not start"
    cat "$work/console.txt"
    exit 1
}

# Starts nginx (a reference of the benchmarks) with the configuration that "$1 PORT" writes
# into $work/nginx.conf, on a new port whenever its port was taken (run by the command of the
# array $nginx_wrapper when set); sets $nport and $nginx_pid, and leaves $port and
# $server_pid (the server's) as they were.
start_nginx() {
    local keep_port=$port keep_pid=$server_pid
    serve_on_a_port "$1" launch_nginx nginx_serves "$work/nginx-out.txt" 30 ||
        { echo "nginx did not start"; cat "$work/nginx-out.txt"; exit 1; }
    nport=$port nginx_pid=$server_pid
    port=$keep_port server_pid=$keep_pid
}
launch_nginx() {
    ${nginx_wrapper[@]+"${nginx_wrapper[@]}"} nginx -c "$work/nginx.conf" -p "$work" > "$work/nginx-out.txt" 2>&1 &
    server_pid=$!
}
nginx_serves() { curl -s -o /dev/null "http://127.0.0.1:$port/"; }

# Sends `count` requests to `url` from `conns` connections (wrk, without cookies) and
# returns once they are answered.
count_requests() {
    local count=$1 url=$2 conns=${3:-64}
    cat > "$work/count.lua" <<'EOF'
local limit = tonumber(os.getenv("LIMIT"))
local done = 0
function response(status, headers, body)
    done = done + 1
    if done >= limit then os.exit(0) end
end
EOF
    LIMIT=$count wrk -t1 -c"$conns" -d600s -s "$work/count.lua" "$url" > "$work/wrk.txt" \
        || { cat "$work/wrk.txt"; exit 1; }
}

# Puts the server and nginx on the same core of their own and sets `client` to a taskset
# prefix for the others (left empty on fewer than 3 cores): ratios between the two then
# compare the work a request costs each, not where the scheduler put them. `unpin_server`
# gives the server every core again.
pin_servers() {
    cpus=($(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'))
    client=()
    (( ${#cpus[@]} >= 3 )) || return 0
    local serve_cpu=${cpus[-1]} pid
    client=(taskset -c "$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-1}")")
    taskset -a -p -c "$serve_cpu" "$server_pid" > /dev/null
    for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do taskset -p -c "$serve_cpu" "$pid" > /dev/null; done
    echo "servers on cpu $serve_cpu, wrk on the others"
}
unpin_server() { taskset -a -p -c "$(IFS=,; echo "${cpus[*]}")" "$server_pid" > /dev/null; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
