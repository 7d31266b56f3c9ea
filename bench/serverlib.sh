# Shared by the web benchmarks (sourced): a free loopback port, an installation folder linked
# from an optimised build, and the server started in it. Expects $out (the build's "out"
# folder) and $work (a scratch folder); sets $inst and $server_pid.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The program and its libraries (hard links when possible), with "rc" and "rex", an event
# folder and a data folder.
make_installation() {
    inst=$work/inst
    mkdir -p "$inst/lib" "$inst/rc" "$inst/rex" "$work/event" "$work/data"
    chmod 755 "$work"
    ln "$out/mirvane" "$inst/mirvane" 2>/dev/null || cp "$out/mirvane" "$inst/mirvane"
    for f in "$out"/lib/*.so; do ln "$f" "$inst/lib/" 2>/dev/null || cp "$f" "$inst/lib/"; done
}

# Starts the server in the event folder and waits until it serves; an argument sets the
# server's soft descriptor limit first (ulimit -Sn), a second argument "hard" the hard one too.
start_server() {
    local limit=${1:-} which=-Sn
    [[ ${2:-} == hard ]] && which=-n
    (if [[ -n $limit ]]; then ulimit "$which" "$limit"; fi
     cd "$work/event" && HOME=$work/data XDG_DATA_HOME=$work/data APPDATA=$work/data DISPLAY= \
        exec "$inst/mirvane" > "$work/console.txt" 2>&1) &
    server_pid=$!
    for _ in $(seq 100); do
        grep -q "serveur web OK" "$work/data/orvanta/orvanta.log" 2>/dev/null && return 0
        sleep 0.2
    done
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
