#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's
# packages. Safe to run again: apt-get skips what is already there.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root (apt-get needs it)" >&2
  exit 1
fi
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-all-dev libssl-dev libprotobuf-dev protobuf-compiler lzma-dev
  libgtest-dev libgmock-dev
  clang
  nginx tinyproxy openssl ca-certificates
  iproute2 procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
