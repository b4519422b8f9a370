#!/usr/bin/env bash
# Registers and loop size of the kernels per compute capability:
#   scripts/kernel_report.sh [SM...]   (default: every capability the build makes)
# For each capability, compiles the mining image and the smoke image once with ptxas's report
# (-Xptxas -v) and keeps the PTX. Prints, per kernel: registers per thread, stack frame bytes, and
# the PTX instructions of its innermost hot loop (between the loop's label and its back branch):
# for the mining kernels the per-element loop (one digest word: 8 unrolled elements, the transform
# path being a call), for the smoke kernel one round. The per-element figure is that count over the
# elements in the loop. Needs nvcc (NVCC=path, default /usr/local/cuda/bin/nvcc).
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

# ptx_loop FILE.ptx KERNEL: "instructions elements" of the kernel's innermost loop that holds a
# floor (the mining kernels' Z update, one per element) or a square root (the smoke round).
ptx_loop() {
  python3 - "$1" "$2" <<'PY'
import re, sys
text = open(sys.argv[1]).read().splitlines()
kernel = sys.argv[2]
start = next(i for i, l in enumerate(text) if re.match(r"\.visible \.entry " + kernel + r"\(", l))
end = next(i for i in range(start + 1, len(text)) if text[i].startswith("}"))
body = text[start:end]
labels = {}
loops = []
for i, line in enumerate(body):
    m = re.match(r"^(\$L__\w+):", line)
    if m:
        labels[m.group(1)] = i
    m = re.search(r"\bbra(?:\.uni)?\s+(\$L__\w+);", line)
    if m and m.group(1) in labels:  # a branch back to an earlier label closes a loop
        loops.append((labels[m.group(1)], i))
def instructions(lo, hi):
    n = 0
    for line in body[lo:hi + 1]:
        s = line.strip()
        if not s or s.startswith(("//", ".", "{", "}", "$")) or not s.endswith(";"):
            continue
        n += 1
    return n
best = None
for lo, hi in loops:
    region = "\n".join(body[lo:hi + 1])
    markers = region.count("cvt.rmi.f64.f64") or region.count("sqrt.rn.f64")
    if markers and (best is None or hi - lo < best[1] - best[0]):
        best = (lo, hi, markers)
if best is None:
    print("- -")
else:
    print(instructions(best[0], best[1]), best[2])
PY
}

printf "%-30s %4s %5s %6s %10s %9s %12s\n" kernel sm regs stack loop_instr elements per_element
for sm in "$@"; do
  for image in mining_kernels smoke_kernel; do
    dir="$work/sm$sm-$image"
    mkdir -p "$dir"
    "$nvcc" "${flags[@]}" -keep-dir "$dir" -arch=sm_$sm -o "$dir/out.cubin" \
      "src/gpu/kernels/$image.cu" >"$dir/ptxas.txt" 2>&1 || { cat "$dir/ptxas.txt" >&2; exit 1; }
    # ptxas prints, per entry: "Compiling entry function 'K'", its stack frame, "Used N registers".
    awk '/Compiling entry function/ { match($0, /'"'"'[^'"'"']*'"'"'/); k = substr($0, RSTART + 1, RLENGTH - 2); next }
         k != "" && /bytes stack frame/ { stack[k] = $1 }
         k != "" && /Used [0-9]+ registers/ { for (i = 1; i <= NF; ++i) if ($i == "Used") regs[k] = $(i + 1); print k, regs[k], stack[k]; k = "" }' \
      "$dir/ptxas.txt" | sort | while read -r kernel regs stack; do
      read -r loop elements < <(ptx_loop "$dir/$image.ptx" "$kernel")
      per="-"
      if [ "$loop" != "-" ]; then per=$(awk -v n="$loop" -v e="$elements" 'BEGIN { printf "%.1f", n / e }'); fi
      printf "%-30s %4s %5s %6s %10s %9s %12s\n" "$kernel" "$sm" "$regs" "$stack" "$loop" "$elements" "$per"
    done
  done
done
