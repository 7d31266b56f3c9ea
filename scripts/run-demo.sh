#!/usr/bin/env bash
# Installs what is missing, builds (same build folder and options as scripts/test.sh),
# installs into build/stage, generates the demo event into build/demo and starts the server
# there on port 8080. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=8080

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DMIRVANE_SANITIZE=ON -DMIRVANE_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)"
cmake --install build --prefix build/stage >/dev/null

# The listening port is read from app.ini of the installation folder only.
app_ini=build/stage/app.ini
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

generator=build/out/demoevent
if [ ! -x "$generator" ]; then
  echo "run-demo: the demo event generator $generator was not built" >&2
  exit 1
fi
rm -rf build/demo
"$generator" --dir build/demo

address=$(hostname -I 2>/dev/null | awk '{print $1}')
echo "portal: http://${address:-127.0.0.1}:$port/   (console output: orvanta.log in the data folder)"
echo "Ctrl-C stops the server."
cd build/demo
exec "$root/build/stage/mirvane"
