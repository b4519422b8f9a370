#!/usr/bin/env bash
# mmpOS stats: prints the JSON the mmp agent reads, from the miner's API on loopback
# (VEK_API_PORT, 4049 unless set, as vek-run.sh starts it). Arguments from the agent: the device
# count and the log file (unused: everything comes from the API).
. "$(dirname "$0")/vek-api.sh"

if ! vek_api_read "${VEK_API_PORT:-4049}"; then
  echo "Miner API connection failed"
  exit 1
fi
jq -n --arg name vek --arg version "$vek_version" --arg buses "${vek_device_buses[*]}" \
  --argjson rej "$vek_rejected" --argjson acc "$vek_accepted" \
  --argjson hash "[$(IFS=,; echo "${vek_device_rates[*]}")]" \
  '{busid: [$buses | splits(" ") | select(. != "") | if . == "cpu" then . else fromjson end],
    hash: $hash, units: "khs", air: [$acc, 0, $rej | tostring], miner_name: $name,
    miner_version: $version}'
