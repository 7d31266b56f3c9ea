#!/usr/bin/env bash
# Browser tests of the portal pages: starts mirvane on a loopback port of its own with a generated
# demo event, and a second one whose event is read without the login (public_read: 1) and
# published every few seconds (the standings with their tie-breaks), runs the tests in
# Debian's chromium (playwright-core, node's test runner) and stops both servers again. With
# a display (and xdotool) the first server shows its control window, whose Pause box the
# pause test ticks through pause.sh; without one that test is skipped. The tests stop and
# start the second server through publicserver.sh.
#
# Usage: tests/browser/run.sh [BUILD_DIR]      (default: build)
#   The programs come from BUILD_DIR/out (the build tree, laid out like an installation)
#   or, when that has none, from BUILD_DIR/stage (cmake --install).
#   Screenshots, the servers' output and the events go to BUILD_DIR/test-output/browser;
#   MV_DOCS_SHOTS=folder also writes there the screenshots of each page at phone width.
#   MV_TEST_PATTERN=regexp runs only the tests whose name matches.
# Exit status: that of the tests; when something the tests need is missing (chromium, node,
# the node modules that scripts/install-deps.sh fetches, the built programs) 77 (skipped),
# or 1 under MIRVANE_REQUIRE_SERVICES=1 (scripts/test.sh), where nothing may be missing.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
skip() {
  if [ "${MIRVANE_REQUIRE_SERVICES:-}" = 1 ]; then
    echo "browser: FAILED: $*" >&2
    exit 1
  fi
  echo "browser: SKIP: $*" >&2
  exit 77
}
build=$(cd "${1:-${MIRVANE_BUILD_DIR:-$root/build}}" 2>/dev/null && pwd) || skip "no build folder ${1:-$root/build}"

chromium=${MIRVANE_CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || skip "chromium not found at $chromium"
command -v node >/dev/null || skip "node not found"

install=""
for candidate in "$build/out" "$build/stage"; do
  if [ -x "$candidate/mirvane" ] && [ -d "$candidate/lib" ] && [ -f "$candidate/html/index.htm" ]; then
    install=$candidate
    break
  fi
done
[ -n "$install" ] || skip "no built mirvane with its page files in $build/out or $build/stage"
generator=""
for candidate in "$build/out/demoevent" "$build/tools/demoevent"; do
  [ -x "$candidate" ] && generator=$candidate && break
done
[ -n "$generator" ] || skip "the demo event generator demoevent was not built in $build"

[ -d "$here/node_modules/playwright-core" ] ||
  skip "no node modules in $here (scripts/install-deps.sh fetches them with npm ci)"

window=""
if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
  window=1
elif [ "${MIRVANE_REQUIRE_SERVICES:-}" = 1 ]; then
  skip "no display or no xdotool: the pause test needs the control window"
fi

output=$build/test-output/browser
work=$output/run
rm -rf "$work"
mkdir -p "$work" "$output" || exit 1

# A private installation: hard links to the built one (a copy when links are refused),
# with its own app.ini, since the listening port is read from app.ini alone.
mkdir -p "$work/inst"
for entry in "$install"/*; do
  name=$(basename "$entry")
  case "$name" in app.ini|tmp|test-output|run) continue ;; esac
  cp -al "$entry" "$work/inst/" 2>/dev/null || cp -a "$entry" "$work/inst/" || exit 1
done
source "$root/tests/support/serverport.sh"
# The port, where the server reads it (app.ini) and where the event's settings name it.
set_port() {
  printf '[general]\nport = %s\n\n[velsite]\nurl = http://127.0.0.1:%s/\n' "$1" "$1" >"$work/inst/app.ini"
  sed -i "s/^port = .*/port = $1/" "$work/event/config.ini"
}

# The event: three small tournaments; pages refresh every 3 seconds.
password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 14)
"$generator" --dir "$work/event" --open 40 --haley 24 --rr 6 --user arbitre --password "$password" \
  >"$work/demoevent.log" 2>&1 || { cat "$work/demoevent.log" >&2; exit 1; }
sed -i 's/^\(  page_refresh:\).*/\1 3/' "$work/event/event.yaml"
grep -q '^  page_refresh: 3$' "$work/event/event.yaml" || { echo "browser: cannot set page_refresh in the event" >&2; exit 1; }
# An organiser's name with markup, quotes and an ampersand: every page shows it as written.
event_name='Festival <U18> & "co" l'\''été <img src=x onerror="window.__pwn=1"><script>window.__pwn=2</script>'
quoted="'${event_name//\'/\'\'}'"
MV_YAML_NAME=$quoted awk '/^  name: /{print "  name: " ENVIRON["MV_YAML_NAME"]; next} {print}' \
  "$work/event/event.yaml" >"$work/event/event.yaml.new" && mv "$work/event/event.yaml.new" "$work/event/event.yaml"
