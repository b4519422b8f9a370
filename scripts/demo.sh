#!/usr/bin/env bash
# The main job, offline: start our local test pool on a free loopback port and mine against it with
# every CPU thread, using a Hoosat test-network address (no developer-fee connection is needed there).
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VEK_BUILD_DIR:-build/release}
pool_log=$(mktemp /tmp/vek_demo_pool.XXXXXX)

"$bin/vek_testpool" --port 0 --difficulty 0.0001 --job-interval-ms 2000 >"$pool_log" 2>&1 &
pool_pid=$!
trap 'kill "$pool_pid" 2>/dev/null || true; rm -f "$pool_log"' EXIT INT TERM

port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$pool_log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the test pool did not start:" >&2
  cat "$pool_log" >&2
  exit 1
fi
echo "demo: test pool listening on 127.0.0.1:$port; mining with vek_cpu (Ctrl-C to stop)"
"$bin/vek_cpu" -o "stratum+tcp://127.0.0.1:$port" \
  -u hoosattest:qyp4demo0000000000000000000000000000000000000000000000000000.demo -p x "$@"
