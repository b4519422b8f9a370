#!/usr/bin/env bash
# The whole test suite, in order: release build with unit and integration tests, the same suites
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under ThreadSanitizer,
# then each fuzz target for a bounded number of runs. Fails on the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage() { printf '\n=== %s ===\n' "$*"; }

stage "module layering"
python3 scripts/check_layering.py

stage "lock annotations (clang -Wthread-safety, as errors)"
# Compiles every module that holds locks; the hash module holds none, so it is left to the GCC
# builds.
# The analysis is the compiler's front end: the objects are built unoptimised and without debug
# information, only for its warnings.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tsa -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
  -DVEK_THREAD_SAFETY=ON -DVEK_BENCH=OFF -DVEK_WERROR=ON >/dev/null
mapfile -t lock_objects < <(ninja -C build/tsa -t targets all |
  sed -n 's/^\(src\/[a-z]*\/CMakeFiles\/[^:]*\.o\):.*/\1/p' | grep -v '^src/algo/')
ninja -C build/tsa -j "$jobs" "${lock_objects[@]}"

stage "release build"
scripts/build.sh build/release
stage "unit and integration tests"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 300

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
# GCC 12 raises false warnings inside instrumented standard headers (<regex>, <string>), so the
# sanitizer builds keep warnings as warnings; the release build above holds them as errors.
# The sanitizer builds make the kernel images for one capability only (the fake GPUs' 8.6): every
# capability was built and checked in the release stage.
scripts/build.sh build/asan -DVEK_SANITIZE=address -DVEK_BENCH=OFF -DVEK_WERROR=OFF -DVEK_CUDA_CAPABILITIES=86
stage "unit and integration tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 -LE slow

stage "ThreadSanitizer build"
scripts/build.sh build/tsan -DVEK_SANITIZE=thread -DVEK_BENCH=OFF -DVEK_WERROR=OFF -DVEK_CUDA_CAPABILITIES=86
stage "threaded suites under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -L threaded

if [ -f tests/fuzz/CMakeLists.txt ]; then
  stage "fuzz targets (bounded runs)"
  # Only the fuzz targets are built here: the rest of the tree was built and tested above.
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_FUZZ=ON -DVEK_BENCH=OFF -DVEK_WERROR=ON >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzz_all
  for f in build/fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="tests/fuzz/corpus/$(basename "$f")"
    mkdir -p "$corpus.run"
    cp -r "$corpus"/. "$corpus.run"/ 2>/dev/null || true
    # UndefinedBehaviorSanitizer reports end the run, as in the sanitizer stage above.
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$f" -runs=20000 -max_total_time=60 -max_len=4096 "$corpus.run"
    rm -rf "$corpus.run"
  done
fi
stage "all stages passed"
