#!/usr/bin/env bash
# The main job, end to end on this machine: builds the helpers, makes a signed sample
# application (1.0.0) and a signed update archive (2.0.0), and updates the application in
# place exactly as the desktop application drives the update helper: a background
# preparation, then a foreground session that swaps the new version in, relaunches it, and
# removes the previous version once the new one has confirmed its start. The desktop
# application's side is mirelo-update-client, the command over the client library. Then the
# next release (2.0.1) comes as a delta made by mirelo-delta: the helper builds it from the
# installed application, a delta that cannot be used falls back to the full archive, and an
# older release offered again is refused.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target mirelo-update-helper mirelo-open mirelo-update-client mirelo-codesign mirelo-sample-app \
  mirelo-delta
bin=$PWD/build/bin

root=$(mktemp -d /tmp/mirelo-demo-XXXXXX)
app_pid=
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; rm -rf "$root"' EXIT
apps="$root/Applications"
jobs="$root/jobs"
mkdir -p "$apps" "$root/downloads" "$root/build-2.0.0"
client() { "$bin/mirelo-update-client" --parent "$jobs" "$@"; }
executable="$apps/Mirelo.app/Contents/MacOS/Mirelo"
archive="$root/downloads/Mirelo-2.0.0.zip"

status() { set +e; "$@"; local code=$?; set -e; echo "$code"; }
installed_version() {
  sed -n 's:.*<string>\([0-9][0-9.]*\)</string>.*:\1:p' "$apps/Mirelo.app/Contents/Info.plist" | head -1
}
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

echo "== A developer key, the installed application (1.0.0) and its signed update (2.0.0)"
"$bin/mirelo-codesign" keygen "$root/developer.pem"
"$bin/mirelo-sample-app" bundle --identifier com.mirelo.desktop --version 1.0.0 \
  --files 400 --bytes 20000000 --key "$root/developer.pem" "$apps" >/dev/null
"$bin/mirelo-sample-app" bundle --identifier com.mirelo.desktop --version 2.0.0 \
  --files 400 --bytes 20000000 --key "$root/developer.pem" "$root/build-2.0.0" >/dev/null
"$bin/mirelo-sample-app" archive "$root/build-2.0.0/Mirelo.app" "$root/downloads/Mirelo-2.0.0.zip" >/dev/null
"$bin/mirelo-codesign" show "$apps/Mirelo.app"
echo "installed version: $(installed_version)"

echo
echo "== 1. Background preparation, while the application keeps running"
client setup --executable "$executable"
prepare=$(client new-job prepare)
echo "work folder $jobs, preparation directory $(basename "$prepare")"
echo "probe: $(client probe "$prepare")"
start=$(date +%s%N)
set +e
client --json prepare "$prepare" --archive "$archive" --executable "$executable" \
  --version 2.0.0 --tag stable-2.0.0 >"$root/prepare.json"
code=$?
set -e
echo "prepare: exit $code after $(ms "$start") ms: $(cat "$root/prepare.json")"
[ "$code" = 0 ]
echo "request.json, as the client wrote it: $(cat "$prepare/request.json")"
echo "beside the installed application:"
ls -a "$apps"

echo
echo "== 2. The desktop application (a running process) hands over to a foreground session"
sleep 600 &
app_pid=$!
session=$(client new-job install)
start=$(date +%s%N)
# The relaunched application notes its start; it is the one that confirms below.
MIRELO_SAMPLE_STARTED="$root/started.log" client --json install "$session" --archive "$archive" \
  --executable "$executable" --version 2.0.0 --pid "$app_pid" --prepared "$prepare"
echo "ready after $(ms "$start") ms"
echo "native-install.json, as the client wrote it: $(cat "$session/native-install.json")"
echo "adopted.json moved into the session: $( [ -f "$session/adopted.json" ] && echo yes || echo no)"
second=$(client new-job install)
set +e
client install "$second" --archive "$archive" --executable "$executable" --version 2.0.0 --pid "$app_pid"
echo "a second application instance asking to install: exit $? (3 = busy, no second session)"
set -e
rmdir "$second"  # untouched: the client wrote nothing into it

echo
echo "== 3. The application announces \"installing\" and quits"
client phase "$session" installing
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
start=$(date +%s%N)
while ! grep -qx 2.0.0 "$root/started.log" 2>/dev/null; do sleep 0.01; done
echo "2.0.0 relaunched $(ms "$start") ms after the application quit"

