#!/usr/bin/env bash
# Configures and builds one variant: scripts/build.sh [DIR] [extra cmake args...]
# DIR defaults to build/release. Warnings are errors (extra args come later and may turn that off).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
