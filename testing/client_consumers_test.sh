#!/usr/bin/env bash
# Builds applications against the installed client library alone, as a team that adopts it
# does, and runs a whole update with each: the C++ example through find_package, the C
# example through pkg-config, and the Python example through ctypes. Nothing of the source
# or build tree is on any include, library or CMake path.
#
#   client_consumers_test.sh install BUILD-DIR   cmake --install into a temporary DESTDIR
#   client_consumers_test.sh package BUILD-DIR   cpack -G DEB, then dpkg-deb -x of the packages
set -euo pipefail
how=$1
build=$(cd "$2" && pwd)

work=$(mktemp -d /tmp/mirelo-consumers-XXXXXX)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
root=$work/root
fail() { echo "FAIL: $*" >&2; exit 1; }

case $how in
  install)
    DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
    ;;
  package)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/packages" >/dev/null)
    for package in mirelo-update-helper mirelo-dev-tools mirelo-update-client libmirelo-update-client0 libmirelo-update-client-dev; do
      deb=$(echo "$work"/packages/${package}_*.deb)
      [ -f "$deb" ] || fail "package $package missing: $(ls "$work/packages")"
      dpkg-deb -x "$deb" "$root"
    done
    # The development package needs the runtime package of exactly its version.
    depends=$(dpkg-deb -f "$work"/packages/libmirelo-update-client-dev_*.deb Depends)
    [[ "$depends" == *"libmirelo-update-client0 (= "* ]] || fail "the -dev package depends on: $depends"
    ;;
  *) fail "unknown way of installing: $how" ;;
esac

usr=$root/usr
library=$(find "$usr" -name 'libmirelo-update-client.so.0' | head -1)
[ -n "$library" ] || fail "libmirelo-update-client.so.0 is not installed"
libdir=$(dirname "$library")
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libmirelo-update-client.so.0 ] || fail "SONAME is '$soname'"
[ -L "$libdir/libmirelo-update-client.so" ] || fail "the link libmirelo-update-client.so is missing"
# The library's interface is what its headers declare: no internal part is exported.
exported=$(nm -D --defined-only "$library" | c++filt)
for internal in replaceFile readSmallFile newUuid HelperProcess::start WaitedProcess decodeRecord FolderLock; do
  [[ "$exported" != *"$internal"* ]] || fail "the library exports its internal $internal"
