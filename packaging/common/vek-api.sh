# shellcheck shell=bash
# Reads the miner's monitoring API (docs/api.md) for the mining-OS stats scripts.
# Sourced by h-stats.sh (HiveOS) and mmp-stats.sh (mmpOS); defines functions and nothing else, so
# it is safe to source from an agent's shell. The reply is treated as untrusted text: one request
# with a time limit, at most 16,385 bytes read, the text cut at the first NUL byte or line feed,
# every other character outside the API's alphabet turned into '#' (which no check accepts), and
# every value checked before it is used.

# vek_api_query PORT COMMAND: prints the reply text ("" when the miner does not answer).
vek_api_query() {
  local port=$1 command=$2
  [[ $port =~ ^[0-9]{1,5}$ ]] && ((10#$port >= 1 && 10#$port <= 65535)) || return 1
  # bash opens the connection itself (/dev/tcp), so no netcat is needed; timeout bounds a miner
  # that accepts and never answers.
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "%s" "$2" >&3 && head -c 16385 <&3' \
      vek_api "$((10#$port))" "$command" 2>/dev/null |
    head -z -n 1 | tr -d '\0' | head -n 1 | tr -d '\n' | LC_ALL=C tr -c 'A-Za-z0-9=;|.:_+-' '#'
}

# vek_api_field RECORD KEY: the value of the first KEY=... field of one record.
vek_api_field() {
  local field fields
  IFS=';' read -ra fields <<<"$1"
  for field in "${fields[@]}"; do
    if [[ $field == "$2="* ]]; then
      printf '%s' "${field#*=}"
      return 0
    fi
  done
  return 1
}

# vek_api_count TEXT: a non-negative integer of at most 15 digits, without leading zeros; else 0.
vek_api_count() {
  if [[ $1 =~ ^[0-9]{1,15}$ ]]; then printf '%d' "$((10#$1))"; else printf '0'; fi
}

# vek_api_rate TEXT: a non-negative decimal (at most 15 digits, 6 decimals) in JSON form; else 0.
vek_api_rate() {
  if [[ $1 =~ ^([0-9]{1,15})(\.([0-9]{1,6}))?$ ]]; then
    printf '%d' "$((10#${BASH_REMATCH[1]}))"
    [[ -n ${BASH_REMATCH[3]} ]] && printf '.%s' "${BASH_REMATCH[3]}"
  else
    printf '0'
  fi
  return 0
}

# vek_api_degrees TEXT: a temperature rounded to whole degrees, -99..999; else 0.
vek_api_degrees() {
  if [[ $1 =~ ^(-?)([0-9]{1,3})(\.([0-9]))?$ ]]; then
    local whole=$((10#${BASH_REMATCH[2]}))
    [[ ${BASH_REMATCH[4]:-0} -ge 5 ]] && whole=$((whole + 1))
    [[ -n ${BASH_REMATCH[1]} && $whole -ne 0 ]] && whole=$((-whole))
    ((whole < -99)) && whole=0
    printf '%d' "$whole"
  else
    printf '0'
  fi
}

# vek_api_name TEXT: a short name (algorithm, version) of letters, digits, '.', '_' and '-'; else "".
vek_api_name() {
  if [[ $1 =~ ^[A-Za-z0-9._-]{1,32}$ ]]; then printf '%s' "$1"; fi
  return 0
}

# vek_api_bus TEXT: the PCI bus number (decimal) of a bus id "dddd:bb:dd.f"; else "null".
vek_api_bus() {
  local id=${1,,}
  if [[ $id =~ ^([0-9a-f]{4,8}:)?([0-9a-f]{2}):[0-9a-f]{2}\.[0-7]$ ]]; then
    printf '%d' "$((16#${BASH_REMATCH[2]}))"
  else
    printf 'null'
  fi
}

# vek_api_read PORT: reads summary and gpus and fills the vek_* variables below with checked values.
# Devices: the CPU first (when the miner runs CPU threads), then each GPU record in order, at most
# 64.
# Returns 1 when the miner does not answer with a summary record.
vek_api_read() {
  local summary gpus record records
  summary=$(vek_api_query "$1" summary)
  summary=${summary%%|*}
  [[ -n $(vek_api_field "$summary" NAME) ]] || return 1
  gpus=$(vek_api_query "$1" gpus)

  vek_algo=$(vek_api_name "$(vek_api_field "$summary" ALGO)")
  vek_version=$(vek_api_name "$(vek_api_field "$summary" VER)")
  vek_uptime=$(vek_api_count "$(vek_api_field "$summary" UPTIME)")
  vek_accepted=$(vek_api_count "$(vek_api_field "$summary" ACC)")
  vek_rejected=$(vek_api_count "$(vek_api_field "$summary" REJ)")
  vek_device_rates=() vek_device_temps=() vek_device_fans=() vek_device_buses=()
  # CPUS counts every miner thread, a GPU's control thread too: CPU threads mine when there are
  # more miner threads than GPUs.
  local threads gpu_count
  threads=$(vek_api_count "$(vek_api_field "$summary" CPUS)")
  gpu_count=$(vek_api_count "$(vek_api_field "$summary" GPUS)")
  if ((threads > gpu_count)); then
    vek_device_rates+=("$(vek_api_rate "$(vek_api_field "$summary" KHS)")")
    vek_device_temps+=("$(vek_api_degrees "$(vek_api_field "$summary" TEMP)")")
    vek_device_fans+=(0)
    vek_device_buses+=(cpu)
  fi
  local count=0
  IFS='|' read -ra records <<<"$gpus"
  for record in "${records[@]}"; do
    [[ -n $(vek_api_field "$record" GPU) ]] || continue
    ((++count > 64)) && break
    vek_device_rates+=("$(vek_api_rate "$(vek_api_field "$record" KHS)")")
    vek_device_temps+=("$(vek_api_degrees "$(vek_api_field "$record" TEMP)")")
    vek_device_fans+=("$(vek_api_count "$(vek_api_field "$record" FAN)")")
    vek_device_buses+=("$(vek_api_bus "$(vek_api_field "$record" BUSID)")")
  done
  return 0
}
