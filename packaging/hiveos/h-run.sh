#!/usr/bin/env bash
# Starts the miner with the configuration h-config.sh wrote, its API on loopback for h-stats.sh.
cd "$(dirname "$0")" || exit 1
. ./h-manifest.conf
[[ -s $CUSTOM_CONFIG_FILENAME ]] || { echo "No config file $CUSTOM_CONFIG_FILENAME" >&2; exit 1; }
program=$(jq -r '.program // "vek_gpu"' "$CUSTOM_CONFIG_FILENAME")
[[ $program =~ ^vek_(cpu|gpu|xpu)$ ]] || program=vek_gpu
mapfile -t arguments < <(jq -r '.arguments // [] | .[]' "$CUSTOM_CONFIG_FILENAME")
mkdir -p "$(dirname "$CUSTOM_LOG_BASENAME")"
# The program ignores keys that are not option names (program, arguments).
exec "./$program" -c "$CUSTOM_CONFIG_FILENAME" "${arguments[@]}" -b "127.0.0.1:$VEK_API_PORT" \
  > >(tee --append "$CUSTOM_LOG_BASENAME.log") 2>&1
