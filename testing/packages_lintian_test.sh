#!/usr/bin/env bash
# Builds every Debian package with cpack and holds them to lintian: no error, no warning and
# no note (info) that is not overridden with its reason (packaging/*.lintian-overrides), the
# debug-symbol packages included. Also checks what lintian cannot know: that the
# packages are the expected set and that the programs in them carry the hardening flags.
#
#   packages_lintian_test.sh BUILD-DIR [COMPILER-ID BUILD-TYPE]
set -euo pipefail
build=$(cd "$1" && pwd)
compiler=${2:-GNU}
type=${3:-}
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (tools/install-deps.sh installs it)"
  exit 77
fi

# Packages are made from builds for shipping; a sanitizer build's programs carry the
# sanitizer runtimes and no fortified calls, which no package should.
if [[ "$(readelf -d "$build/lib/libmirelo-update-client.so" 2>/dev/null || true)" == *libasan* ]]; then
  echo "SKIP: a sanitizer build is not packaged for shipping"
  exit 77
fi

# Packages are built as the distribution builds them: with its compiler and with debug
# information (RelWithDebInfo, the default), which the debug-symbol packages hold. Other
# builds (Release has no debug information, Debug no fortified calls) are not packaged.
if [[ "$compiler" != GNU ]]; then
  echo "SKIP: packages are built with GCC, this build uses $compiler"
  exit 77
fi
case "${type:-RelWithDebInfo}" in
  RelWithDebInfo) ;;
  *)
    echo "SKIP: packages are built as RelWithDebInfo, this build is $type"
    exit 77
    ;;
esac

work=$(mktemp -d /tmp/mirelo-lintian-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# CPack itself warns about nothing either (a .so without SONAME in a package it makes shlibs for).
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
if grep -n -i -A4 'warning' "$work/cpack.log" >&2; then fail "cpack warns"; fi
cd "$work/packages"
expected="libmirelo-update-client-dev libmirelo-update-client0 libmirelo-update-client0-dbgsym mirelo-dev-tools
mirelo-dev-tools-dbgsym mirelo-meeting-helper mirelo-meeting-helper-dbgsym mirelo-update-client
mirelo-update-client-dbgsym mirelo-update-helper mirelo-update-helper-dbgsym mirelo-update-window
mirelo-update-window-dbgsym"
built=$(for package in *.deb *.ddeb; do dpkg-deb -f "$package" Package; done | sort | tr '\n' ' ')
[ "$built" = "$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')" ] || fail "packages built: $built"

# All packages in one run: lintian groups them by their source, and only so can it see that
# the documentation folder of a -dbgsym package links to that of a package of the same source.
# What lintian says is shown either way.
status=0
lintian --info --fail-on error,warning,info ./*.deb ./*.ddeb 2>/dev/null || {
  echo "FAIL: lintian rejects the packages" >&2
  status=1
}

# The distribution's hardening in every program and library: read-only relocations bound at
# start (bindnow) and the checked variants of the C library's calls (fortify).
for package in mirelo-update-helper mirelo-update-window mirelo-meeting-helper; do
  dpkg-deb -x ${package}_*.deb "$work/root"
done
dpkg-deb -x libmirelo-update-client0_*.deb "$work/root"
for binary in "$work"/root/usr/libexec/mirelo/* "$work"/root/usr/lib/*/libmirelo-update-client.so.*.*; do
  # Links, and the folder of the window's translations, are no programs.
  { [ -L "$binary" ] || [ ! -f "$binary" ]; } && continue
  dynamic=$(readelf -d "$binary")
  [[ "$dynamic" =~ BIND_NOW ]] || fail "$(basename "$binary") is not linked with -z now"
done
symbols=$(readelf --dyn-syms --wide "$work/root/usr/libexec/mirelo/mirelo-update-core.so")
[[ "$symbols" =~ __(memcpy|snprintf|realpath|read|memset|strcpy)_chk ]] ||
  fail "mirelo-update-core.so calls no checked C library function: not built with _FORTIFY_SOURCE"
exit $status
