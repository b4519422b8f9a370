#!/usr/bin/env bash
# Configures and builds one variant: scripts/build.sh [DIR] [extra cmake args...]
# DIR defaults to build/release. Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
