#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the demo need.
# Quick when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev clang-format
  libsodium-dev libb2-dev libnetfilter-queue-dev libmnl-dev
  # tests and benchmarks
  googletest libgtest-dev libbenchmark-dev
  # end-to-end tests and the demo: peers, traffic, namespaces
  wireguard-go wireguard-tools iproute2 iptables iperf3 dnsmasq curl python3 procps iputils-ping
  # the Windows build (libsodium and libb2 cross-built from Debian's sources), its tests, its zip
  g++-mingw-w64-x86-64-posix dpkg-dev autoconf automake libtool wine64 zip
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
if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
