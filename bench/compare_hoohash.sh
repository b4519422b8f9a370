#!/usr/bin/env bash
# Compares two builds of bench/hoohash_bench on a host whose speed moves from second to second:
# the two binaries run alternately (which goes first alternates too), each time the reference,
# AVX2 and AVX-512 rows with 3 random-interleaved repetitions of 0.3 s, and every round's ratios
# are taken to that round's own reference. Prints each round, the medians per binary and the
# median of the rounds' quotients B / A.
#
#   bench/compare_hoohash.sh ROUNDS BENCH_A BENCH_B
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 ROUNDS BENCH_A BENCH_B" >&2
  exit 2
fi
rounds=$1 a=$2 b=$3

# One run of a binary: "reference-rate avx2-ratio avx512-ratio".
one_run() {
  "$1" --benchmark_filter='hoohash/(reference|batch_avx2|batch_avx512)$' \
    --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, statistics, sys
rates = {}
for row in json.load(sys.stdin)["benchmarks"]:
    if row.get("run_type") == "iteration":
        rates.setdefault(row["run_name"], []).append(row["items_per_second"])
ref = statistics.median(rates["hoohash/reference"])
ratio = lambda name: statistics.median(rates[name]) / ref if name in rates else float("nan")
print("%.1f %.3f %.3f" % (ref / 1e3, ratio("hoohash/batch_avx2"), ratio("hoohash/batch_avx512")))'
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((i = 1; i <= rounds; ++i)); do
  if ((i % 2)); then ra=$(one_run "$a"); rb=$(one_run "$b"); else rb=$(one_run "$b"); ra=$(one_run "$a"); fi
  echo "$ra | $rb" | tee -a "$results"
done
python3 - "$results" <<'PY'
import statistics, sys
rows = [line.split("|") for line in open(sys.argv[1])]
a = [[float(x) for x in r[0].split()] for r in rows]
b = [[float(x) for x in r[1].split()] for r in rows]
med = lambda xs: statistics.median(xs)
for name, runs in (("A", a), ("B", b)):
    print("%s: reference %.1f k/s, AVX2 %.2fx, AVX-512 %.2fx (medians)"
          % (name, med([r[0] for r in runs]), med([r[1] for r in runs]), med([r[2] for r in runs])))
print("B / A: AVX2 %.3f, AVX-512 %.3f (medians of the rounds' quotients)"
      % (med([y[1] / x[1] for x, y in zip(a, b)]), med([y[2] / x[2] for x, y in zip(a, b)])))
PY