grep -qF "  name: $quoted" "$work/event/event.yaml" || { echo "browser: cannot set the event's name" >&2; exit 1; }
printf 'Ronde suivante à 14h30.\nPensez à pointer à l'\''accueil <b>avant</b> midi.\n' >"$work/event/annonce.txt"
mkdir -p "$work/data"

# The public event: the same tournaments in a folder of their own, read without the login,
# published every 3 seconds into that folder (served at /getevent).
"$generator" --dir "$work/public" --open 40 --haley 24 --rr 6 --user arbitre --password "$password" --publish 3 \
  >"$work/demoevent-public.log" 2>&1 || { cat "$work/demoevent-public.log" >&2; exit 1; }
sed -i 's/^\(  page_refresh:\).*/\1 3/; s/^\(  use_auth: 1\)$/\1\n  public_read: 1/' "$work/public/event.yaml"
grep -q '^  public_read: 1$' "$work/public/event.yaml" || { echo "browser: cannot set public_read in the event" >&2; exit 1; }
mkdir -p "$work/inst-public" "$work/data-public"
for entry in "$work/inst"/*; do
  name=$(basename "$entry")
  case "$name" in app.ini) continue ;; esac
  cp -al "$entry" "$work/inst-public/" 2>/dev/null || cp -a "$entry" "$work/inst-public/" || exit 1
done
export MV_PUBLIC_INST=$work/inst-public MV_PUBLIC_EVENT=$work/public MV_PUBLIC_DATA=$work/data-public \
  MV_PUBLIC_PIDFILE=$work/public.pid MV_PUBLIC_OUTPUT=$work/server-public.log

server_pid=""
stop_public() { bash "$here/publicserver.sh" stop; }
stop_server() {
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -0 "$server_pid" 2>/dev/null && kill -KILL "$server_pid" 2>/dev/null
  fi
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
trap 'stop_server; stop_public' EXIT
trap 'exit 130' INT TERM

start_server() {
  (
    cd "$work/event" || exit 1
    [ -n "$window" ] || unset DISPLAY
    export XDG_DATA_HOME="$work/data" APPDATA="$work/data" HOME="$work/data"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
    export LSAN_OPTIONS="suppressions=$root/tests/window/lsan-tk.supp:print_suppressions=0"
    exec "$work/inst/mirvane" event.yaml
  ) >"$work/server.log" 2>&1 &
  server_pid=$!
}
serves() { curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/rc/mirvane.css" 2>/dev/null; }

if ! serve_on_a_port set_port start_server serves "$work/server.log" 120; then
  echo "browser: the server did not answer on port $port; its output:" >&2
  tail -n 40 "$work/server.log" >&2
  exit 1
fi
base="http://127.0.0.1:$port"
echo "browser: mirvane serves the demo event on $base (output: $work/server.log)"

main_pid=$server_pid
set_public_port() {
  printf '[general]\nport = %s\n\n[velsite]\nurl = http://127.0.0.1:%s/\n' "$1" "$1" >"$work/inst-public/app.ini"
  sed -i "s/^port = .*/port = $1/" "$work/public/config.ini"
}
start_public() { server_pid=$(bash "$here/publicserver.sh" launch); }
serves_public() { curl -fsS -o /dev/null --max-time 2 "http://127.0.0.1:$port/rc/mirvane.css" 2>/dev/null; }
if ! serve_on_a_port set_public_port start_public serves_public "$work/server-public.log" 120; then
  echo "browser: the public server did not answer on port $port; its output:" >&2
  tail -n 40 "$work/server-public.log" >&2
  exit 1
fi
public_base="http://127.0.0.1:$port"
server_pid=$main_pid
echo "browser: mirvane serves the public event on $public_base (output: $work/server-public.log)"
if [ -n "$window" ]; then
  wid=$(timeout 60 xdotool search --sync --name '^orvanta mirvane$' | head -n 1)
  [ -n "$wid" ] || { echo "browser: the control window did not show up" >&2; exit 1; }
  export MV_WINDOW_ID=$wid MV_PAUSE_TOOL=$here/pause.sh
fi

mkdir -p "$work/tmp"
export MV_BASE_URL=$base MV_USER=arbitre MV_PASSWORD=$password MV_EVENT_DIR=$work/event \
  MV_EVENT_NAME=$event_name MV_SHOTS=$output MV_CHROMIUM=$chromium TMPDIR=$work/tmp \
  MV_PUBLIC_URL=$public_base MV_PUBLIC_TOOL=$here/publicserver.sh
# MV_TEST_PATTERN runs only the tests whose name matches it.
# One file after the other: each drives its own server, and a busy machine runs one browser.
status=0
for tests in portal phones; do
  node --test --test-reporter=spec ${MV_TEST_PATTERN:+--test-name-pattern="$MV_TEST_PATTERN"} \
    "$here/$tests.test.mjs" || status=1
done
stop_server
stop_public
echo "browser: screenshots in $output"
exit $status
