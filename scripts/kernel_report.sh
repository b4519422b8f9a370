#!/usr/bin/env bash
# Registers and instruction counts of the kernels per compute capability:
#   scripts/kernel_report.sh [SM...]   (default: every capability the build makes)
# For each capability, compiles the mining image as the build does (-Xptxas -v, PTX kept) and, on
# the capabilities whose image chains the plain path on integers, also the doubles-throughout
# variant for comparison (-DVEK_PLAIN_PATH_FP64); then the smoke image. Prints, per kernel and
# variant: registers per thread, stack frame bytes, the PTX instructions of the innermost hot loop
# (mining kernels: one digest word, 8 unrolled elements; smoke kernel: one round), and for the
# mining kernels per element the PTX and FP64 instructions of the plain path (the longest path
# through the loop that calls no transform term, with the running sum and the Z test). Then the
# FP64 instructions of one transform evaluation, per part (longest path; a div or sqrt counts once
# here but is several FP64 instructions in the machine code).
# With ESTIMATE=1 it goes on to scripts/kernel_estimate.py: the hash rates these counts allow on
# sm_86 and sm_89 cards (needs build/release/vek_kernelcheck, or KERNELCHECK=path).
# Needs nvcc (NVCC=path, default /usr/local/cuda/bin/nvcc).
set -euo pipefail
cd "$(dirname "$0")/.."
nvcc=${NVCC:-/usr/local/cuda/bin/nvcc}
[ -x "$nvcc" ] || { echo "no nvcc at $nvcc" >&2; exit 1; }
if [ $# -eq 0 ]; then set -- 75 80 86 87 88 89 90 100 103 110 120 121; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The kernels include "algo/..." and "gpu/...": one include root holding both.
mkdir -p "$work/include"
ln -s "$PWD/src/algo" "$work/include/algo"
ln -s "$PWD/src/gpu" "$work/include/gpu"
flags=(-cubin -std=c++20 -O3 -fmad=false -prec-div=true -prec-sqrt=true -ftz=false
       -I"$work/include" -Xptxas -v -keep)
paths=scripts/kernel_ptx_paths.py

# The parts of one transform evaluation, each its own kernel so its path can be counted alone.
cat >"$work/transform_parts.cu" <<'EOF'
#include "algo/hoohash_element.h"
#include "gpu/kernels/device_math.h"
extern "C" __global__ void angle_and_term(double* x) {
  x[3] = ((x[0] * x[1]) * x[2]) + x[4];
  x[5] = hoohash::transform_term_from_factor(x[2], x[6]);
}
extern "C" __global__ void adjust(double* x) { hoohash::adjust_angle(x[0], &x[1], &x[2]); }
extern "C" __global__ void band_sin_cos_exp(double* x) {
  double s, c;
  device_math::sin_cos(x[0], &s, &c);
  x[1] = device_math::exp(s + c);
}
extern "C" __global__ void band_sin(double* x) {
  x[1] = hoohash::sin_band_factor(x[0], device_math::sin(x[0]));
}
extern "C" __global__ void band_root(double* x) { x[1] = hoohash::root_band_factor(x[0]); }
EOF

is_full_fp64() { case $1 in 60 | 70 | 80 | 90 | 100) return 0 ;; *) return 1 ;; esac; }

