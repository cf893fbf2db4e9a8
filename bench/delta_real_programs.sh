#!/usr/bin/env bash
# Delta size on real programs: a bundle made of the files of one Debian package at two
# versions (by default libc6 from the release and from its security update), where
# executables dominate the change. Prints the delta's size beside the per-file anchors over
# the changed files (zstd -19 --long=31 --patch-from, bsdiff, xdelta3 -9) and its patched
# files per method, the time and peak memory of making it (mirelo-delta create --jobs 2),
# then for each patched file the time and peak memory of applying its payload alone
# (bin/delta_apply_one), and the time and peak memory of --prepare building the new bundle
# from the delta and from the full archive.
#
#   bench/delta_real_programs.sh [BUILD-DIR] [PACKAGE OLD-VERSION NEW-VERSION]
#
# Needs the package archive (apt-get download), zstd, bsdiff and xdelta3. MIRELO_JOBS sets
# the producer's threads (default 2); MIRELO_ANCHORS lists the anchors to compute (default
# "zstd bsdiff xdelta3"; bsdiff takes about 17 times a file's size in memory);
# MIRELO_MAX_MEMORY is the producer's --max-memory (default 1000000000: a build machine's
# gigabyte); MIRELO_KEEP_WORK=1 keeps the work folder.
set -euo pipefail
max_memory=${MIRELO_MAX_MEMORY:-1000000000}
build=$(realpath "${1:-build}")
package=${2:-libc6}
old_version=${3:-2.36-9+deb12u14}
new_version=${4:-2.36-9+deb12u15}
bin=$build/bin
work=$(mktemp -d /tmp/mirelo-delta-real-XXXXXX)
trap '[ -n "${MIRELO_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
cd "$work"

apt-get download -q "$package=$old_version" "$package=$new_version" >/dev/null
"$bin/mirelo-codesign" keygen developer.pem

