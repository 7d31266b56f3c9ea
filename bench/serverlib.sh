# Shared by the web benchmarks (sourced): ports, an installation folder linked from an
# optimised build, and the server started in it. Expects $out (the build's "out" folder) and
# $work (a scratch folder); sets $inst, $port and $server_pid.

source "$(dirname "${BASH_SOURCE[0]}")/../tests/support/serverport.sh"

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

# Sets the "port" line of app.ini, and of the event's config.ini when it has one.
set_port_lines() {
    local f
    for f in "$inst/app.ini" "$work/event/config.ini"; do
        [[ -f $f ]] && sed -i "s/^port *=.*/port = $1/" "$f"
    done
    return 0
}

# Starts the server in the event folder (its console log removed first); with $fd_limit set,
# under that descriptor limit ($fd_which: ulimit -Sn or -n).
launch_server() {
    rm -f "$work/data/orvanta/orvanta.log"
    (if [[ -n ${fd_limit:-} ]]; then ulimit "${fd_which:--Sn}" "$fd_limit"; fi
     cd "$work/event" && HOME=$work/data XDG_DATA_HOME=$work/data APPDATA=$work/data DISPLAY= \
        exec "$inst/mirvane" > "$work/console.txt" 2>&1) &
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
