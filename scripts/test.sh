#!/usr/bin/env bash
# Installs what is missing, configures, builds (sanitizers on), installs into build/stage
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DMIRVANE_SANITIZE=ON -DMIRVANE_TESTS=ON
cmake --build build -j "$jobs"
cmake --install build --prefix build/stage >/dev/null

# Services the tests use; each script is a no-op when its service is absent or running.
for svc in scripts/services/*.sh; do
  [ -e "$svc" ] && source "$svc"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build
ctest --output-on-failure -j "$jobs" --timeout 600
