#!/usr/bin/env python3
"""Paper estimate of Hoohash rates on sm_86 and sm_89 cards, for scripts/kernel_report.sh (ESTIMATE=1).

  kernel_estimate.py REPORT.txt VEK_KERNELCHECK

REPORT.txt is kernel_report.sh's table (it must hold sm 86 and 89 rows). vek_kernelcheck
--warp-stats gives how transforms fall on warps of 32 nonces. Model, per multiprocessor and clock
(published throughputs of compute capability 8.6 and 8.9, the CUDA C++ Programming Guide's table of
arithmetic instruction throughput): FP64 add/mul/fma 2 results, 32-bit integer add/logic/shift/
compare/multiply 64, FP32 128, and 4 warp instructions issued (128 thread instructions). A warp runs
one element of 32 nonces per step; a step in which any lane transforms runs the transform for the
whole warp, once per band its lanes need. PTX instructions stand in for machine instructions (a 64-bit
integer operation is often two, a double division or square root about DIV_SQRT_FP64 FP64 ones).
"""
import re
import subprocess
import sys

FP64_PER_CLOCK = 2.0
INT32_PER_CLOCK = 64.0
ISSUE_PER_CLOCK = 128.0
DIV_SQRT_FP64 = 8  # FP64 machine instructions of one IEEE double division or square root
CARDS = [("86", "RTX 3080 class (GA102)", 68, 1.71e9), ("89", "RTX 4090 class (AD102)", 128, 2.52e9)]
ELEMENTS = 4096
LANES = 32
# Gathered transforms (not built; the next step): every lane walks its own elements and a warp runs
# its queued transforms together once all its lanes wait on one. Per loop turn the warp pays the
# plain step for every lane (the waiting ones idle), LANE_BOOKKEEPING more instructions (the lane's
# own element index, the vote), and one matrix load whose lanes, some hundred elements apart, touch
# about L1_WAVEFRONTS_QUEUED cache lines (one L1 wavefront each, one a clock; in lock step the load
# is one broadcast wavefront); a batch runs all three bands.
LANE_BOOKKEEPING = 10
L1_WAVEFRONTS_QUEUED = 16


def turns_per_batch(p):
    """Expected loop turns until all 32 lanes, each transforming at an element with probability p,
    reach their next transform: the mean of the largest of 32 geometric gaps."""
    total, k = 0.0, 0
    while True:
        term = 1.0 - (1.0 - (1.0 - p) ** k) ** LANES
        if term < 1e-12:
            return total
        total += term
        k += 1


def read_report(path):
    rows, parts = {}, {}
    for line in open(path):
        f = line.split()
        if len(f) == 9 and f[0] == "hoohash_mining_kernel":
            rows[(f[1], f[2])] = {"regs": int(f[3]), "plain": float(f[7]), "plain64": float(f[8])}
        m = re.match(r"^(\w+)\s+(\d+)\s+(\d+)\s+div/sqrt: (\d+)", line)
        if m:
            fp64 = int(m.group(2)) + (DIV_SQRT_FP64 - 1) * int(m.group(4))
            parts[m.group(1)] = {"fp64": fp64, "all": int(m.group(3)) + (DIV_SQRT_FP64 - 1) * int(m.group(4))}
    return rows, parts


def warp_stats(kernelcheck):
    out = subprocess.run([kernelcheck, "--warp-stats", "256", "--jobs", "8"], check=True,
                         capture_output=True, text=True).stdout
    t = float(re.search(r"([0-9.]+) transforms per hash", out).group(1))
    f_any = float(re.search(r"\(([0-9.]+) per step\)", out).group(1))
    bands = float(re.search(r"bands such a step runs: ([0-9.]+)", out).group(1))
    shares = [float(x) / 100 for x in re.findall(r"([0-9.]+) %", out.split("per band:")[1])]
    return out.strip(), t, f_any, bands, shares


