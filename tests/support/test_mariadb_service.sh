#!/usr/bin/env bash
# The test database server starts on another port when its port is taken, and stops. The
# port is held the way an outgoing connection holds one: bound, not listening, so that no
# probe by connecting can see it.
# Exit 77 (skipped) without MariaDB, unless MIRVANE_REQUIRE_SERVICES=1.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || {
  echo "no MariaDB server"; [ "${MIRVANE_REQUIRE_SERVICES:-}" = 1 ] && exit 1; exit 77; }
work=$(mktemp -d /tmp/mvdbsvc.XXXXXX)
holder=""
cleanup() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

source "$root/tests/support/serverport.sh"
held=$(server_port) || exit 1
python3 -c "
import socket, sys, time
s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1])))
open(sys.argv[2], 'w').close(); time.sleep(600)" "$held" "$work/held" &
holder=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.1; done
[ -e "$work/held" ] || { echo "could not hold port $held"; exit 1; }

unset MIRVANE_TEST_MYSQL_URL MIRVANE_TEST_MYSQL_PIDFILE MIRVANE_STARTED_SERVICES
export MIRVANE_MARIADB_DIR=$work/db MIRVANE_MARIADB_PORT=$held
source "$root/scripts/services/mariadb.sh" >"$work/out.txt"
cat "$work/out.txt"
status=0
grep -q "port $held was taken" "$work/out.txt" || { echo "FAIL: the taken port was not reported"; status=1; }
case "${MIRVANE_TEST_MYSQL_URL:-}" in
  *"@127.0.0.1:$held/"*) echo "FAIL: the server's address is the taken port"; status=1 ;;
  *@127.0.0.1:*/mvtest) ;;
  *) echo "FAIL: no test server address"; status=1 ;;
esac
port=${MIRVANE_TEST_MYSQL_URL:-:0/}; port=${port##*:}; port=${port%%/*}
listens_on "$(cat "$work/db/mysqld.pid" 2>/dev/null || echo 0)" "$port" ||
  { echo "FAIL: the server does not listen on $port"; status=1; }
mv_mariadb_stop
pid=$(cat "$work/db/mysqld.pid" 2>/dev/null || true)
[ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null || { echo "FAIL: the server still runs"; status=1; }
exit $status