# A bundle of the package's files: its tree under Contents/Resources/root, links that lead
# out of the tree (absolute ones) left out, as a bundle may not hold them.
make_bundle() {
  local deb=$1 version=$2 out=$3
  mkdir -p "$out/Mirelo.app/Contents/MacOS" "$out/Mirelo.app/Contents/Resources/root"
  dpkg-deb -x "$deb" "$out/Mirelo.app/Contents/Resources/root"
  find "$out/Mirelo.app" -type l -lname '/*' -delete
  chmod -R go-w "$out/Mirelo.app"
  cat > "$out/Mirelo.app/Contents/Info.plist" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Mirelo</string>
	<key>CFBundleIdentifier</key>
	<string>com.mirelo.desktop</string>
	<key>CFBundleShortVersionString</key>
	<string>$version</string>
</dict>
</plist>
EOF
  printf '#!/bin/sh\nexit 0\n' > "$out/Mirelo.app/Contents/MacOS/Mirelo"
  chmod 0755 "$out/Mirelo.app/Contents/MacOS/Mirelo"
  "$bin/mirelo-codesign" sign --key developer.pem "$out/Mirelo.app"
}
# The file name of a package: an epoch's colon is written %3a, and '+' may be written %2b.
deb_of() {
  local version=${1//:/%3a}
  ls ./*"_${version//+/%2b}_"*.deb 2>/dev/null || ls ./*"_${version}_"*.deb
}
old_deb=$(deb_of "$old_version")
new_deb=$(deb_of "$new_version")
make_bundle "$old_deb" 1.0.0 old
make_bundle "$new_deb" 2.0.0 new

/usr/bin/time -f '%e %M' -o create-time.txt \
  "$bin/mirelo-delta" create --jobs "${MIRELO_JOBS:-2}" --max-memory "$max_memory" old/Mirelo.app new/Mirelo.app delta.zip \
  > show.txt
read -r create_seconds create_rss < <(tail -1 create-time.txt)
(cd new && zip -qry ../full.zip Mirelo.app)

anchors=${MIRELO_ANCHORS:-zstd bsdiff xdelta3}
has_anchor() { [[ " $anchors " == *" $1 "* ]]; }
zstd_total=0 bsdiff_total=0 xdelta_total=0 changed=0
while IFS= read -r -d '' file; do
  relative=${file#new/}
  old_file=old/$relative
  if [ -f "$old_file" ] && cmp -s "$old_file" "$file"; then continue; fi
  changed=$((changed + 1))
  if [ -f "$old_file" ]; then
    if has_anchor zstd; then zstd -q -19 --long=31 --patch-from="$old_file" -c "$file" > z.out 2>/dev/null; fi
    if has_anchor bsdiff; then bsdiff "$old_file" "$file" b.out; fi
    if has_anchor xdelta3; then xdelta3 -9 -e -f -B 1073741824 -s "$old_file" "$file" x.out; fi
  else
    zstd -q -19 -c "$file" > z.out; cp z.out b.out; cp z.out x.out
  fi
  if has_anchor zstd || [ ! -f "$old_file" ]; then zstd_total=$((zstd_total + $(stat -c %s z.out))); fi
  if has_anchor bsdiff || [ ! -f "$old_file" ]; then bsdiff_total=$((bsdiff_total + $(stat -c %s b.out))); fi
  if has_anchor xdelta3 || [ ! -f "$old_file" ]; then xdelta_total=$((xdelta_total + $(stat -c %s x.out))); fi
done < <(find new/Mirelo.app -type f -print0)

# Each patched file applied alone, as the helper applies it: its method, size, payload, time
# and peak memory.
unzip -p delta.zip Mirelo.app/manifest.zst | zstd -dq > manifest.json
python3 -c '
import json, sys
for item in json.load(open(sys.argv[1]))["items"]:
    if item.get("source") == "patched":
        print("\t".join([item.get("patch", "zstd"), item["path"], item["payload"], str(item["size"])]))
' manifest.json > patched.tsv
apply_lines=()
while IFS=$'\t' read -r method path payload size; do
  unzip -p delta.zip "Mirelo.app/$payload" > payload.bin
  /usr/bin/time -f '%M' -o apply-time.txt "$bin/delta_apply_one" "$method" "old/Mirelo.app/$path" payload.bin "$size" \
    > apply-seconds.txt
  apply_lines+=("apply method=$method size=$size payload_bytes=$(stat -c %s payload.bin) seconds=$(cat apply-seconds.txt) max_rss_kib=$(tail -1 apply-time.txt) path=$path")
done < patched.tsv

# --prepare on an installation of the old bundle: from the delta, then from the full archive.
prepare() {
  local name=$1 delta_member=$2
  rm -rf apps jobs
  mkdir -p apps jobs/prepare
  cp -a old/Mirelo.app apps/
  printf '{"archive":"%s",%s"executable":"%s","version":"2.0.0","tag":"bench"}' \
    "$work/full.zip" "$delta_member" "$work/apps/Mirelo.app/Contents/MacOS/Mirelo" > jobs/prepare/request.json
  sync
  /usr/bin/time -f '%e %M' -o "time-$name.txt" "$bin/mirelo-update-helper" --prepare jobs/prepare
}
prepare delta "\"delta\":\"$work/delta.zip\","
read -r seconds rss < <(tail -1 time-delta.txt)
fell_back=$([ -f jobs/launcher-events.jsonl ] && echo yes || echo no)
prepare archive ""
read -r archive_seconds archive_rss < <(tail -1 time-archive.txt)

echo "package=$package $old_version -> $new_version"
echo "changed_files=$changed"
echo "full_archive_bytes=$(stat -c %s full.zip)"
echo "delta_bytes=$(stat -c %s delta.zip)"
grep -E '^(payload|manifest)-bytes=' show.txt
grep -E '^patched(-zstd|-suffix|-sliced)?=' show.txt
echo "create_seconds=$create_seconds"
echo "create_max_rss_kib=$create_rss"
echo "create_max_memory_bound=$max_memory"
for anchor in zstd bsdiff xdelta3; do
  total=$(case $anchor in zstd) echo $zstd_total ;; bsdiff) echo $bsdiff_total ;; *) echo $xdelta_total ;; esac)
  name=$(case $anchor in zstd) echo zstd_patch_from ;; *) echo $anchor ;; esac)
  if has_anchor $anchor; then echo "${name}_bytes=$total"; else echo "${name}_bytes=skipped"; fi
done
printf '%s\n' "${apply_lines[@]}"
echo "prepare_from_delta_seconds=$seconds"
echo "prepare_from_delta_max_rss_kib=$rss"
echo "fell_back=$fell_back"
echo "prepare_from_archive_seconds=$archive_seconds"
echo "prepare_from_archive_max_rss_kib=$archive_rss"
