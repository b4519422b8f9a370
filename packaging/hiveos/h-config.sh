#!/usr/bin/env bash
# Writes the miner's JSON configuration from the flight sheet (sourced by HiveOS before h-run.sh).
# Flight sheet fields: CUSTOM_URL (pool URLs: the first is the primary, the next the backup; a URL
# without a scheme is taken as stratum+tcp://), CUSTOM_TEMPLATE (wallet.worker), CUSTOM_PASS,
# CUSTOM_USER_CONFIG (extra arguments; a leading word cpu, gpu or xpu picks the program, vek_gpu by
# default). The program ignores the keys that are not option names ("program", "arguments");
# h-run.sh reads them.

vek_hive_config() {
  local dir
  dir=$(dirname "${BASH_SOURCE[0]}")
  . "$dir/h-manifest.conf"
  mkdir -p "$(dirname "$CUSTOM_CONFIG_FILENAME")"
  jq -n --arg urls "$CUSTOM_URL" --arg user "$CUSTOM_TEMPLATE" --arg pass "${CUSTOM_PASS:-x}" \
    --arg extra "$CUSTOM_USER_CONFIG" '
    def words: [splits("\\s+") | select(. != "")];
    ($urls | words | map(if test("://") then . else "stratum+tcp://" + . end)) as $pools
    | ($extra | words) as $words
    | (if ($words[0] // "") | test("^(cpu|gpu|xpu)$")
       then {program: ("vek_" + $words[0]), arguments: $words[1:]}
       else {program: "vek_gpu", arguments: $words} end)
    + {stratum: ($pools[0] // ""), user: $user, pass: $pass, "no-color": true}
    + (if $pools[1] then {"backup-stratum": $pools[1]} else {} end)' >"$CUSTOM_CONFIG_FILENAME"
}
vek_hive_config
