#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark the agent.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmongoc-dev libbson-dev
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libre2-dev zlib1g-dev libssl-dev
  libpcap-dev
  libcpp-httplib-dev
  libgoogle-perftools-dev
  openssl ca-certificates procps util-linux python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
