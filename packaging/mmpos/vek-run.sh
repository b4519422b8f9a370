#!/usr/bin/env bash
# mmpOS start script: point the profile's arguments at this file. The first argument may be cpu,
# gpu or xpu to pick the program (vek_gpu by default); the rest go to the miner unchanged. The API
# listens on loopback at VEK_API_PORT (4049 unless set) for mmp-stats.sh.
cd "$(dirname "$0")" || exit 1
program=vek_gpu
case $1 in
  cpu | gpu | xpu) program=vek_$1; shift ;;
esac
exec "./$program" "$@" -b "127.0.0.1:${VEK_API_PORT:-4049}"
