#!/usr/bin/env bash
# HiveOS stats: sets khs (total kH/s) and stats (JSON) from the miner's API. The HiveOS agent
# sources this file, so it defines functions and two variables and never exits. Run directly, it
# prints khs and stats on two lines.

vek_hive_stats() {
  local dir
  dir=$(dirname "${BASH_SOURCE[0]}")
  . "$dir/vek-api.sh"
  local port=${VEK_API_PORT:-$(. "$dir/h-manifest.conf" && echo "$VEK_API_PORT")}
  local vek_algo vek_version vek_uptime vek_accepted vek_rejected
  local vek_device_rates vek_device_temps vek_device_fans vek_device_buses
  if ! vek_api_read "$port"; then
    khs=0
    stats='{"hs":[],"hs_units":"khs","temp":[],"fan":[],"uptime":0,"ar":[0,0],"algo":"","ver":"","bus_numbers":[]}'
    return 0
  fi
  local buses=("${vek_device_buses[@]/#cpu/null}")
  stats=$(jq -nc --arg algo "$vek_algo" --arg ver "$vek_version" \
    --argjson uptime "$vek_uptime" --argjson acc "$vek_accepted" --argjson rej "$vek_rejected" \
    --argjson hs "[$(IFS=,; echo "${vek_device_rates[*]}")]" \
    --argjson temp "[$(IFS=,; echo "${vek_device_temps[*]}")]" \
    --argjson fan "[$(IFS=,; echo "${vek_device_fans[*]}")]" \
    --argjson bus "[$(IFS=,; echo "${buses[*]}")]" \
    '{hs: $hs, hs_units: "khs", temp: $temp, fan: $fan, uptime: $uptime, ar: [$acc, $rej],
      algo: $algo, ver: $ver, bus_numbers: $bus}' 2>/dev/null) || stats=''
  khs=$(jq -r '(.hs | add // 0) * 1000 | round / 1000' <<<"$stats" 2>/dev/null)
  [[ -n $stats && -n $khs ]] || { khs=0; stats=''; }
  return 0
}
vek_hive_stats
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  printf '%s\n%s\n' "$khs" "$stats"
fi
