#!/usr/bin/env bash
# Installs the Debian packages a command needs (run as root), and for the tests the node
# modules of the browser test. Idempotent; quiet when everything is already there.
#   install-deps.sh run    what building and running the server needs (scripts/run-demo.sh)
#   install-deps.sh test   that, and what the tests use besides (the default; scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-test}
case "$what" in
  run | test) ;;
  *) echo "usage: bash scripts/install-deps.sh [run|test]   (default: test, everything)" >&2
     exit 2 ;;
esac

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # libraries the server's CMake files ask for (find_package / pkg_check_modules / linked by name)
  nlohmann-json3-dev libboost1.81-dev libboost-url1.81-dev libssl-dev
  libyaml-cpp-dev unixodbc-dev libsqlite3-dev libsoci-dev
  libcurl4-openssl-dev libxml2-dev tcl-dev tk-dev libx11-dev zlib1g-dev
  # the server's memory allocator (tcmalloc, linked by the program mirvane)
  libgoogle-perftools-dev
  # run time: pairing files through the SQLite3 ODBC driver; the window's tray icon; the
  # demo's address for the phones
  unixodbc libsqliteodbc sqlite3 tk-tktray hostname
)
if [ "$what" = test ]; then
  packages+=(
    # the tests, the benchmarks and the fuzz targets (clang with libFuzzer)
    libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
    # test services and tools: MariaDB, a virtual display, the browser, the window driver,
    # a system tray for the tray icon, the tracer that shows the demo's traffic stays on loopback,
    # the second file system of the power-cut test (ext4's tools come with the base system),
    # the instruction counter of the benchmarks' cost command
    mariadb-server xvfb xauth x11-utils imagemagick xdotool chromium trayer
    curl procps wrk nginx-light strace xfsprogs valgrind
    # the tests' loopback helpers (tools/busyload.sh, the MariaDB service test) and the
    # mutation check (scripts/mutation-check.py)
    python3
    # the browser test's runner (Debian 12: Node 18, which the pinned playwright-core supports)
    nodejs npm
  )
fi

is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

missing=()
for p in "${packages[@]}"; do
  case "$p" in
    # Any node with npm will do (for example NodeSource's, whose nodejs brings npm).
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  is_installed "$p" || missing+=("$p")
done

# One line each time a phase of apt passes another tenth of its work.
apt_progress() {
  awk -F: '
    $1 == "dlstatus" || $1 == "pmstatus" {
      phase = $1 == "dlstatus" ? "downloading" : "installing"
      tenth = int($3 / 10)
      if (phase != last || tenth > shown) {
        printf "  apt: %s %d%%\n", phase, tenth * 10
        fflush()
        last = phase; shown = tenth
      }
    }'
}

if ((${#missing[@]})); then
  echo "install-deps: ${#missing[@]} Debian packages to install for the $what command: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp /tmp/mirvane-apt.XXXXXX)
  echo "  apt: updating the package lists"
  if ! apt-get update -q >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "install-deps: apt-get update failed (whole output: $log)" >&2
    exit 1
  fi
  # apt's status lines go to fd 3 and through apt_progress; its own output to the log.
  if ! apt-get install -y -q --no-install-recommends -o APT::Status-Fd=3 "${missing[@]}" \
       3>&1 >"$log" 2>&1 | apt_progress; then
    tail -n 30 "$log" >&2
    echo "install-deps: apt-get install failed (whole output: $log)" >&2
    exit 1
  fi
  rm -f "$log"
  echo "install-deps: Debian packages installed ($((SECONDS / 60)) min $((SECONDS % 60)) s)"
fi

[ "$what" = test ] || exit 0

# The pinned playwright-core declares the Node versions it supports.
if ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
  echo "install-deps: node $(node --version) is too old for the browser test (18 or newer needed)" >&2
  exit 1
fi

# The browser test's node modules, as the lock file pins them; fetched again only when the
# installed playwright-core is not the pinned one.
browser=tests/browser
pinned=$(node -p "require('./$browser/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./$browser/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$have" != "$pinned" ]; then
  echo "install-deps: fetching the browser test's node modules (playwright-core $pinned, npm ci)"
  if ! (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "install-deps: npm ci failed in $browser: the browser test cannot run" >&2
    exit 1
  fi
fi
