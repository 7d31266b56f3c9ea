#!/usr/bin/env bash
# The one benchmark command: builds the optimised build (no sanitizers) in its own folder,
# then prints, from one run, the tournament figures (bench_tournament), the web figures with
# the venue scenario (web_bench.sh), the venue's Wi-Fi at a round's start (wifi_bench.sh) and
# the instructions a request costs against nginx (cost.sh).
# Usage: bench/run.sh [build folder]
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_SANITIZE=OFF -DMIRVANE_BENCH=ON \
    -DMIRVANE_TESTS=OFF > /dev/null
cmake --build "$build" -j "${JOBS:-3}" > "$build/build.log" || { tail -50 "$build/build.log"; exit 1; }

echo "== tournament model and event export"
"$build/out/bench_tournament"
echo "== web server, round feed and venue"
"$src/bench/web_bench.sh" "$build"
echo "== venue Wi-Fi at a round's start"
"$src/bench/wifi_bench.sh" "$build"
echo "== the cost of a request"
"$src/bench/cost.sh" "$build"
