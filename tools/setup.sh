#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; run as root
# (or with sudo available) on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcurl4-openssl-dev nlohmann-json3-dev rapidjson-dev libfmt-dev
  clang-19 libclang-rt-19-dev clang-format-14
  openssl util-linux procps
  python3 ca-certificates
  dpkg-dev file ccache lintian python3-grpcio man-db groff-base adduser
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