echo
echo "== 4. The relaunched application confirms the session waiting for it"
client confirm --executable "$executable" --version 2.0.0
set +e; while [ "$(client probe "$session")" = busy ]; do sleep 0.01; done; set -e
echo "the session ended $(ms "$start") ms after the application quit"
code=0
echo
echo "== 5. What is left"
echo "relaunched versions: $(tr '\n' ' ' < "$root/started.log" 2>/dev/null)"
echo "phase: $(cat "$session/phase")"
echo "installed version: $(installed_version)"
"$bin/mirelo-codesign" verify --strict --nested "$apps/Mirelo.app" && echo "installed bundle verifies strictly"
echo "beside the installed application (the previous version is gone):"
ls -a "$apps"
echo "session directory: $(ls "$session" | tr '\n' ' ')"
events=$(client events)
echo "launcher events: ${events:-none (nothing fell back, failed or expired)}"
echo "probe on the session directory: $(client probe "$session")"
[ "$code" = 0 ] && [ "$(installed_version)" = 2.0.0 ]

echo
echo "== 6. The next release, 2.0.1, as a delta from the installed 2.0.0"
# The release is made from 2.0.0 as a developer makes one: the version raised, a few
# resources edited, one added, signed again.
next="$root/build-2.0.1/Mirelo.app"
mkdir -p "$root/build-2.0.1"
cp -a "$apps/Mirelo.app" "$next"
sed -i 's/2\.0\.0/2.0.1/g' "$next/Contents/Info.plist" "$next/Contents/MacOS/Mirelo"
for f in $(find "$next/Contents/Resources" -name 'resource-0000[1-4].dat'); do
  printf 'a small fix' | dd of="$f" bs=1 seek=4096 conv=notrunc status=none
done
echo "What is new in 2.0.1" > "$next/Contents/Resources/whats-new.txt"
"$bin/mirelo-codesign" sign --key "$root/developer.pem" "$next"
"$bin/mirelo-sample-app" archive "$next" "$root/downloads/Mirelo-2.0.1.zip" >/dev/null
delta="$root/downloads/Mirelo-2.0.0-to-2.0.1.delta.zip"
"$bin/mirelo-delta" create "$apps/Mirelo.app" "$next" "$delta" >/dev/null
"$bin/mirelo-delta" show "$delta"
echo "full archive: $(stat -c %s "$root/downloads/Mirelo-2.0.1.zip") bytes; delta: $(stat -c %s "$delta") bytes"
prepare=$(client new-job prepare)
start=$(date +%s%N)
client --json prepare "$prepare" --archive "$root/downloads/Mirelo-2.0.1.zip" --delta "$delta" \
  --executable "$executable" --version 2.0.1 --tag stable-2.0.1
echo "prepared from the delta in $(ms "$start") ms"
echo "request.json: $(cat "$prepare/request.json")"
events=$(client events)
echo "launcher events: ${events:-none (the delta was used)}"
sleep 600 &
app_pid=$!
session=$(client new-job install)
MIRELO_SAMPLE_STARTED="$root/started.log" client install "$session" --archive "$root/downloads/Mirelo-2.0.1.zip" \
  --delta "$delta" --executable "$executable" --version 2.0.1 --pid "$app_pid" --prepared "$prepare" >/dev/null
client phase "$session" installing
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
while ! grep -qx 2.0.1 "$root/started.log" 2>/dev/null; do sleep 0.01; done
client confirm --executable "$executable" --version 2.0.1
set +e; while [ "$(client probe "$session")" = busy ]; do sleep 0.01; done; set -e
echo "installed version: $(installed_version)"
"$bin/mirelo-codesign" verify --strict --nested "$apps/Mirelo.app" && echo "installed bundle verifies strictly"

echo
echo "== 7. A delta that cannot be used: the same run falls back to the full archive"
# The release after 2.0.1, offered with the 2.0.0-to-2.0.1 delta again, now that 2.0.1 is
# installed: the delta's base is gone, and the full archive of 2.0.2 is prepared instead.
later="$root/build-2.0.2/Mirelo.app"
mkdir -p "$root/build-2.0.2"
cp -a "$apps/Mirelo.app" "$later"
sed -i 's/2\.0\.1/2.0.2/g' "$later/Contents/Info.plist" "$later/Contents/MacOS/Mirelo"
"$bin/mirelo-codesign" sign --key "$root/developer.pem" "$later"
"$bin/mirelo-sample-app" archive "$later" "$root/downloads/Mirelo-2.0.2.zip" >/dev/null
prepare=$(client new-job prepare)
client --json prepare "$prepare" --archive "$root/downloads/Mirelo-2.0.2.zip" --delta "$delta" \
  --executable "$executable" --version 2.0.2 --tag stable-2.0.2
echo "launcher events:"
client events
client discard "$prepare"

echo
echo "== 8. Versions only go up: the signed 2.0.0 archive, offered again, is refused"
prepare=$(client new-job prepare)
set +e
client --json prepare "$prepare" --archive "$root/downloads/Mirelo-2.0.0.zip" \
  --executable "$executable" --version 2.0.0 --tag stable-2.0.0
code=$?
set -e
[ "$code" = 1 ] && [ "$(installed_version)" = 2.0.1 ]
client discard "$prepare"

echo
echo "== 9. Housekeeping: the finished work directories go"
client clean
ls -a "$jobs"
[ "$(installed_version)" = 2.0.1 ]
