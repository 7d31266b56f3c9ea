#!/usr/bin/env bash
# The test command's verdict: scripts/test.sh run in a copy of the checkout whose steps are
# stand-ins that pass or fail as each case says. Its last line says "passed" or names
# every step that failed, its status follows, and the sanitizer steps see the runtime's
# remedy in ASAN_OPTIONS.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/mvtestcmd.XXXXXX)
trap 'rm -rf "$work"' EXIT

tree=$work/tree stubs=$work/bin
mkdir -p "$tree/scripts/services" "$tree/bench" "$tree/build" "$stubs"
echo 'MIRVANE_STARTED_SERVICES+=" fake"' >"$tree/scripts/services/fake.sh"
cp "$root/scripts/test.sh" "$root/scripts/sanitizer-options.sh" "$tree/scripts/"
# A stand-in fails when its name is in FAIL (blank-separated); the sanitizer steps write
# down the options they were given.
stub() {  # file, step name
  cat >"$1" <<STUB
#!/usr/bin/env bash
echo "\${ASAN_OPTIONS-}" >"$work/$2.asan"
case " \${FAIL-} " in *" $2 "*) echo "$2: failing as asked"; exit 3 ;; esac
exit 0
STUB
  chmod +x "$1"
}
stub "$tree/scripts/install-deps.sh" install
stub "$tree/scripts/fuzz.sh" fuzz
stub "$tree/scripts/tsan.sh" tsan
stub "$tree/bench/eventday.sh" eventday
stub "$stubs/ctest" tests
# cmake: the build fails with "build"; the event day's reconfiguration with "eventday-configure".
cat >"$stubs/cmake" <<STUB
#!/usr/bin/env bash
case " \$* " in
  *" --build "*" --target eventday "*) exit 0 ;;
  *" -DMIRVANE_BENCH=ON "*) case " \${FAIL-} " in *" eventday-configure "*) exit 4 ;; esac; exit 0 ;;
  *" --build "*) case " \${FAIL-} " in *" build "*) exit 5 ;; esac; exit 0 ;;
esac
exit 0
STUB
chmod +x "$stubs/cmake"

status=0
check() {  # failing stand-ins, expected last line (a prefix for "passed"), expected status
  local fail=$1 want=$2 want_status=$3 out got_status last
  rm -f "$work"/*.asan
  out=$(cd "$work" && FAIL=$fail PATH="$stubs:$PATH" bash "$tree/scripts/test.sh" 2>&1)
  got_status=$?
  last=$(printf '%s\n' "$out" | tail -n 1)
  case "$last" in
    "$want"*) ;;
    *) echo "FAIL [$fail]: last line '$last', expected '$want'"; printf '%s\n' "$out" | tail -n 8; status=1 ;;
  esac
  if [ "$want_status" = 0 ] && [ "$got_status" -ne 0 ] || [ "$want_status" != 0 ] && [ "$got_status" -eq 0 ]; then
    echo "FAIL [$fail]: exit status $got_status"
    status=1
  fi
}

check "" "test: passed in " 0
check "fuzz" "test: FAILED: fuzz" 1
check "tests tsan" "test: FAILED: tests tsan" 1
check "eventday" "test: FAILED: eventday" 1
check "eventday-configure" "test: FAILED: eventday" 1
check "install" "test: FAILED: install" 1
check "build" "test: FAILED: build" 1
[ -e "$work/tests.asan" ] && { echo "FAIL: the tests ran after the build failed"; status=1; }

# Every sanitizer step runs with the remedy, beside the options that were there.
rm -f "$work"/*.asan
(cd "$work" && ASAN_OPTIONS=verbosity=0 PATH="$stubs:$PATH" bash "$tree/scripts/test.sh" >/dev/null 2>&1)
for step in tests fuzz eventday tsan; do
  opts=$(cat "$work/$step.asan" 2>/dev/null || echo "(not run)")
  case ":$opts:" in
    *:verbosity=0:*:intercept_tls_get_addr=0:*) ;;
    *) echo "FAIL: $step ran with ASAN_OPTIONS '$opts'"; status=1 ;;
  esac
done
[ "$status" = 0 ] && echo "ok: the test command's last line and status"
exit "$status"