def main():
    rows, parts = read_report(sys.argv[1])
    text, t, f_any, bands, shares = warp_stats(sys.argv[2])
    print(text)
    band_names = ["band_sin_cos_exp", "band_sin", "band_root"]
    band_fp64 = sum(s * parts[b]["fp64"] for s, b in zip(shares, band_names))
    band_all = sum(s * parts[b]["all"] for s, b in zip(shares, band_names))
    common_fp64 = parts["angle_and_term"]["fp64"] + parts["adjust"]["fp64"]
    common_all = parts["angle_and_term"]["all"] + parts["adjust"]["all"]
    per_transform_fp64 = common_fp64 + band_fp64
    per_transform_all = common_all + band_all
    print("one transform evaluation: %.0f FP64 of %.0f instructions (band mix of the trace)"
          % (per_transform_fp64, per_transform_all))
    # Per warp step: the transform parts the warp runs, in lock step (today) or gathered so that each
    # run serves 32 lanes (the next step: lanes queue their transforms and run them together).
    lockstep = (f_any * common_fp64 + f_any * bands * band_fp64,
                f_any * common_all + f_any * bands * band_all)
    p = t / ELEMENTS
    turns = turns_per_batch(p)
    efficiency = (1.0 / p) / turns  # useful lane steps per warp turn
    all_bands_fp64 = common_fp64 + sum(parts[b]["fp64"] for b in band_names)
    all_bands_all = common_all + sum(parts[b]["all"] for b in band_names)
    gathered = (p * all_bands_fp64, p * all_bands_all)
    print("gathered transforms: %.0f loop turns per batch for %.1f elements a lane, %.0f %% of lane "
          "steps useful; a batch of 32 runs %.0f FP64 instructions (all three bands)"
          % (turns, 1.0 / p, 100 * efficiency, all_bands_fp64))
    print()
    print("| card | kernel | regs | FP64 instr. / hash | FP64 clk | INT32 clk | issue clk | L1 clk | bound | hashes/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for sm, name, sms, clock in CARDS:
        rates = {}
        for variant, label, transform in (
                ("double", "double chain", lockstep),
                ("integer", "integer chain", lockstep),
                ("double", "double chain, gathered transforms (not built)", gathered),
                ("integer", "integer chain, gathered transforms (not built)", gathered)):
            r = rows[(sm, variant)]
            queued = transform is gathered
            plain = (r["plain"] + LANE_BOOKKEEPING) / efficiency if queued else r["plain"]
            plain64 = r["plain64"] / efficiency if queued else r["plain64"]
            fp64_step = plain64 + transform[0]
            all_step = plain + transform[1]
            int_step = all_step - fp64_step
            clocks = {"FP64 (transform path%s)" % (" and plain path" if r["plain64"] else ""):
                      ELEMENTS * fp64_step / FP64_PER_CLOCK,
                      "INT32": ELEMENTS * int_step / INT32_PER_CLOCK,
                      "issue": ELEMENTS * all_step / ISSUE_PER_CLOCK,
                      "L1 (matrix loads)":
                      ELEMENTS * (L1_WAVEFRONTS_QUEUED / efficiency if queued else 1.0) / LANES}
            bound = max(clocks, key=clocks.get)
            rate = sms * clock / clocks[bound]
            rates[label] = rate
            print("| sm_%s %s | %s | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %s | %.2f M |" % (
                sm, name, label, r["regs"], ELEMENTS * fp64_step,
                clocks[[k for k in clocks if k.startswith("FP64")][0]], clocks["INT32"],
                clocks["issue"], clocks["L1 (matrix loads)"], bound, rate / 1e6))
        base = rates["double chain"]
        print("| | ratio to the double chain | | | | | | | | integer %.2fx; gathered: double %.1fx, "
              "integer %.1fx |" % (rates["integer chain"] / base,
                                   rates["double chain, gathered transforms (not built)"] / base,
                                   rates["integer chain, gathered transforms (not built)"] / base))


if __name__ == "__main__":
    main()
