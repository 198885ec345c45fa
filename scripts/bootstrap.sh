#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its
# demo, and nothing else. Idempotent: only missing packages are installed, and
# the package lists are refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  qt6-base-dev libminizip-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcpp-httplib-dev libsqlite3-dev libssl-dev
  libmicrohttpd-dev libpq-dev libdeflate-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 unzip zip curl sqlite3 procps openssl p7zip-full libdeflate-tools stress-ng
  # the fleet's and the network bed's daemons and tools
  haproxy prometheus squid vde2 nftables iproute2 iputils-ping
  # back-end engines the integration tests start themselves
  postgresql radosgw ceph-mon ceph-osd
  # the console's browser tests
  chromium chromium-driver python3-selenium
  # packaging and manual pages
  help2man man-db dpkg-dev file fakeroot systemd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo -n"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq </dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
