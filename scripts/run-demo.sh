#!/usr/bin/env bash
# Installs what is missing, builds an optimised server without sanitizers in build-release/,
# installs it into build-release/stage and starts it on port 8080 on the demo event of
# build-release/demo. The demo is kept from one run to the next (results, check-ins and
# login stay); it is generated when missing, or afresh with --new. Ctrl-C stops the server.
#
# Usage: bash scripts/run-demo.sh [--new]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
port=8080
build=build-release
stage=$build/stage
demo=$build/demo

new=()
case "${1:-}" in
  "") ;;
  --new) new=(--new) ;;
  *) echo "usage: bash scripts/run-demo.sh [--new]   (--new: a fresh demo event, the old one's entries lost)" >&2
     exit 2 ;;
esac

bash scripts/install-deps.sh run

echo "run-demo: building the optimised server in $build/ (a first build takes about 4 minutes with 8 cores)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_SANITIZE=OFF -DMIRVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$stage" >/dev/null
echo "run-demo: built and installed in $stage ($((SECONDS / 60)) min $((SECONDS % 60)) s so far)"

# The generator is a development tool: it stays in the build tree.
exec bash scripts/demo-start.sh --install "$root/$stage" --generator "$root/$build/out/demoevent" \
  --dir "$root/$demo" --port "$port" "${new[@]}"
