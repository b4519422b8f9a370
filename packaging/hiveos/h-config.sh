#!/usr/bin/env bash
# Writes the miner's JSON configuration from the flight sheet (sourced by HiveOS before h-run.sh).
# Flight sheet fields: CUSTOM_URL (pool URLs, the first is the primary, the next the backup),
# CUSTOM_TEMPLATE (wallet.worker), CUSTOM_PASS, CUSTOM_USER_CONFIG (extra arguments; a leading word
# cpu, gpu or xpu picks the program, vek_gpu by default).

vek_hive_config() {
  local dir urls extra program=vek_gpu
  dir=$(dirname "${BASH_SOURCE[0]}")
  [[ -n $CUSTOM_CONFIG_FILENAME ]] || . "$dir/h-manifest.conf"
  read -ra urls <<<"$CUSTOM_URL"
  read -ra extra <<<"$CUSTOM_USER_CONFIG"
  case ${extra[0]} in
    cpu | gpu | xpu) program=vek_${extra[0]} extra=("${extra[@]:1}") ;;
  esac
  mkdir -p "$(dirname "$CUSTOM_CONFIG_FILENAME")"
  jq -n --arg url "${urls[0]}" --arg backup "${urls[1]}" --arg user "$CUSTOM_TEMPLATE" \
    --arg pass "${CUSTOM_PASS:-x}" --arg program "$program" \
    --args '{stratum: $url, user: $user, pass: $pass, "no-color": true, program: $program,
             arguments: $ARGS.positional} + (if $backup == "" then {} else {"backup-stratum": $backup} end)' \
    "${extra[@]}" >"$CUSTOM_CONFIG_FILENAME"
}
vek_hive_config
