# A private MariaDB server for the database tests, listening on 127.0.0.1 only, with its
# own data folder, port and socket. Sourced by scripts/test.sh: it exports
#   MIRVANE_TEST_MYSQL_URL=mysql://mvtest:<password>@127.0.0.1:<port>/mvtest
#   MIRVANE_TEST_MYSQL_PIDFILE=<the server's pid file> (the tests of a hanging server stop it)
# and never fails the caller; when the server cannot start the variable stays unset and
# the MySQL tests skip (scripts/test.sh makes them fail). Running it again reuses a server
# that is already up. When it starts the server it adds "mariadb" to
# MIRVANE_STARTED_SERVICES; mv_mariadb_stop stops the server of this data folder.
#
# Settings (environment): MIRVANE_MARIADB_DIR (default build/mariadb, or a folder under
# /tmp when that path is too long for a socket), MIRVANE_MARIADB_PORT (the first port tried;
# by default one outside the ephemeral range).

_mv_mariadb_base() {
  local base=${MIRVANE_MARIADB_DIR:-$PWD/build/mariadb}
  if [ ${#base} -gt 80 ]; then
    base=/tmp/mirvane-mariadb-$(id -u)
  fi
  printf '%s' "$base"
}

# Stops the server that this script started for this folder (nothing when none runs).
mv_mariadb_stop() {
  local base pid
  base=$(_mv_mariadb_base)
  pid=$(cat "$base/mysqld.pid" 2>/dev/null || true)
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  echo "mariadb: test server stopped"
  return 0
}

_mv_mariadb_main() {
  local server client admin installer
  server=$(command -v mariadbd || command -v mysqld || true)
  [ -z "$server" ] && [ -x /usr/sbin/mariadbd ] && server=/usr/sbin/mariadbd
  [ -z "$server" ] && [ -x /usr/sbin/mysqld ] && server=/usr/sbin/mysqld
  client=$(command -v mariadb || command -v mysql || true)
  admin=$(command -v mariadb-admin || command -v mysqladmin || true)
  installer=$(command -v mariadb-install-db || command -v mysql_install_db || true)
  if [ -z "$server" ] || [ -z "$client" ] || [ -z "$admin" ] || [ -z "$installer" ]; then
    echo "mariadb: server or client programs not found; the MySQL tests cannot run"
    return 0
  fi

  local base
  base=$(_mv_mariadb_base)
  local data=$base/data sock=$base/mysqld.sock pidf=$base/mysqld.pid
  local log=$base/error.log urlf=$base/test-url
  mkdir -p "$base" || { echo "mariadb: cannot make $base; the MySQL tests cannot run"; return 0; }
  chmod 700 "$base" 2>/dev/null || true

  local me
  me=$(id -un)

  # Already running from an earlier call: reuse it.
  if [ -S "$sock" ] && "$admin" --no-defaults --socket="$sock" -u"$me" ping >/dev/null 2>&1 && [ -s "$urlf" ]; then
    MIRVANE_TEST_MYSQL_URL=$(cat "$urlf")
    export MIRVANE_TEST_MYSQL_URL MIRVANE_TEST_MYSQL_PIDFILE=$pidf
    echo "mariadb: reusing the test server ($sock)"
    return 0
  fi

  if [ ! -d "$data/mysql" ]; then
    rm -rf "$data"
    if ! "$installer" --no-defaults --user="$me" --datadir="$data" --skip-test-db \
         --auth-root-authentication-method=socket >"$base/install.log" 2>&1; then
      echo "mariadb: data folder set-up failed (see $base/install.log); the MySQL tests cannot run"
      return 0
    fi
  fi

  # A port outside the ephemeral range; when another process binds it between the choice
  # and the server's start, a new port and a new start.
  local here port pid i try started=""
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  # shellcheck source=../../tests/support/serverport.sh
  source "$here/tests/support/serverport.sh"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    if [ "$try" = 1 ] && [ -n "${MIRVANE_MARIADB_PORT:-}" ]; then
      port=$MIRVANE_MARIADB_PORT
    else
      port=$(server_port) || break
    fi
    rm -f "$sock" "$pidf" "$log"
    setsid "$server" --no-defaults --user="$me" --datadir="$data" --socket="$sock" --pid-file="$pidf" \
      --port="$port" --bind-address=127.0.0.1 --skip-networking=0 --skip-name-resolve \
      --log-error="$log" --innodb-buffer-pool-size=32M --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_unicode_ci </dev/null >/dev/null 2>&1 &
    pid=$!
    # Up to two minutes: a loaded machine starts it slowly.
    for i in $(seq 1 240); do
      "$admin" --no-defaults --socket="$sock" -u"$me" ping >/dev/null 2>&1 && { started=1; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    [ -n "$started" ] && break
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q 'Address already in use' "$log" 2>/dev/null || break
    echo "mariadb: port $port was taken, start $try; another port"
  done
  if [ -z "$started" ]; then
    echo "mariadb: the server did not start (see $log); the MySQL tests cannot run"
    return 0
  fi
  MIRVANE_STARTED_SERVICES="${MIRVANE_STARTED_SERVICES:-} mariadb"

  # The test account: a fresh random password each time the server starts.
  local pass
  pass=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  if ! "$client" --no-defaults --socket="$sock" -u"$me" >/dev/null 2>"$base/setup.log" <<SQL
CREATE DATABASE IF NOT EXISTS mvtest CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'mvtest'@'127.0.0.1' IDENTIFIED BY '$pass';
ALTER USER 'mvtest'@'127.0.0.1' IDENTIFIED BY '$pass';
GRANT ALL PRIVILEGES ON mvtest.* TO 'mvtest'@'127.0.0.1';
FLUSH PRIVILEGES;
SQL
  then
    echo "mariadb: test account set-up failed (see $base/setup.log); the MySQL tests cannot run"
    return 0
  fi
  (umask 077 && printf '%s' "mysql://mvtest:$pass@127.0.0.1:$port/mvtest" >"$urlf")
  MIRVANE_TEST_MYSQL_URL=$(cat "$urlf")
  export MIRVANE_TEST_MYSQL_URL MIRVANE_TEST_MYSQL_PIDFILE=$pidf
  echo "mariadb: test server on 127.0.0.1:$port (data in $data)"
  return 0
}

_mv_mariadb_main || true
unset -f _mv_mariadb_main
