#!/usr/bin/env bash
# mirvane under Xvfb: the window "orvanta mirvane" shows the server's console, which the log
# file keeps too, and its menu entry Fichier > Quitter ends the whole process in order. Exit 77
# (skipped) without a display, 1 then under MIRVANE_REQUIRE_SERVICES=1 (scripts/test.sh).
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [ "${MIRVANE_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "FAILED: $*"
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}
fail() { echo "FAILED: $*"; [ -f "$work/data/orvanta/orvanta.log" ] && cat "$work/data/orvanta/orvanta.log"; exit 1; }

[ -n "${DISPLAY:-}" ] || skip "DISPLAY is not set"
command -v xdotool >/dev/null || skip "xdotool is not installed"
[ -x "$build/out/mirvane" ] && [ -x "$build/out/demoevent" ] || skip "mirvane or demoevent not built"

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# A private copy of the build tree's installation with its own port.
mkdir -p "$work/inst" "$work/data"
for entry in "$build/out"/*; do
  case "$(basename "$entry")" in app.ini|tmp) continue ;; esac
  cp -al "$entry" "$work/inst/" 2>/dev/null || cp -a "$entry" "$work/inst/"
done
source "$here/../support/serverport.sh"
set_port() { printf '[general]\nport = %s\n' "$1" >"$work/inst/app.ini"; }
"$build/out/demoevent" --dir "$work/event" >"$work/demoevent.log" 2>&1 ||
  { cat "$work/demoevent.log"; fail "demoevent"; }

start_server() {
  (cd "$work/event" &&
    XDG_DATA_HOME="$work/data" APPDATA="$work/data" HOME="$work/data" \
      LSAN_OPTIONS="suppressions=$here/lsan-tk.supp:print_suppressions=0" \
      exec "$work/inst/mirvane") >"$work/stdout.log" 2>&1 &
  server_pid=$!
}
serves() { curl -s -o /dev/null "http://127.0.0.1:$port/x2"; }
serve_on_a_port set_port start_server serves "$work/stdout.log" 120 || { cat "$work/stdout.log"; fail "not serving"; }
pid=$server_pid
cd "$work/event"

wid=$(timeout 60 xdotool search --sync --name '^orvanta mirvane$' | head -n 1)
[ -n "$wid" ] || fail "no window titled 'orvanta mirvane'"
sleep 1
mkdir -p "$build/tests/output"
import -window "$wid" "$build/tests/output/mirvane-window.png" 2>/dev/null || true

# The console pane shows standard output while the window runs, and the log keeps it too:
# the window's own first line and the server's lines written while it is open.
for line in "start: " "serveur web OK démarré"; do
  grep -qF -- "$line" "$work/data/orvanta/orvanta.log" || fail "no line '$line' in the log while the window is open"
done

# Fichier > Quitter through the keyboard: F10 opens the first menu, Up wraps to its last entry.
# A busy machine may post the menu after the keys that follow F10: tried again, from a
# closed menu, while the process still runs.
for _ in 1 2 3; do
  xdotool windowfocus --sync "$wid"
  xdotool key Escape
  xdotool key F10
  sleep 1
  xdotool key Up
  sleep 0.5
  xdotool key Return
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null || break
done
kill -0 "$pid" 2>/dev/null && fail "mirvane still runs 30 s after Quitter"
wait "$pid"
status=$?
pid=
log=$(cat "$work/data/orvanta/orvanta.log")
[ "$status" -eq 0 ] || { cat "$work/stdout.log"; fail "exit status $status"; }
for line in "stopping..." "-------- end web server" "-------- end backup task" "-------- end publish task"; do
  grep -qF -- "$line" <<<"$log" || fail "no line '$line' after Quitter"
done
# In order: the window's loop ends first, then the web thread, then the workers.
order=$(grep -nE '^(stopping\.\.\.|-------- end web server|-------- end backup task)' <<<"$log" | cut -d: -f1 | tr '\n' ' ')
read -r a b c <<<"$order"
[ -n "$c" ] && [ "$a" -lt "$b" ] && [ "$b" -lt "$c" ] || fail "stop order: $order"
echo "mirvane window: title, console pane and Quitter ok"
