#!/usr/bin/env bash
# Starts or stops the second mirvane of the browser tests, the one whose event is read
# without the login: its installation, event folder, data folder and port are those run.sh
# set up, named by the variables below. "stop" ends the server of the pid file, by its pid,
# and waits for its end; "start" starts it again in the background on the port of its
# installation's app.ini and waits until it serves there; "launch" starts it and prints its
# pid at once.
#
# Usage: publicserver.sh launch|start|stop
#   MV_PUBLIC_INST     the installation folder (its app.ini names the port)
#   MV_PUBLIC_EVENT    the event folder (event.yaml, config.ini, pairing files)
#   MV_PUBLIC_DATA     the data folder (XDG_DATA_HOME, APPDATA, HOME)
#   MV_PUBLIC_PIDFILE  where the server's pid is kept
#   MV_PUBLIC_OUTPUT   the server's standard output and error (appended)
set -uo pipefail
: "${MV_PUBLIC_INST:?}" "${MV_PUBLIC_EVENT:?}" "${MV_PUBLIC_DATA:?}" "${MV_PUBLIC_PIDFILE:?}" "${MV_PUBLIC_OUTPUT:?}"

port=$(sed -n 's/^port = //p' "$MV_PUBLIC_INST/app.ini" | head -n 1)

running() {
  local pid
  pid=$(cat "$MV_PUBLIC_PIDFILE" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

case "${1:-}" in
  stop)
    running || exit 0
    pid=$(cat "$MV_PUBLIC_PIDFILE")
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    # The port is free once nothing listens there any more.
    for _ in $(seq 1 50); do
      curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$port/rc/mirvane.css" 2>/dev/null || break
      sleep 0.2
    done
    rm -f "$MV_PUBLIC_PIDFILE"
    ;;
  launch | start)
    running && { echo "publicserver.sh: already running" >&2; exit 1; }
    (
      cd "$MV_PUBLIC_EVENT" || exit 1
      unset DISPLAY
      export XDG_DATA_HOME="$MV_PUBLIC_DATA" APPDATA="$MV_PUBLIC_DATA" HOME="$MV_PUBLIC_DATA"
      export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
      exec "$MV_PUBLIC_INST/mirvane" event.yaml
    ) >>"$MV_PUBLIC_OUTPUT" 2>&1 </dev/null &
    echo $! >"$MV_PUBLIC_PIDFILE"
    if [ "$1" = launch ]; then
      echo $!
      exit 0
    fi
    for _ in $(seq 1 600); do
      kill -0 "$(cat "$MV_PUBLIC_PIDFILE")" 2>/dev/null || { echo "publicserver.sh: the server ended" >&2; exit 1; }
      curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/rc/mirvane.css" 2>/dev/null && exit 0
      sleep 0.2
    done
    echo "publicserver.sh: the server did not serve on port $port" >&2
    exit 1
    ;;
  *)
    echo "usage: publicserver.sh launch|start|stop" >&2
    exit 2
    ;;
esac