done
needed=$(readelf -d "$library" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
# A sanitizer build's library needs its runtimes first in every program that loads it: the
# consumers are built with the same sanitizers, and Python gets them preloaded.
sanitize=()
preload=
if [[ "$needed" == *libasan* ]]; then
  sanitize=(-fsanitize=address,undefined)
  preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS=detect_leaks=0
fi
[[ "$needed" != *libicu* && "$needed" != *glib* && "$needed" != *pulse* && "$needed" != *crypto* ]] ||
  fail "the client library links more than it needs: $needed"

# The headers include nothing but their own folder and the system's, and each compiles alone.
include=$usr/include
[ -f "$include/mirelo/update_client.h" ] && [ -f "$include/mirelo/update_client_c.h" ] || fail "headers missing"
if grep -n '#include "' "$include"/mirelo/*.h; then fail "an installed header includes a header of the tree"; fi
for header in "$include"/mirelo/*.h; do
  echo "#include <mirelo/$(basename "$header")>" |
    c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$include" -x c++ - ||
    fail "$(basename "$header") does not compile on its own"
done
echo '#include <mirelo/update_client_c.h>' | cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -I"$include" -x c - ||
  fail "the C header is not C"

examples=$usr/share/doc/libmirelo-update-client-dev/examples
[ -f "$examples/update_example.cc" ] && [ -f "$examples/update_example.c" ] || fail "examples missing"
# The guide, the Info.plist template and the C interface's manual page under each function's name.
guide=$usr/share/doc/libmirelo-update-client-dev/integration-guide.md
[ -f "$guide" ] || fail "the integration guide is not installed"
grep -q 'not-enough-disk-space' "$guide" || fail "the guide lists no failure codes"
python3 -c 'import plistlib, sys; p = plistlib.load(open(sys.argv[1], "rb")); assert {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleExecutable"} <= p.keys()' \
  "$examples/Info.plist" || fail "the Info.plist template is not a property list with the keys the helper reads"
page=$usr/share/man/man3/mirelo_client_prepare.3.gz
[ -L "$page" ] && [ "$(readlink "$page")" = mirelo_update_client.3.gz ] && [ -f "$usr/share/man/man3/mirelo_update_client.3.gz" ] ||
  fail "man mirelo_client_prepare finds no page"

# C++ through find_package, with the installed CMake package as the only one on the path.
mkdir -p "$work/cxx"
cat > "$work/cxx/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer CXX)
find_package(MireloUpdateClient 0.1 REQUIRED)
add_executable(update_example $examples/update_example.cc)
target_link_libraries(update_example PRIVATE Mirelo::UpdateClient)
file(WRITE \${CMAKE_BINARY_DIR}/helper-path "\${MireloUpdateClient_HELPER}")
CMAKE
cmake -S "$work/cxx" -B "$work/cxx/build" -G Ninja -DCMAKE_PREFIX_PATH="$usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${sanitize[*]}" >/dev/null || fail "find_package(MireloUpdateClient) failed"
cmake --build "$work/cxx/build" >/dev/null || fail "the C++ example does not build against the installed files"
# The CMake package names the helper where its package installs it, below the same prefix.
[ "$(cat "$work/cxx/build/helper-path")" = "$usr/libexec/mirelo/mirelo-update-helper" ] ||
  fail "MireloUpdateClient_HELPER is '$(cat "$work/cxx/build/helper-path")'"

# C through pkg-config, with the installed file as the only one pkg-config sees.
pc=$(find "$usr" -name mirelo-update-client.pc | head -1)
[ -n "$pc" ] || fail "mirelo-update-client.pc is not installed"
# As installed it names the plain paths of /usr: no include flag at all (the compiler's own
# folder), and the helper where its package puts it.
cflags=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags mirelo-update-client) || fail "pkg-config failed"
[ -z "$cflags" ] || fail "pkg-config --cflags gives '$cflags' for a tree installed in /usr"
pc_helper=$(PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --variable=helper mirelo-update-client)
[ "$pc_helper" = /usr/libexec/mirelo/mirelo-update-helper ] || fail "pkg-config's helper is '$pc_helper'"
# Unpacked under $root, it is found there through the system root, as in a cross build.
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$(dirname "$pc") pkg-config --cflags --libs mirelo-update-client) ||
  fail "pkg-config failed"
[[ "$(echo $flags)" == "-I$usr/include -L$libdir -lmirelo-update-client" ]] || fail "pkg-config in the system root gives '$flags'"
mkdir -p "$work/c"
cc -std=c99 -Wall -Wextra -Werror "${sanitize[@]}" -o "$work/c/update_example" "$examples/update_example.c" $flags ||
  fail "the C example does not build against the installed files"

# The installed command finds the installed helper from bin/.
command=$usr/bin/mirelo-update-client
[ -x "$command" ] || fail "mirelo-update-client is not installed"
version=$("$command" --version) || fail "mirelo-update-client --version failed"
[[ "$version" == "mirelo-update-client "* ]] || fail "--version printed '$version'"

# A signed application 1.0.0 and its update 2.0.0, made with the installed tools, once; each
# consumer updates a fresh copy of the application.
bin=$usr/bin
helper=$usr/libexec/mirelo/mirelo-update-helper
"$bin/mirelo-codesign" keygen "$work/developer.pem"
mkdir -p "$work/build-1" "$work/build-2"
"$bin/mirelo-sample-app" bundle --identifier com.mirelo.desktop --version 1.0.0 --files 12 \
  --key "$work/developer.pem" "$work/build-1" >/dev/null
"$bin/mirelo-sample-app" bundle --identifier com.mirelo.desktop --version 2.0.0 --files 12 \
  --key "$work/developer.pem" "$work/build-2" >/dev/null
"$bin/mirelo-sample-app" archive "$work/build-2/Mirelo.app" "$work/Mirelo-2.0.0.zip" >/dev/null
"$bin/mirelo-delta" create "$work/build-1/Mirelo.app" "$work/build-2/Mirelo.app" "$work/Mirelo-2.0.0.delta.zip" \
  >/dev/null || fail "mirelo-delta could not make a delta"

installed_version() {
  sed -n 's:.*<string>\([0-9][0-9.]*\)</string>.*:\1:p' "$1/Mirelo.app/Contents/Info.plist" | head -1
}

# One whole update: the consumer prepares, starts the session, announces and quits; the
# session swaps and relaunches 2.0.0; the consumer, run again as the relaunched application,
# confirms; the session then removes the previous version and ends. With `extra` set, its
# words follow the version (a delta for the Python example), and the update must not have
# fallen back to the archive.
extra=()
update_with() {
  local name=$1
  shift
  local place=$work/run-$name
  local apps=$place/Applications parent=$place/jobs
  mkdir -p "$apps"
  cp -a "$work/build-1/Mirelo.app" "$apps/"
  local executable=$apps/Mirelo.app/Contents/MacOS/Mirelo
  local session
  session=$(env -u DISPLAY -u WAYLAND_DISPLAY MIRELO_SAMPLE_STARTED="$place/started.log" \
    "$@" "$helper" "$parent" "$executable" update "$work/Mirelo-2.0.0.zip" 2.0.0 "${extra[@]}" \
    2>"$place/update.err") || fail "$name: the update did not start: $(cat "$place/update.err")"
  [ -d "$session" ] || fail "$name: printed no session directory: $session"
  for _ in $(seq 1 1500); do
    grep -qs 2.0.0 "$place/started.log" && break
    sleep 0.02
  done
  grep -qs 2.0.0 "$place/started.log" || fail "$name: 2.0.0 was not relaunched"
  "$@" "$helper" "$parent" "$executable" confirm 2.0.0 || fail "$name: the relaunched version could not confirm"
  # The session has ended when its lock is free, or when its folder is gone: the consumer
  # cleans up after confirming, which removes a session that ended before that.
  ended() { [ ! -e "$session" ] || flock -n "$session/active.lock" true 2>/dev/null; }
  for _ in $(seq 1 1500); do
    ended && break
    sleep 0.02
  done
  ended || fail "$name: the session did not end"
  if [ -e "$session" ]; then
    [ "$(cat "$session/phase")" = complete ] || fail "$name: phase is $(cat "$session/phase")"
  fi
  [ "$(installed_version "$apps")" = 2.0.0 ] || fail "$name: installed version is $(installed_version "$apps")"
  [ -z "$(find "$apps" -maxdepth 1 -name '.mirelo-update-*')" ] || fail "$name: a staging folder is left"
  if [ ${#extra[@]} -gt 0 ] && grep -qs update-delta-fallback "$parent/launcher-events.jsonl"; then
    fail "$name: the delta was not used: $(cat "$parent/launcher-events.jsonl")"
  fi
  if [ ${#extra[@]} -gt 0 ] && ! grep -qs "prepared from the delta" "$place/update.err"; then
    fail "$name: the client did not say that the delta was used: $(cat "$place/update.err")"
  fi
  echo "$name: updated 1.0.0 to 2.0.0${extra:+ from the delta}"
}

export LD_LIBRARY_PATH=$libdir
update_with cxx "$work/cxx/build/update_example"
update_with c "$work/c/update_example"
extra=("$work/Mirelo-2.0.0.delta.zip")
update_with python env LD_PRELOAD="$preload" python3 "$examples/update_example.py" "$library"
extra=()

# An install at quit: the consumer prepares, starts a session that relaunches nothing,
# announces and quits; the session installs 2.0.0, starts nothing and ends, keeping 1.0.0
# until the consumer, run again as the next start of 2.0.0, confirms.
update_at_quit_with() {
  local name=$1
  shift
  local place=$work/quit-$name
  local apps=$place/Applications parent=$place/jobs
  mkdir -p "$apps"
  cp -a "$work/build-1/Mirelo.app" "$apps/"
  local executable=$apps/Mirelo.app/Contents/MacOS/Mirelo
  local session
  session=$(env -u DISPLAY -u WAYLAND_DISPLAY MIRELO_SAMPLE_STARTED="$place/started.log" \
    "$@" "$helper" "$parent" "$executable" update-at-quit "$work/Mirelo-2.0.0.zip" 2.0.0) ||
    fail "$name: the update at quit did not start"
  [ -d "$session" ] || fail "$name: printed no session directory: $session"
  for _ in $(seq 1 1500); do
    flock -n "$session/active.lock" true && break
    sleep 0.02
  done
  flock -n "$session/active.lock" true || fail "$name: the session did not end once the application quit"
  [ ! -e "$place/started.log" ] || fail "$name: the session started $(cat "$place/started.log")"
  [ "$(installed_version "$apps")" = 2.0.0 ] || fail "$name: installed version is $(installed_version "$apps")"
  [ -n "$(find "$apps" -maxdepth 1 -name '.mirelo-update-*')" ] || fail "$name: the previous version was not kept"
  "$@" "$helper" "$parent" "$executable" confirm 2.0.0 >/dev/null || fail "$name: the next start could not confirm"
  # Confirmed; a consumer that also cleans has removed the finished session's directory.
  [ ! -e "$session" ] || [ "$(cat "$session/phase")" = complete ] || fail "$name: phase is $(cat "$session/phase")"
  [ -z "$(find "$apps" -maxdepth 1 -name '.mirelo-update-*')" ] || fail "$name: the previous version is left"
  echo "$name: installed 1.0.0 to 2.0.0 at quit, confirmed at the next start"
}
update_at_quit_with c "$work/c/update_example"
update_at_quit_with python env LD_PRELOAD="$preload" python3 "$examples/update_example.py" "$library"

# The event log through the C interface, from C and from Python: a line as the helper appends
# it, read back.
events_with() {
  local name=$1
  shift
  local place=$work/run-$name
  printf '%s\n' '{"schema":1,"id":"e1","outcome":"update-expired","stage":"awaiting-startup","at":"2026-12-13T10:00:00.000Z","version":"2.0.0"}' \
    >> "$place/jobs/launcher-events.jsonl"
  local listed
  listed=$("$@" "$helper" "$place/jobs" "$place/Applications/Mirelo.app/Contents/MacOS/Mirelo" events) ||
    fail "$name: the event log could not be read"
  [ "$(printf '%s\n' "$listed" | tail -1)" = "2026-12-13T10:00:00.000Z update-expired awaiting-startup 2.0.0" ] ||
    fail "$name: the event log reads '$listed'"
}
events_with c "$work/c/update_example"
events_with python env LD_PRELOAD="$preload" python3 "$examples/update_example.py" "$library"
echo "consumers of the installed client ($how) work"
