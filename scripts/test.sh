#!/usr/bin/env bash
# Installs what is missing, configures, builds (sanitizers on) in build/, installs into
# build/stage and runs every test. The MariaDB server and the Xvfb display that the run
# starts for the tests are stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
bash scripts/install-deps.sh

jobs=$(nproc)
echo "test: configuring and building with AddressSanitizer and UndefinedBehaviorSanitizer" \
     "in build/ (a first build: 8 free cores about 5 min, 2 cores about 13; a busy machine up to twice that)"
# -O1 and line tables only, the test programs' own sources at -O0: the sanitizers' reports
# keep their file and line, and the build takes half the time of -O2 -g.
cmake -S . -B build -G Ninja -DMIRVANE_SANITIZE=ON -DMIRVANE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DMIRVANE_TEST_OPTIONS=-O0 >/dev/null
cmake --build build -j "$jobs"
cmake --install build --prefix build/stage >/dev/null
echo "test: built ($(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s so far)"

# Services the tests use; each script starts its service unless one of this build folder
# still runs, and names what it started in MIRVANE_STARTED_SERVICES.
MIRVANE_STARTED_SERVICES=""
stop_services() {
  local svc
  for svc in $MIRVANE_STARTED_SERVICES; do
    case "$svc" in
      mariadb) mv_mariadb_stop ;;
      xvfb) mv_xvfb_stop ;;
    esac
  done
  MIRVANE_STARTED_SERVICES=""
}
trap stop_services EXIT
trap 'exit 130' INT TERM
for svc in scripts/services/*.sh; do
  source "$svc"
done

# A test that cannot run because something this script installs or starts is missing
# (MariaDB, the display, chromium, the node modules) fails instead of skipping.
export MIRVANE_REQUIRE_SERVICES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "test: running every test (8 free cores: about 4 min; 2 to 4 cores: about 9; a busy machine up to twice that)"
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?
# The fuzz targets' short run: each parser of outside text for 20 s from its committed seeds.
echo "test: fuzzing the parsers of outside text, 20 s each (about 3 min, more for a first clang build)"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh 20 || status=$?
# The event day: three compressed minutes of an event with its faults in turn, a smaller
# crowd, on the sanitizer build just made. It fails when something answered as written is
# lost, a copy fails its integrity check or the server crashes; it asserts no time.
echo "test: a 3-minute event day on the sanitizer build (about 6 min; a busy machine up to twice that)"
{ cmake -S . -B build -DMIRVANE_BENCH=ON >/dev/null && cmake --build build -j "$jobs" --target eventday &&
  bash bench/eventday.sh --build build --small 3; } || status=$?
# The threaded tests and the server program again, built with ThreadSanitizer in build-tsan/.
echo "test: ThreadSanitizer run of the threaded tests and the server program (build-tsan/)"
TSAN_JOBS=$jobs bash scripts/tsan.sh || status=$?
echo "test: done in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
exit $status
