#!/usr/bin/env bash
# What an entry and the round feed after it cost the server, from one run on loopback: the
# instructions callgrind counts in the server (all its threads) for an arbiter's entry of a
# result, then for the phone's next read of that round's feed, for each of ENTRIES (5)
# entries on boards without a result, and their means. Needs valgrind and an optimised build with the
# benchmarks (bench/run.sh makes it):
#
#   bench/entry_cost.sh build-bench
#
# The event: a PLAYERS-player open (2 000 unless set) from tools/demoevent, round 6 of 9 in
# progress (half its boards with a result). The feed is read once and again after the
# margin after the file's last change before the counts begin, as a phone polling it would.
# With DUMPS set to a folder, each count's callgrind dump is kept there, for
# callgrind_annotate.
set -euo pipefail

build=${1:-build-bench}
out=$(cd "$build/out" && pwd)
entries=${ENTRIES:-5}
players=${PLAYERS:-2000}

source "$(dirname "$0")/serverlib.sh"
begin_scratch

make_installation
port=$(free_port)
printf '[general]\nport = %s\n' "$port" > "$inst/app.ini"
"$out/demoevent" --dir "$work/event" --open "$players" --haley 0 --rr 0 --password bench > /dev/null
feed_path=/mod/ronde.tbl/OPEN/6

mkdir -p "$work/cg"
server_wrapper=(valgrind --tool=callgrind --callgrind-out-file="$work/cg/%p")
serve_on_a_port set_port_lines launch_server logs_serving "$work/console.txt" 600 2>/dev/null ||
    { echo "the server did not start under callgrind"; cat "$work/console.txt"; exit 1; }
base="http://127.0.0.1:$port"
same_origin="Sec-Fetch-Site: same-origin"

cookie_value() {  # the value of cookie $1 in the head $2
    tr -d '\r' < "$2" | sed -n "s/^[Ss]et-[Cc]ookie: $1=\([^;]*\).*/\1/p" | head -1
}
curl -sf -D "$work/first.txt" -o /dev/null "$base/x2"
zuuid=$(cookie_value zuuid "$work/first.txt")
curl -s -D "$work/login.txt" -o /dev/null -H "$same_origin" -H "Cookie: zuuid=$zuuid" \
    --data "username=arbitre&password=bench" "$base/login"
jeton=$(cookie_value zjeton "$work/login.txt")
[[ -n $zuuid && -n $jeton ]] || { echo "no login cookies from the server"; cat "$work/login.txt"; exit 1; }
cookie="Cookie: zuuid=$zuuid; zjeton=$jeton"

# The feed read, then read again once the file's last change is past the margin.
curl -sf -H "$cookie" -o "$work/feed.json" "$base$feed_path"
sleep 3
curl -sf -H "$cookie" -o "$work/feed.json" "$base$feed_path"
mapfile -t boards < <(python3 -c '
import json, sys
rows = json.load(open(sys.argv[1]))["data"]
free = [row for row in rows if row["RES"] == "" and row["p2"]["name"] != "EXEMPT"]
for row in free[:int(sys.argv[2])]:
    print(row["Ref1"], row["Ref2"])' "$work/feed.json" "$entries")
(( ${#boards[@]} == entries )) || { echo "not enough boards without a result"; exit 1; }

# count <name> <url>: the instructions of one request, from one dump of the counters zeroed
# just before it.
count() {
    callgrind_control --zero "$server_pid" > /dev/null 2>&1
    curl -sf -H "$cookie" -H "$same_origin" -o "$work/answer.txt" "$2"
    callgrind_control --dump="$1" "$server_pid" > /dev/null 2>&1
    local dump
    dump=$(grep -l "^desc: Trigger: dump $1\$" "$work"/cg/*.*) || { echo "no callgrind dump for $1" >&2; exit 1; }
    [[ -n ${DUMPS:-} ]] && mkdir -p "$DUMPS" && cp "$dump" "$DUMPS/callgrind.out.$1"
    awk '/^(summary|totals):/ { print $2; exit }' "$dump"
}
entry_ir=0 feed_ir=0 i=0 rows=()
for board in "${boards[@]}"; do
    read -r ref1 ref2 <<< "$board"
    i=$((i + 1))
    e=$(count "entry-$i" "$base/mod/ronde.update?Ref1=$ref1&Ref2=$ref2&TrnID=OPEN&rnd=6&result=1-0")
    grep -q '"data": {}' "$work/answer.txt" || { echo "entry $ref1-$ref2 refused: $(cat "$work/answer.txt")"; exit 1; }
    f=$(count "feed-$i" "$base$feed_path")
    grep -q "\"Ref1\": $ref1, \"Ref2\": $ref2, \"RES\": \"1-0\"" "$work/answer.txt" ||
        { echo "the feed after entry $ref1-$ref2 does not show it"; exit 1; }
    entry_ir=$((entry_ir + e)) feed_ir=$((feed_ir + f))
    rows+=("$(printf '  entry %2d (%s-%s): %14d + feed %14d = %14d' "$i" "$ref1" "$ref2" "$e" "$f" "$((e + f))")")
done

echo "instructions (callgrind, all threads) of an entry and of the round feed read right after it,"
echo "on a $players-player open, round 6:"
printf '%s\n' "${rows[@]}"
awk -v e="$entry_ir" -v f="$feed_ir" -v n="$entries" 'BEGIN {
    printf "  mean            : %14.0f + feed %14.0f = %14.0f\n", e / n, f / n, (e + f) / n }'
