#!/usr/bin/env bash
# ThreadSanitizer run of the tests that start threads or the server program: builds those
# test programs, and only what they need, with -fsanitize=thread in build-tsan/, then runs
# them with halt_on_error=1. Any race report fails the run. The suppressions
# (scripts/tsan.supp) cover only reports that lie wholly inside system libraries.
#
#   bash scripts/tsan.sh [extra ctest arguments, e.g. -R ServerStop]
#
# TSAN_JOBS: build and test jobs (default: the number of cores).
# MIRVANE_STOP_CYCLES: server stops of the stop stress test (default here 40; 200 in the
# sanitizer build of scripts/test.sh).
# The services of the tests (MariaDB, the Xvfb display) are the caller's: scripts/test.sh
# has started them and exported what they need.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TSAN_JOBS:-$(nproc)}

# Test programs whose tests run threads of their own, the server's loop or the server
# program (the pure single-threaded ones are left out: parsers, tie-breaks, page buffers).
targets=(
  test_singletons test_corelib test_settings test_runlog test_filekit test_threadkit
  test_eventfile test_sqlgate test_mariadb test_dbtools
  test_reqbridge test_webfacade test_webauth test_webserver test_serverstop
  test_portalsite test_portalpages test_handlermodules test_portalwrites test_checkinserver test_abuse
  test_taskstarter test_sites test_workers test_serverpublish test_demoevent
  test_controlwindow test_eventopening
  # what the server program tests load or run: the program, its plug-ins and data
  mirvane roundpages tourneypages noticepages checkinpages testpages installdata
)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 and line tables only: reports as exact as with -O2 -g, for markedly less build time.
# -Wno-tsan: g++ warns, at every use, that ThreadSanitizer does not model atomic_thread_fence.
echo "tsan: g++'s -Wtsan warnings are left out of the log. The fences they point at are in libstdc++"
echo "tsan: (shared_ptr's count release, run only under its mutex lock policy, never here) and in Boost.Asio's"
echo "tsan: fenced blocks; mirvane's own code uses none and synchronises through mutexes and atomics, which"
echo "tsan: ThreadSanitizer sees. A fence it does not model can only add a false report, never hide a race."
cmake -S . -B build-tsan -G Ninja "${launcher[@]}" -DMIRVANE_TSAN=ON -DMIRVANE_SANITIZE=OFF -DMIRVANE_TESTS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-Wno-tsan" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DMIRVANE_TEST_OPTIONS=-O0 >/dev/null
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"
export MIRVANE_STOP_CYCLES=${MIRVANE_STOP_CYCLES:-40}
# Left out: the programs not built above (they show as "<name>_NOT_BUILT"), the browser
# test, the tests that assert answer times in fractions of a second, which under the
# sanitizer's slowdown would measure the sanitizer, and the largest demo event's writing,
# one thread and two minutes under this sanitizer, and the installation walks (the
# sanitizer build runs them all).
skip='_NOT_BUILT$|^ResultEntry\.ALockedFileHoldsUpNeitherThePortalNorTheOtherTournaments$'
skip+='|^DemoEvent\.LargestRoundRobinIsWritten$'
# The README's installation walks install the whole build, of which this one makes the
# threaded tests' part only; they run in the sanitizer build.
skip+='|^ReadmeEvent\.'
cd build-tsan
ctest --output-on-failure -j "$jobs" --timeout 1200 -E "$skip" -LE browser "$@"
