#!/usr/bin/env bash
# Installs what is missing, builds an optimised build without sanitizers in build-release/,
# installs it into build-release/stage, generates the demo event into build-release/demo
# and starts the installed server there on port 8080. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=8080
build=build-release
stage=$build/stage
demo=$build/demo

bash scripts/install-deps.sh

echo "run-demo: building the optimised server in $build/ (a first build takes about 4 minutes with 8 cores)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_SANITIZE=OFF -DMIRVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$stage" >/dev/null
echo "run-demo: built and installed in $stage ($((SECONDS / 60)) min $((SECONDS % 60)) s so far)"

# The listening port is read from app.ini of the installation folder only.
app_ini=$stage/app.ini
if [ ! -f "$app_ini" ]; then
  printf '[general]\nport = %s\n' "$port" >"$app_ini"
else
  awk -v port="$port" '
    function put() { print "port = " port; done = 1 }
    /^[ \t]*\[/ { if (in_general && !done) put(); in_general = ($0 ~ /^[ \t]*\[general\][ \t]*$/) }
    in_general && tolower($0) ~ /^[ \t]*port[ \t]*[=:]/ { if (!done) put(); next }
    { print }
    END { if (!done) { if (!in_general) print "[general]"; put() } }
  ' "$app_ini" >"$app_ini.new"
  mv "$app_ini.new" "$app_ini"
fi

# The generator is a development tool: it stays in the build tree.
generator=$build/out/demoevent
if [ ! -x "$generator" ]; then
  echo "run-demo: the demo event generator $generator was not built" >&2
  exit 1
fi
rm -rf "$demo"
"$generator" --dir "$demo" --port "$port"

# Where the server writes its console output: "orvanta/orvanta.log" in the user's data
# folder (APPDATA, else an absolute XDG_DATA_HOME, else ~/.local/share).
data_home=${XDG_DATA_HOME:-}
[[ "$data_home" == /* ]] || data_home=$HOME/.local/share
[ -n "${APPDATA:-}" ] && data_home=$(realpath -m "$APPDATA")
address=$(hostname -I 2>/dev/null | awk '{print $1}')
echo
echo "portal        : http://${address:-127.0.0.1}:$port/   (arbiter pages: the login above)"
echo "console output: $data_home/orvanta/orvanta.log"
echo "audit log     : $root/$demo/mv.log"
echo "Ctrl-C stops the server."
cd "$demo"
exec "$root/$stage/mirvane"
