#!/usr/bin/env bash
# Installs what is missing, configures, builds (sanitizers on) in build/, installs into
# build/stage and runs every test. The MariaDB server and the Xvfb display that the run
# starts for the tests are stopped when it ends.
#
# Its last line is "test: passed in <time>" when every step passed, else
# "test: FAILED: <steps>" naming each step that failed (install, build, services, tests,
# fuzz, eventday, tsan, or interrupted); the exit status is 0 only in the first case.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

start=$SECONDS
failed=()
# The steps run as conditions, where bash ignores set -e: each one chains its commands with
# && (or returns at a failure) so that no failing command is passed over.
fail() { failed+=("$1"); }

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
# The services stopped, then the last line, which says whether the run passed.
finish() {
  local status=$?
  trap - EXIT INT TERM
  stop_services || true
  local took="$(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
  if [ ${#failed[@]} -eq 0 ] && [ "$status" -eq 0 ]; then
    echo "test: passed in $took"
    exit 0
  fi
  [ ${#failed[@]} -eq 0 ] && failed=("test.sh (exit $status)")
  local IFS=' '
  echo "test: done in $took"
  echo "test: FAILED: ${failed[*]}"
  exit 1
}
trap finish EXIT
trap 'failed+=(interrupted); exit 130' INT TERM

bash scripts/install-deps.sh || { fail install; exit 1; }

jobs=$(nproc)
echo "test: configuring and building with AddressSanitizer and UndefinedBehaviorSanitizer" \
     "in build/ (a first build: 8 free cores about 5 min, 2 cores about 13; a busy machine up to twice that)"
# -O1 and line tables only, the test programs' own sources at -O0: the sanitizers' reports
# keep their file and line, and the build takes half the time of -O2 -g.
{ cmake -S . -B build -G Ninja -DMIRVANE_SANITIZE=ON -DMIRVANE_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DMIRVANE_TEST_OPTIONS=-O0 >/dev/null &&
  cmake --build build -j "$jobs" &&
  cmake --install build --prefix build/stage >/dev/null; } || { fail build; exit 1; }
echo "test: built ($(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s so far)"

for svc in scripts/services/*.sh; do
  # shellcheck disable=SC1090
  source "$svc" || fail "services"
done

# A test that cannot run because something this script installs or starts is missing
# (MariaDB, the display, chromium, the node modules) fails instead of skipping.
export MIRVANE_REQUIRE_SERVICES=1
source scripts/sanitizer-options.sh
echo "test: running every test (8 free cores: about 4 min; 2 to 4 cores: about 9; a busy machine up to twice that)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || fail tests
# The fuzz targets' short run: each parser of outside text for 20 s from its committed seeds.
echo "test: fuzzing the parsers of outside text, 20 s each (about 3 min, more for a first clang build)"
FUZZ_JOBS=$jobs bash scripts/fuzz.sh 20 || fail fuzz
# The event day: three compressed minutes of an event with its faults in turn, a smaller
# crowd, on the sanitizer build just made. It fails when something answered as written is
# lost, a copy fails its integrity check or the server crashes; it asserts no time.
echo "test: a 3-minute event day on the sanitizer build (about 6 min; a busy machine up to twice that)"
{ cmake -S . -B build -DMIRVANE_BENCH=ON >/dev/null && cmake --build build -j "$jobs" --target eventday &&
  bash bench/eventday.sh --build build --small 3; } || fail eventday
# The threaded tests and the server program again, built with ThreadSanitizer in build-tsan/.
echo "test: ThreadSanitizer run of the threaded tests and the server program (build-tsan/)"
TSAN_JOBS=$jobs bash scripts/tsan.sh || fail tsan
