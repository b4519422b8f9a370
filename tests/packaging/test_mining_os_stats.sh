#!/usr/bin/env bash
# The HiveOS and mmpOS packages from dist/: their stats scripts against hostile API replies, then
# against real miners started by the packages' own start scripts on the test pool: vek_cpu through
# HiveOS's h-config.sh and h-run.sh, vek_gpu on the fake GPU driver through mmpOS's vek-run.sh
# (when the build made kernel images), each with its API on a loopback port chosen at run time.
# The scripts' JSON must carry the API's own numbers.
# Usage: test_mining_os_stats.sh BUILD_DIR DIST_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
stop_last() {  # ends the process started last
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

tar -xzf "$dist"/vek_gpu-*.tar.gz -C "$work"
tar -xzf "$dist"/vek-mmpos-*.tar.gz -C "$work"
hive=$work/vek_gpu mmp=$work/vek
for f in h-manifest.conf h-config.sh h-run.sh h-stats.sh vek-api.sh vek_cpu vek_gpu vek_xpu; do
  [[ -e $hive/$f ]] || fail "HiveOS package lacks $f"
done
for f in mmp-external.conf mmp-stats.sh vek-run.sh vek-api.sh vek_cpu; do
  [[ -e $mmp/$f ]] || fail "mmpOS package lacks $f"
done
grep -q '^CUSTOM_VERSION=[0-9]' "$hive/h-manifest.conf" || fail "h-manifest.conf has no version"

# start_and_read_port OUTFILE COMMAND...: starts COMMAND in the background, waits for the port it
# prints first ("listening on 127.0.0.1:PORT" or a bare number) and sets $port.
start_and_read_port() {
  local out=$1
  shift
  "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    port=$(sed -n '1s/^\(listening on 127\.0\.0\.1:\)\{0,1\}\([0-9]\{1,5\}\)$/\2/p' "$out")
    [[ -n $port ]] && return 0
    sleep 0.1
  done
  fail "no port from $*: $(head -c 2000 "$out")"
}

# hive_stats PORT: runs h-stats.sh as the HiveOS agent does (sourced) and prints khs and stats.
hive_stats() {
  VEK_API_PORT=$1 timeout 20 bash -c '. "$1/h-stats.sh"; printf "%s\n%s\n" "$khs" "$stats"' _ "$hive"
}

# json_check FILTER: standard input must hold a JSON value for which FILTER is true (jq -e alone
# passes an empty input).
json_check() { jq -ne "input | $1" >/dev/null 2>&1; }

## Hostile replies: every output is valid JSON, every number checked, each run bounded in time.
hostile_case() {  # NAME REPLY_PRINTF_FORMAT JQ_CHECK
  local name=$1 check=$3 out stats khs start
  printf "$2" >"$work/reply"
  start_and_read_port "$work/fake.out" python3 "$here/fake_api.py" reply "$work/reply"
  out=$(hive_stats "$port") || fail "$name: h-stats.sh failed"
  khs=$(sed -n 1p <<<"$out") stats=$(sed -n 2p <<<"$out")
  [[ $khs =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "$name: khs '$khs' is not a number"
  json_check "$check" <<<"$stats" || fail "$name: '$stats' fails $check"
  VEK_API_PORT=$port timeout 20 bash "$mmp/mmp-stats.sh" 1 /dev/null |
    jq -ne --argjson hs "$(jq -c .hs <<<"$stats")" 'input | .hash == $hs' >/dev/null ||
    fail "$name: mmp-stats.sh does not print the same rates"
  stop_last
}
hostile_case "quotes and braces in names" \
  'NAME=x;VER=1.4"},"x":{"a;ALGO=hoo\\hash\x01;CPUS=1;KHS=5.5;ACC=3;REJ=1;UPTIME=9|\0' \
  '.ver == "" and .algo == "" and .hs == [5.5] and .ar == [3,1] and (keys | length) == 9'
hostile_case "numbers that are not plain decimals" \
  'NAME=x;CPUS=1;KHS=1e9;ACC=-5;REJ=007;TEMP=61.5;UPTIME=99999999999999999999|\0' \
  '.hs == [0] and .ar == [0,7] and .temp == [62] and .uptime == 0'
hostile_case "text after the NUL and after a line feed is not read" \
  'NAME=x;CPUS=1;KHS=2.25;ACC=1|\0NAME=y;KHS=999|\nKHS=888' '.hs == [2.25] and .ar == [1,0]'
hostile_case "GPU records with bad bus ids and rates" \
  'NAME=x;CPUS=0;ACC=2|GPU=0;KHS=3.5.1;TEMP=70;FAN=40;BUSID=zz:01:00.0|GPU=1;KHS=4.25;TEMP=;FAN=x;BUSID=0000:0a:00.0|\0' \
  '.hs == [0,4.25] and .temp == [70,0] and .fan == [40,0] and .bus_numbers == [null,10]'
many=$(for i in $(seq 0 199); do printf 'GPU=%d;KHS=1.00;BUSID=0000:01:00.0|' "$i"; done)
hostile_case "at most 64 devices" "NAME=x;CPUS=0|${many}\\0" '.hs | length == 64'

for mode in silent flood; do
  start_and_read_port "$work/fake.out" python3 "$here/fake_api.py" "$mode"
  start=$SECONDS
  out=$(hive_stats "$port") || fail "$mode: h-stats.sh failed"
  ((SECONDS - start <= 8)) || fail "$mode: h-stats.sh took $((SECONDS - start)) s"
  [[ $(sed -n 1p <<<"$out") == 0 ]] || fail "$mode: khs is not 0: $out"
  sed -n 2p <<<"$out" | json_check '.hs == []' || fail "$mode: stats '$out'"
  stop_last
done
echo "hostile replies: ok"

## Real miners.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_share() {  # API_PORT MINER_LOG: until the API counts an accepted share (60 s at most)
  local end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    if timeout 2 python3 -c '
import socket,sys
s=socket.create_connection(("127.0.0.1",int(sys.argv[1])),timeout=2); s.sendall(b"summary")
d=b""
while c:=s.recv(4096): d+=c
f=dict(x.split("=",1) for x in d.split(b"\0")[0].decode().rstrip("|").split(";"))
sys.exit(0 if int(f["ACC"])>0 and float(f["KHS"])+float(f["GKHS"])>0 else 1)' "$1" 2>/dev/null; then
      return 0
    fi
    sleep 0.5
  done
  fail "no accepted share within 60 s: $(tail -c 3000 "$2")"
}

start_and_read_port "$work/pool.out" "$build/vek_testpool" --port 0 --difficulty 0.00001 --job-interval-ms 2000
pool=$port

# vek_cpu as HiveOS starts it: h-config.sh turns the flight sheet into the configuration, h-run.sh
# starts the program it names (the manifest's paths point into the work folder).
sed -i "s|^CUSTOM_CONFIG_FILENAME=.*|CUSTOM_CONFIG_FILENAME=$work/hive/vek.json|
s|^CUSTOM_LOG_BASENAME=.*|CUSTOM_LOG_BASENAME=$work/hive-log/vek_gpu|" "$hive/h-manifest.conf"
CUSTOM_URL="stratum+tcp://127.0.0.1:$pool 127.0.0.1:$pool" \
  CUSTOM_TEMPLATE=hoosattest:qtestwallet.rig CUSTOM_PASS=x CUSTOM_USER_CONFIG="cpu -t 1" \
  bash -c '. "$1/h-config.sh"' _ "$hive"
jq -ne --arg url "stratum+tcp://127.0.0.1:$pool" 'input | .stratum == $url and ."backup-stratum" == $url and
  .user == "hoosattest:qtestwallet.rig" and .pass == "x" and .program == "vek_cpu" and
  .arguments == ["-t", "1"]' "$work/hive/vek.json" >/dev/null ||
  fail "h-config.sh wrote $(cat "$work/hive/vek.json")"
api=$(free_port)
VEK_API_PORT=$api "$hive/h-run.sh" >/dev/null 2>&1 &
pids+=($!)
wait_for_share "$api" "$work/hive-log/vek_gpu.log"
python3 "$here/check_stats.py" "$api" "$hive" "$mmp" '{"bus_numbers": [null]}' ||
  fail "vek_cpu: the stats differ from the API"
grep -q 'accepted' "$work/hive-log/vek_gpu.log" || fail "h-run.sh wrote no miner log"
stop_last

# vek_gpu on two fake GPUs as mmpOS starts it (vek-run.sh), images from the package's fatbins/.
if compgen -G "$hive/fatbins/vek_gpu_sm86.cubin" >/dev/null; then
  api=$(free_port)
  VEK_FAKE_GPUS="sms=2;bus=0000:0a:00.0;temp=67;fan=43|sms=2;bus=0000:41:00.0;temp=55;fan=80" \
    LD_LIBRARY_PATH="$build/fake_driver" VEK_API_PORT=$api \
    "$mmp/vek-run.sh" gpu -o "stratum+tcp://127.0.0.1:$pool" -u hoosattest:qtestwallet.rig -p x \
    --no-color >"$work/gpu.out" 2>&1 &
  pids+=($!)
  wait_for_share "$api" "$work/gpu.out"
  python3 "$here/check_stats.py" "$api" "$hive" "$mmp" \
    '{"bus_numbers": [10, 65], "temp": [67, 55], "fan": [43, 80]}' ||
    fail "vek_gpu: the stats differ from the API"
else
  echo "vek_gpu: skipped (no kernel images in this build)"
fi
echo "mining-OS stats: all passed"
