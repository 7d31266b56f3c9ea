#!/usr/bin/env bash
# Installs every Debian package the project needs (run as root). Idempotent and quiet
# when everything is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  unixodbc unixodbc-dev libsqliteodbc libsqlite3-dev sqlite3
  libsoci-dev mariadb-server
  libyaml-cpp-dev nlohmann-json3-dev
  libcurl4-openssl-dev libxml2-dev libssl-dev uuid-dev
  tcl8.6-dev tk8.6-dev xvfb xauth x11-utils imagemagick
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium wrk nginx-light procps curl xdotool
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# Node.js for the browser tests: any node with npm will do; Debian's when there is none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