# report SM IMAGE VARIANT [nvcc flags...]: one compile, one line per kernel.
report() {
  local sm=$1 image=$2 variant=$3
  shift 3
  local dir="$work/sm$sm-$image-$variant"
  mkdir -p "$dir"
  "$nvcc" "${flags[@]}" "$@" -keep-dir "$dir" -arch=sm_$sm -o "$dir/out.cubin" \
    "src/gpu/kernels/$image.cu" >"$dir/ptxas.txt" 2>&1 || { cat "$dir/ptxas.txt" >&2; exit 1; }
  # ptxas prints, per entry: "Compiling entry function 'K'", its stack frame, "Used N registers".
  awk '/Compiling entry function/ { match($0, /'"'"'[^'"'"']*'"'"'/); k = substr($0, RSTART + 1, RLENGTH - 2); next }
       k != "" && /bytes stack frame/ { stack[k] = $1 }
       k != "" && /Used [0-9]+ registers/ { for (i = 1; i <= NF; ++i) if ($i == "Used") regs[k] = $(i + 1); print k, regs[k], stack[k]; k = "" }' \
    "$dir/ptxas.txt" | sort | while read -r kernel regs stack; do
    if [ "$image" = mining_kernels ]; then
      read -r loop elements plain plain64 < <(python3 "$paths" "$dir/$image.ptx" loop "$kernel")
    else
      read -r loop elements plain plain64 < <(smoke_loop "$dir/$image.ptx" "$kernel")
    fi
    printf "%-22s %4s %-8s %5s %6s %10s %9s %12s %11s\n" "$kernel" "$sm" "$variant" "$regs" \
      "$stack" "$loop" "$elements" "$plain" "$plain64"
  done
}

# The smoke kernel's round: the innermost loop holding a square root.
smoke_loop() {
  python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1]).read().splitlines()
start = next(i for i, l in enumerate(text) if re.match(r"\.visible \.entry " + sys.argv[2] + r"\(", l))
end = next(i for i in range(start + 1, len(text)) if text[i].startswith("}"))
body = text[start:end]
labels, loops = {}, []
for i, line in enumerate(body):
    m = re.match(r"^(\$L__\w+):", line)
    if m:
        labels[m.group(1)] = i
    m = re.search(r"\bbra(?:\.uni)?\s+(\$L__\w+);", line)
    if m and m.group(1) in labels:
        loops.append((labels[m.group(1)], i))
best = None
for lo, hi in loops:
    markers = "\n".join(body[lo:hi + 1]).count("sqrt.rn.f64")
    if markers and (best is None or hi - lo < best[1] - best[0]):
        best = (lo, hi, markers)
if best is None:
    print("- - - -")
else:
    n = sum(1 for l in body[best[0]:best[1] + 1]
            if l.strip().endswith(";") and not l.strip().startswith(("//", ".", "{", "}", "$")))
    print(n, best[2], "-", "-")
PY
}

{
printf "%-22s %4s %-8s %5s %6s %10s %9s %12s %11s\n" kernel sm variant regs stack loop_instr \
  elements plain_instr plain_fp64
for sm in "$@"; do
  if is_full_fp64 "$sm"; then
    report "$sm" mining_kernels double
  else
    report "$sm" mining_kernels integer
    report "$sm" mining_kernels double -DVEK_PLAIN_PATH_FP64
  fi
  report "$sm" smoke_kernel image
done

# The transform evaluation's parts, once (the same source for every capability).
sm=$1
dir="$work/parts"
mkdir -p "$dir"
"$nvcc" -ptx -std=c++20 -O3 -fmad=false -prec-div=true -prec-sqrt=true -ftz=false \
  -I"$work/include" -arch=sm_$sm -o "$dir/parts.ptx" "$work/transform_parts.cu"
echo
printf "%-18s %9s %13s   (one transform evaluation, sm_%s PTX, longest path)\n" part fp64_instr \
  instructions "$sm"
for part in angle_and_term adjust band_sin_cos_exp band_sin band_root; do
  read -r fp64 total < <(python3 "$paths" "$dir/parts.ptx" fp64 "$part")
  divs=$(python3 - "$dir/parts.ptx" "$part" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.search(r"\.entry " + sys.argv[2] + r"\((.*?)\n}", text, re.S)
print(len(re.findall(r"\b(div|sqrt)\.rn\.f64", m.group(1))))
PY
)
  printf "%-18s %9s %13s   div/sqrt: %s\n" "$part" "$fp64" "$total" "$divs"
done
} | tee "$work/report.txt"

if [ "${ESTIMATE:-0}" = 1 ]; then
  echo
  python3 scripts/kernel_estimate.py "$work/report.txt" "${KERNELCHECK:-build/release/vek_kernelcheck}"
fi
