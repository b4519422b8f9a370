#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
# Idempotent and non-interactive: a second run finds nothing missing and does nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev libjansson-dev libsimdjson-dev
  libgmp-dev libsleef-dev librust-blake3-dev libnuma-dev
  googletest libgmock-dev libbenchmark-dev
  openssl curl dnsmasq python3 python3-websockets procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# dnsmasq's own service is not wanted: tests start their own instance on loopback.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now dnsmasq >/dev/null 2>&1 || true; fi
$SUDO pkill -x dnsmasq >/dev/null 2>&1 || true
