#!/usr/bin/env bash
# A phone polling a large open's round while an arbiter enters its results, from one run on
# loopback: how long the feed of a round takes right after each entry. Needs an optimised
# build with the benchmarks (bench/run.sh makes it):
#
#   bench/entry_feed.sh build-bench
#
# The event: a 2 000-player open from tools/demoevent (round 6 of 9 in progress: 1 000
# boards, half of them with a result) and an 80-player accelerated open. bench_venue: one
# logged-in arbiter enters a result of the open's round 6 every ENTRY_MS (500) while one
# phone polls that round every POLL_MS (20), for SECONDS (30); beside it one phone polls the
# other tournament's round at the same period (for information: what no entry touches).
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
seconds=${SECONDS_RUN:-30}
poll_ms=${POLL_MS:-20}
entry_ms=${ENTRY_MS:-500}
players=${PLAYERS:-2000}

source "$(dirname "$0")/serverlib.sh"
begin_scratch

make_installation
port=$(free_port)
printf '[general]\nport = %s\n' "$port" > "$inst/app.ini"
"$out/demoevent" --dir "$work/event" --open "$players" --haley 80 --rr 0 --password bench > /dev/null
start_server

venue=(--port "$port" --user arbitre --password bench --seconds "$seconds" --poll-ms "$poll_ms"
       --entry-ms "$entry_ms" --phones 1)
"$out/bench_venue" "${venue[@]}" --trn Accession --round 4 --arbiters 0 > "$work/other.txt" &
other=$!
"$out/bench_venue" "${venue[@]}" --trn OPEN --round 6 --arbiters 1 > "$work/open.txt"
wait "$other"

echo "round feed after entries: a $players-player open, one arbiter every $entry_ms ms, a phone every $poll_ms ms, $seconds s"
sed -n 's/^venue phones  :/  phone of the open      :/p; s/^venue arbiters:/  arbiter               :/p' "$work/open.txt"
sed -n 's/^venue phones  :/  phone of another round:/p' "$work/other.txt"
p99=$(sed -n 's/^venue phones  :.* p99 *\([0-9.]*\) ms.*/\1/p' "$work/open.txt")
max=$(sed -n 's/^venue phones  :.* max *\([0-9.]*\) ms.*/\1/p' "$work/open.txt")
awk -v p="$p99" -v m="$max" 'BEGIN {
    printf "  %-40s %8.1f ms   (goal <= 10)\n", "phone of the open, p99", p
    printf "  %-40s %8.1f ms   (goal <= 30)\n", "phone of the open, max", m }'
