#!/usr/bin/env bash
# Holds the client library to its recorded interface, so that no release changes it by
# accident:
#   - it exports the functions of its C interface (mirelo_*) and nothing else: no C++ symbol,
#     whose types would tie applications to the library's own C++ code;
#   - the symbols it exports are exactly client/exported-symbols.txt;
#   - its ABI (the exported functions and every type they reach, from the debug information)
#     is that of the baseline client/abi/libmirelo-update-client.so.0.abi.xz, by abidiff of
#     abigail-tools, in a GCC build with debug information (the baseline's toolchain).
# A deliberate change records both anew, and belongs in a release that says so (a new
# SONAME for an incompatible one):
#
#   client_abi_test.sh BUILD-DIR SOURCE-DIR COMPILER-ID BUILD-TYPE
#   client_abi_test.sh --record BUILD-DIR SOURCE-DIR
set -euo pipefail
record=0
if [ "${1:-}" = --record ]; then
  record=1
  shift
fi
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
compiler=${3:-GNU}
type=${4:-RelWithDebInfo}
library=$build/lib/libmirelo-update-client.so.0
list=$source/client/exported-symbols.txt
baseline=$source/client/abi/libmirelo-update-client.so.0.abi.xz
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$library" ] || fail "$library is not built"

exported() { nm -D --defined-only --format=posix "$library" | cut -d' ' -f1 | LC_ALL=C sort -u; }
abi() {
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs "$library"
}

# Only the C interface, also in what is about to be recorded.
foreign=$(exported | grep -v '^mirelo_' || true)
if [ -n "$foreign" ]; then
  echo "FAIL: the library exports more than its C interface:" >&2
  c++filt <<<"$foreign" >&2
  exit 1
fi
echo "the library exports its C interface alone"

if [ $record = 1 ]; then
  { sed -n '/^#/p' "$list"; exported; } > "$list.new" && mv "$list.new" "$list"
  mkdir -p "$(dirname "$baseline")"
  abi | xz -9e > "$baseline"
  echo "recorded $list and $baseline"
  exit 0
fi

if ! diff <(grep -v '^#' "$list") <(exported) >"$build/client-abi-symbols.diff"; then
  echo "FAIL: the library's exported symbols differ from client/exported-symbols.txt (< listed, > exported):" >&2
  c++filt < "$build/client-abi-symbols.diff" >&2
  exit 1
fi
echo "the exported symbols are the listed ones"

if ! command -v abidiff >/dev/null; then
  echo "SKIP: abidiff is not installed (abigail-tools; tools/install-deps.sh installs it)"
  exit 77
fi
if [[ "$(readelf -d "$library")" == *libasan* ]]; then
  echo "SKIP: abidiff: a sanitizer build is not the recorded one"
  exit 77
fi
case "$compiler/$type" in
  GNU/RelWithDebInfo | GNU/Debug) ;;
  *)
    echo "SKIP: abidiff: the baseline is of a GCC build with debug information, this one is $compiler $type"
    exit 77
    ;;
esac
work=$(mktemp -d /tmp/mirelo-abi-XXXXXX)
trap 'rm -rf "$work"' EXIT
xz -dc "$baseline" > "$work/baseline.abi"
status=0
abidiff "$work/baseline.abi" "$library" > "$work/report" || status=$?
if [ $status != 0 ]; then
  cat "$work/report" >&2
  fail "the library's ABI differs from the recorded baseline (abidiff status $status)"
fi
echo "the ABI is the recorded one"
