#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine as far as needed, builds everything and runs the whole
# test suite with CTest.
#   tools/run-tests.sh              normal build in build/
#   tools/run-tests.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-sanitize/
#   tools/run-tests.sh --clang-release   a Release build with clang in build-clang-release/
#   tools/run-tests.sh --fuzz-sample     every libFuzzer target for a bounded time
#                                        (MIRELO_FUZZ_SECONDS, 10 unless told) in build-fuzz/
# Warnings are errors here (MIRELO_WERROR), unlike in a plain configure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
options=(-DMIRELO_WERROR=ON)
case "${1:-}" in
  "") ;;
  --sanitize)
    build=build-sanitize
    options+=(-DMIRELO_SANITIZE=ON -DMIRELO_BENCH=OFF)
    ;;
  --clang-release)
    build=build-clang-release
    options+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMIRELO_BENCH=OFF)
    ;;
  --fuzz-sample)
    build=build-fuzz
    options+=(-DMIRELO_FUZZ=ON -DMIRELO_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    ;;
  *)
    echo "usage: tools/run-tests.sh [--sanitize | --clang-release | --fuzz-sample]" >&2
    exit 2
    ;;
esac

tools/install-deps.sh
cmake -S . -B "$build" -G Ninja "${options[@]}"
if [[ $build == build-fuzz ]]; then
  # Only the fuzz targets: the rest of the tree is not linked with libFuzzer.
  cmake --build "$build" --target mirelo_fuzzers
  # Each target from its seeds, new inputs in a fresh folder; a broken property or a crash
  # stops the run with the input that caused it (written to build-fuzz/).
  seconds=${MIRELO_FUZZ_SECONDS:-10}
  for target in "$build"/bin/fuzz_*; do
    name=${target##*/fuzz_}
    corpus=$(mktemp -d)
    "$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$build/" "$corpus" "fuzz/corpus/$name" \
      2>"$build/fuzz_$name.log" || { tail -40 "$build/fuzz_$name.log"; rm -rf "$corpus"; exit 1; }
    echo "fuzz_$name: $(ls "$corpus" | wc -l) new inputs in ${seconds} s"
    rm -rf "$corpus"
  done
  exit 0
fi
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/testing/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# As many tests at once as the machine has cores (MIRELO_TEST_JOBS to choose): the tests
# make their own folders, servers and displays, and none needs the machine to itself.
ctest --test-dir "$build" --output-on-failure --timeout 900 --parallel "${MIRELO_TEST_JOBS:-$(nproc)}"
