#!/usr/bin/env bash
# The event day as one command: builds the optimised build (Release, no sanitizers, the
# folder build-bench) with the day's harness, then drives the server through a compressed
# event day on loopback and prints one table (see bench/README.md). Exits non-zero when the
# day lost what it answered as written (in the files, or in a backup made after the answer),
# an integrity check failed, an upload lacked a tournament, or the server crashed.
#
#   bench/eventday.sh [minutes]                       # default 30
#   bench/eventday.sh --build DIR [--small] [minutes] # an existing build, not rebuilt
#
# --build names a build folder whose "eventday" target is built already (the test command's
# sanitizer build); --small runs a smaller crowd and event. The day's folder (event, logs of
# each server run) is removed when the day passes and kept, with its path printed, when it
# fails; KEEP=1 keeps it always.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=
small=
minutes=30
while [[ $# -gt 0 ]]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --small) small=--small; shift ;;
        -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
        *) minutes=$1; shift ;;
    esac
done
[[ $minutes =~ ^[0-9]+$ ]] || { echo "eventday: minutes must be a whole number, not '$minutes'" >&2; exit 2; }

if [[ -z $build ]]; then
    build=$src/build-bench
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVANE_SANITIZE=OFF -DMIRVANE_BENCH=ON \
        -DMIRVANE_TESTS=OFF > /dev/null
    echo "eventday: building the optimised build in $build" >&2
    cmake --build "$build" -j "${JOBS:-3}" --target eventday > "$build/eventday-build.log" \
        || { tail -50 "$build/eventday-build.log"; exit 1; }
fi
out=$(cd "$build/out" && pwd)
[[ -x $out/eventday ]] || { echo "eventday: $out/eventday is not built" >&2; exit 2; }

# On a sanitizer build: the options of the test command, the runtime's remedy included.
source "$src/scripts/sanitizer-options.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/eventday.XXXXXX")
status=0
# The harness is a client, not what is measured: its own leaks are not looked for.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "$out/eventday" --out "$out" --work "$work" --minutes "$minutes" $small || status=$?
if [[ $status -ne 0 || ${KEEP:-0} == 1 ]]; then
    echo "eventday: the day's folder is kept: $work" >&2
else
    rm -rf "$work"
fi
exit $status
