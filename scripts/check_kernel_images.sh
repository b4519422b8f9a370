#!/usr/bin/env bash
# Checks the kernel images a build made: scripts/check_kernel_images.sh FATBIN_DIR SMOKE_DIR SM...
# Each fatbins/vek_gpu_smNN.cubin must be a CUDA ELF image for sm_NN whose symbol table holds both
# mining kernels and every device symbol of kernel_abi.h at its size, plus, exactly on the
# capabilities without full-rate FP64, the prepared matrix that marks the integer-chain images; each
# smoke image smoke_smNN.cubin must be one for sm_NN holding the torture kernel.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 FATBIN_DIR SMOKE_DIR SM..." >&2
  exit 2
fi
fatbins=$1
smoke=$2
shift 2
abi="$(dirname "$0")/../src/gpu/kernels/kernel_abi.h"

# The symbol table of the contract: lines {"name", bytes}.
mapfile -t symbols < <(sed -n '/gpu_module_symbols\[\] = {/,/};/p' "$abi" |
  grep -o '{"[A-Za-z0-9_]*", *[0-9]*}' | tr -d '{}" ' | tr ',' ' ')
if [ "${#symbols[@]}" -lt 11 ]; then
  echo "could not read the symbol table from $abi" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

# check_elf FILE SM: a 64-bit CUDA ELF whose flags name sm_SM (bits 8-15 of e_flags).
check_elf() {
  local header flags
  if ! header=$(readelf -h "$1" 2>/dev/null); then
    fail "$1: not an ELF file"
    return 1
  fi
  grep -q 'Class:[[:space:]]*ELF64' <<<"$header" || fail "$1: not ELF64"
  grep -q 'Machine:[[:space:]]*NVIDIA CUDA architecture' <<<"$header" || fail "$1: not a CUDA image"
  flags=$(sed -n 's/^ *Flags: *\(0x[0-9a-f]*\).*/\1/p' <<<"$header")
  if [ -z "$flags" ] || [ $(((flags >> 8) & 0xff)) -ne "$2" ]; then
    fail "$1: built for another architecture (flags $flags, expected sm_$2)"
  fi
}

# has_symbol TABLE TYPE NAME [SIZE]
has_symbol() {
  awk -v type="$2" -v name="$3" -v size="${4:-}" '
    $4 == type && $NF == name && (size == "" || $3 == size) { found = 1 }
    END { exit found ? 0 : 1 }' <<<"$1"
}

for sm in "$@"; do
  image="$fatbins/vek_gpu_sm$sm.cubin"
  if [ ! -f "$image" ]; then
    fail "$image: missing"
  elif check_elf "$image" "$sm"; then
    table=$(readelf -sW "$image")
    for kernel in hoohash_mining_kernel pepew_mining_kernel; do
      has_symbol "$table" FUNC "$kernel" || fail "$image: no kernel $kernel"
    done
    for entry in "${symbols[@]}"; do
      read -r name bytes <<<"$entry"
      has_symbol "$table" OBJECT "$name" "$bytes" || fail "$image: no symbol $name of $bytes bytes"
    done
    case $sm in
      60 | 70 | 80 | 90 | 100)
        if has_symbol "$table" OBJECT d_mat_scaled_gbl; then
          fail "$image: a full-rate FP64 image with the integer chain's d_mat_scaled_gbl"
        fi ;;
      *)
        has_symbol "$table" OBJECT d_mat_scaled_gbl 32768 ||
          fail "$image: no d_mat_scaled_gbl of 32768 bytes (the integer chain)" ;;
    esac
  fi
  image="$smoke/smoke_sm$sm.cubin"
  if [ ! -f "$image" ]; then
    fail "$image: missing"
  elif check_elf "$image" "$sm"; then
    has_symbol "$(readelf -sW "$image")" FUNC gpu_torture_smoke_test_kernel ||
      fail "$image: no kernel gpu_torture_smoke_test_kernel"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures kernel image check(s) failed" >&2
  exit 1
fi
echo "kernel images ok: sm $* (${#symbols[@]} symbols each)"
