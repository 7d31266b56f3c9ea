#!/usr/bin/env bash
# Starts an installed mirvane on the demo event. The demo folder is kept from one run to
# the next (its results, check-ins and login stay); it is generated when missing or when
# --new asks for it. scripts/run-demo.sh calls this once the server is built and installed.
#
# Usage: scripts/demo-start.sh --install FOLDER --generator PROGRAM --dir DEMO
#                              [--port N] [--address ADDRESS] [--new]
#   --install    installation folder (mirvane, app.ini): the port is set in its app.ini
#   --generator  the demo event generator (out/demoevent of the build tree)
#   --dir        the demo event folder
#   --port       listening port (8080)
#   --address    address given to phones (default: the machine's first address)
#   --new        a fresh demo: the results, check-ins and login of the old one are lost
set -euo pipefail

usage() { sed -n '6,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
fail() { echo "demo: $*" >&2; exit 1; }

install="" generator="" demo="" port=8080 address="" new=""
while [ $# -gt 0 ]; do
  case "$1" in
    --install) install=${2:-}; shift 2 ;;
    --generator) generator=${2:-}; shift 2 ;;
    --dir) demo=${2:-}; shift 2 ;;
    --port) port=${2:-}; shift 2 ;;
    --address) address=${2:-}; shift 2 ;;
    --new) new=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$install" ] && [ -n "$generator" ] && [ -n "$demo" ] || usage
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "port $port is not a port number"
[ -x "$install/mirvane" ] || fail "no mirvane in $install"
[ -x "$generator" ] || fail "the demo event generator $generator was not built"
install=$(cd "$install" && pwd)
demo=$(realpath -m "$demo")

# Sets "key = value" in [section] of an INI file, keeping the rest of the file, its owner
# and its permissions (config.ini holds the login and the signing key: owner only).
set_ini() {
  local file=$1 section=$2 key=$3 value=$4 tmp
  tmp=$(mktemp)
  [ -f "$file" ] || : >"$file"
  awk -v section="$section" -v key="$key" -v value="$value" '
    function put() { print key " = " value; done = 1 }
    function name(line) { gsub(/^[ \t]*\[|\][ \t\r]*$/, "", line); return tolower(line) }
    /^[ \t]*\[/ { if (inside && !done) put(); inside = (name($0) == section); print; next }
    inside && !done && tolower($0) ~ ("^[ \t]*" key "[ \t]*[=:]") { put(); next }
    inside && done && tolower($0) ~ ("^[ \t]*" key "[ \t]*[=:]") { next }
    { print }
    END { if (!done) { if (!inside) printf "\n[%s]\n", section; put() } }
  ' "$file" >"$tmp"
  cat "$tmp" >"$file"
  rm -f "$tmp"
}

# The listening port is read from app.ini of the installation folder only.
set_ini "$install/app.ini" general port "$port"

if [ -n "$new" ] || [ ! -f "$demo/event.yaml" ] || [ ! -f "$demo/config.ini" ]; then
  if [ -d "$demo" ] && [ -n "$(ls -A "$demo")" ] && [ ! -f "$demo/event.yaml" ]; then
    fail "$demo is not empty and holds no event.yaml: not a demo folder, left as it is"
  fi
  rm -rf "$demo"
  # Published into the folder itself every 20 seconds: /getevent then serves the event
  # document, whose standings carry the tie-breaks.
  "$generator" --dir "$demo" --publish 20 >/dev/null || fail "the demo event could not be made"
  echo "demo: a fresh demo event in $demo"
else
  echo "demo: the demo event of $demo, as the last run left it (--new makes a fresh one)"
  grep -q '^  event_local:' "$demo/event.yaml" ||
    echo "demo: this demo does not publish its standings with tie-breaks; --new makes one that does"
fi

address=${address:-$(hostname -I 2>/dev/null | awk '{print $1}')}
url="http://${address:-127.0.0.1}:$port/"
# The home page shows this address to the phones.
set_ini "$demo/config.ini" velsite url "$url"
login=$(awk '/^[ \t]*\[/ { inside = (tolower($0) ~ /^[ \t]*\[users\]/); next }
             inside && /=/ { sub(/[ \t]*=[ \t]*/, " / "); print; exit }' "$demo/config.ini")

# Where the server writes its console output: "orvanta/orvanta.log" in the user's data
# folder (APPDATA, else an absolute XDG_DATA_HOME, else ~/.local/share).
data_home=${XDG_DATA_HOME:-}
[[ "$data_home" == /* ]] || data_home=$HOME/.local/share
[ -n "${APPDATA:-}" ] && data_home=$(realpath -m "$APPDATA")
echo
echo "portal        : $url"
echo "login         : $login   (arbiter pages: result entry, check-in, \"Arbitre\")"
echo "server        : $install/mirvane, started in $demo"
echo "console output: $data_home/orvanta/orvanta.log"
echo "audit log     : $demo/mv.log"
echo "Ctrl-C stops the server."
cd "$demo"
exec "$install/mirvane"
