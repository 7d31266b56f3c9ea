#!/usr/bin/env bash
# Arbiters entering results at a round's end, as fast as they are answered (bench_arbiters):
# 1, 5 and 10 arbiters in one tournament and 10 arbiters in 10 tournaments, with the pairing
# files in rollback-journal mode, then in WAL mode. Needs an optimised build with the
# benchmarks (bench/run.sh makes it) and the sqlite3 program:
#
#   bench/arbiters.sh [build-bench]
#
# The event (tools/demoevent): a 500-player open at round 6 (250 boards, half with a result)
# and nine 100-player opens fully played (their boards corrected). The event folder is on a
# loop-mounted ext4 of its own when run as root (the image in the build folder, mounted in a
# mount namespace of this script's own), else in the build folder; the disk's sync latency
# (a 4 KiB write and fdatasync) is printed beside the figures. Each row runs SECONDS_EACH
# seconds (10 unless set). Prints entries a second, p50, p99 and max of the answer times.
set -euo pipefail

build=$(cd "${1:-build-bench}" && pwd)
out=$build/out
seconds=${SECONDS_EACH:-10}
[[ -x $out/bench_arbiters ]] || { echo "arbiters: $out/bench_arbiters is not built" >&2; exit 2; }
command -v sqlite3 > /dev/null || { echo "arbiters: the sqlite3 program is needed" >&2; exit 2; }

# As root, the mounts of this run are its own and go with it.
if [[ $(id -u) == 0 && -z ${ARBITERS_PRIVATE_MOUNTS:-} ]]; then
    exec env ARBITERS_PRIVATE_MOUNTS=1 unshare -m --propagation private "$0" "$@"
fi

source "$(dirname "$0")/serverlib.sh"
# The scratch folder in the build folder: its disk is the one measured without root.
TMPDIR=$build begin_scratch
make_installation
if [[ -n ${ARBITERS_PRIVATE_MOUNTS:-} ]]; then
    truncate -s 512M "$work/disk.img"
    mkfs.ext4 -q -F "$work/disk.img"
    mount -o loop "$work/disk.img" "$work/event"
    trap 'end_scratch_mounted' EXIT
    end_scratch_mounted() {
        [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
        server_pid=
        umount "$work/event" 2>/dev/null || umount -l "$work/event"
        end_scratch
    }
    disk="loop-mounted ext4 (its image in $build)"
else
    disk="the build folder's disk ($(df --output=fstype "$build" | tail -1))"
fi

printf '[general]\nport = 8080\n' > "$inst/app.ini"
opens=()
for i in $(seq 9); do opens+=(--extra-open 100); done
"$out/demoevent" --dir "$work/event" --open 500 --haley 0 --rr 0 "${opens[@]}" --password bench > /dev/null
tens=OPEN:6
for i in $(seq 2 10); do tens+=",OPEN$i:9"; done

# The disk's sync latency: a 4 KiB write and its fdatasync, 200 times.
sync_latency=$(python3 - "$work/event" <<'EOF'
import os, sys, time
path = os.path.join(sys.argv[1], "sync-probe")
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
times = []
for _ in range(200):
    os.write(fd, b"x" * 4096)
    t = time.perf_counter()
    os.fdatasync(fd)
    times.append((time.perf_counter() - t) * 1000)
os.close(fd)
os.unlink(path)
times.sort()
print("p50 %.2f ms, p99 %.2f ms" % (times[len(times) // 2], times[int(len(times) * 0.99)]))
EOF
)

stop_server() {
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    server_pid=
}

rows=()
for journal in DELETE WAL; do
    for f in "$work/event"/*.zedu; do sqlite3 "$f" "PRAGMA journal_mode=$journal;" > /dev/null; done
    start_server
    for row in "1 OPEN:6" "5 OPEN:6" "10 OPEN:6" "10 $tens"; do
        read -r arbiters trns <<< "$row"
        figures=$("$out/bench_arbiters" --port "$port" --user arbitre --password bench --trn "$trns" \
                  --arbiters "$arbiters" --seconds "$seconds")
        ntrn=$(tr ',' '\n' <<< "$trns" | wc -l)
        rows+=("$(printf '%-8s %2d arbiters, %2d tournament(s): %s' "$([[ $journal == WAL ]] && echo WAL || echo rollback)" \
            "$arbiters" "$ntrn" "$figures")")
    done
    stop_server
done

echo "disk: $disk; sync (4 KiB write + fdatasync): $sync_latency"
echo "load: $(uptime | sed 's/.*load average: //')"
printf '%s\n' "${rows[@]}"
echo "goals: 10 arbiters in 10 tournaments >= 250 entries/s with p99 <= 60 ms; 10 in one tournament p99 <= 100 ms;"
echo "       one arbiter p50 <= 8 ms in a rollback file"
