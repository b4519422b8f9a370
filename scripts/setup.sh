#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
# Idempotent and non-interactive: a second run finds nothing missing and does nothing.
# It installs packages and nothing else: it starts, stops and reconfigures no service or process.
# The DNS tests start their own dnsmasq on loopback, so only the program is needed (dnsmasq-base,
# which brings no system service). file, jq, lintian and systemd (for systemd-analyze) build and
# check the release files (scripts/dist.sh); installing systemd here starts nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev libjansson-dev libsimdjson-dev
  libgmp-dev libsleef-dev librust-blake3-dev libnuma-dev
  googletest libgmock-dev libbenchmark-dev
  openssl curl dnsmasq-base python3 python3-websockets procps
  file jq lintian systemd
  chromium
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
