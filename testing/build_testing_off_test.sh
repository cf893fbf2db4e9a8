#!/usr/bin/env bash
# A build for packaging (-DBUILD_TESTING=OFF) configures only what is installed: no test, no
# test program, no benchmark and no fuzz replay is among its targets, CTest knows no test,
# and every installed program and library still is.
#
#   build_testing_off_test.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/mirelo-no-tests-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The same compilers as the build under test.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
c_compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
cmake -S "$source" -B "$work" -G Ninja -DBUILD_TESTING=OFF -DMIRELO_TESTING_HOOKS=OFF \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_C_COMPILER="$c_compiler" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; fail "configure with BUILD_TESTING=OFF failed"; }

targets=$(ninja -C "$work" -t targets all | sed -n 's/^\([^:]*\): .*/\1/p')
unwanted=$(printf '%s\n' "$targets" | grep -E '(^|/)(bin|lib)/[^/]*(_tests|_bench|fuzz_replay_[a-z_]+|mirelo-crash-check|mirelo-session-view-driver|mirelo-window-description[^/]*|delta_apply_one)$' || true)
[ -z "$unwanted" ] || fail "built without tests, these are still targets: $(echo $unwanted)"
for wanted in bin/mirelo-update-helper bin/mirelo-update-core.so bin/mirelo-update-window.so bin/mirelo-open \
              bin/mirelo-meeting-helper bin/mirelo-codesign bin/mirelo-sample-app bin/mirelo-delta bin/mirelo-update-client \
              lib/libmirelo-update-client.so; do
  printf '%s\n' "$targets" | grep -qx "$wanted" || fail "$wanted is no target without tests"
done
[ "$(ctest --test-dir "$work" -N | sed -n 's/^Total Tests: //p')" = 0 ] || fail "CTest knows tests: $(ctest --test-dir "$work" -N)"
echo "a build without tests configures the installed programs alone"
