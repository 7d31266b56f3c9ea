#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (folder build-fuzz) and runs each one for
# the given number of seconds (default 20), several at once, starting from the seeds of
# fuzz/corpus/<target>. Fails when any target finds a crash, a leak, a time-out or an
# input that uses too much memory; what it found is kept in build-fuzz/artifacts/<target>/.
#
#   bash scripts/fuzz.sh [seconds] [target ...]
#
# FUZZ_JOBS: targets run at once and build jobs (default: the number of cores).
# FUZZ_KEEP_CORPUS=1: go on from the inputs that earlier runs found (build-fuzz/corpus/)
# instead of starting from the committed seeds alone.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
jobs=${FUZZ_JOBS:-$(nproc)}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DMIRVANE_FUZZ=ON -DMIRVANE_TESTS=OFF -DMIRVANE_SANITIZE=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

# Leaks checked, and the sanitizer runtime's remedy for its tracer's crash at exit.
source scripts/sanitizer-options.sh

# One target: new inputs go to build-fuzz/corpus/<target>, the committed seeds are only read.
run_one() {
  local target=$1
  local work=build-fuzz/corpus/$target artifacts=build-fuzz/artifacts/$target
  [ "${FUZZ_KEEP_CORPUS:-0}" = 1 ] || rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  local dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  local rc=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "${dict[@]}" "$work" "fuzz/corpus/$target" >"build-fuzz/logs/$target.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/logs/$target.rc"
}

report() {
  local target=$1 log=build-fuzz/logs/$1.log
  local rc runs
  rc=$(cat "build-fuzz/logs/$target.rc" 2>/dev/null || echo '?')
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  if [ "$rc" = 0 ]; then
    printf '%-18s ok    %ss, %s inputs\n' "$target" "$seconds" "$runs"
  else
    printf '%-18s FAIL  (exit %s), log build-fuzz/logs/%s.log:\n' "$target" "$rc" "$target"
    grep -E 'ERROR|SUMMARY|property broken|Test unit written|#[0-5] ' "$log" | head -20 | sed 's/^/    /'
    return 1
  fi
}

mkdir -p build-fuzz/logs
for target in "${targets[@]}"; do
  [ -x "build-fuzz/fuzz/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  rm -f "build-fuzz/logs/$target.rc"
done
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  report "$target" || status=1
done
exit "$status"
