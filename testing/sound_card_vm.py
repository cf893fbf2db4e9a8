#!/usr/bin/env python3
"""The meeting helper against real sound drivers, in a virtual machine.

These machines have no sound card, and their kernel loads no modules. Debian's kernel package
carries the dummy card (snd-dummy) and the loopback card (snd-aloop): this boots that kernel in
qemu with software emulation and no network, from a small initramfs that holds busybox, the
real mirelo-meeting-helper, arecord/aplay, bubblewrap and PulseAudio with the libraries they
need, loads the modules and runs:

  - a plain `arecord -D hw:Dummy,0` capture, started and stopped;
  - the same capture inside a bubblewrap sandbox with a pid namespace of its own and a
    /.flatpak-info, as Flatpak lays it out;
  - a playback-only stream on the dummy card and a playback stream into the loopback card,
    neither of which is a microphone;
  - a PulseAudio server that holds the dummy card's capture device, started after the helper
    (which finds it at its next poll) and never listed itself, and a `parecord` client of it,
    listed once, through the server;
  - nothing at all for a few seconds, to read the helper's idle cost inside the machine.

The helper's lines come back through the serial console, stamped with the machine's uptime, and
are checked here: the right pid and identifier for each capture, start and stop each reported
within the one-second poll, a helper started during a capture listing it in its first line, no
line for the playback streams or for the server's own capture, a clean exit at the end of input.
The run itself must stay under 60 s of wall time and 512 MB of memory.

The kernel package is pinned (version and SHA-256) and fetched with `apt-get download` into
the cache folder ($MIRELO_VM_CACHE, else ~/.cache/mirelo/vm) when it is not there yet.

Usage:
  sound_card_vm.py --build BUILD-DIR [--record FOLDER] [--keep]

--record FOLDER writes the /proc/asound trees (and the owners' descriptor links) taken inside
the machine during each stream into FOLDER, for the helper's recorded-tree tests.

Exit status: 0 passed, 1 failed, 77 skipped (the reason on standard output).
"""

import argparse
import base64
import hashlib
import io
import json
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

KERNEL_PACKAGE = "linux-image-6.1.0-58-amd64"
KERNEL_VERSION = "6.1.194-1"
KERNEL_SHA256 = "e5eb7add01e7993adf13dd57842cd1fb0f7fe9d99aa893268bec6adce2de7e55"
KERNEL_RELEASE = "6.1.0-58-amd64"
# The two sound cards, and what the helper asks sock_diag about Unix sockets through (loaded
# on demand on a full system, which this machine's missing modprobe cannot do).
MODULES = ["snd-dummy", "snd-aloop", "unix_diag"]
# What is taken out of the kernel package.
UNPACKED = ["./boot/vmlinuz-*", "./lib/modules/*/kernel/sound/*", "./lib/modules/*/kernel/net/unix/*"]

WALL_LIMIT = 60.0        # seconds, the whole run of the machine
MEMORY_LIMIT = 512 << 20  # bytes, the machine's peak resident memory
# The poll's bound, plus the time stamping: 10 ms steps of the machine's clock, and the
# logger's own fork of `cut` under emulation.
REPORT_LIMIT = 1.0 + 0.1

SKIP = 77

PROGRAMS = ["/usr/bin/aplay", "/usr/bin/bwrap", "/usr/bin/pulseaudio", "/usr/bin/pacat"]
# What the sound server loads: the native protocol on a Unix socket, and the card's capture.
SERVER_MODULES = ["module-native-protocol-unix.so", "module-alsa-source.so"]

INIT = r"""#!/usr/bin/busybox sh
export PATH=/usr/bin:/usr/sbin
# The initramfs itself cannot be a sandbox's old root (pivot_root refuses it): the run goes
# on from a copy on a tmpfs.
if [ "$$" = 1 ] && [ ! -e /.switched ]; then
  /usr/bin/busybox mkdir -p /root
  /usr/bin/busybox mount -t tmpfs -o size=200m root /root
  /usr/bin/busybox cp -a /bin /lib /lib64 /sbin /usr /modules /init /root/
  /usr/bin/busybox touch /root/.switched
  exec /usr/bin/busybox switch_root /root /init
fi
/usr/bin/busybox --install -s /usr/bin
@ENVIRONMENT@
mkdir -p /proc /sys /dev /tmp /run
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
say() { echo "@@ $*" > /dev/console; }
now() { cut -d' ' -f1 /proc/uptime; }

for module in @MODULES@; do insmod /modules/$module.ko || say "FAIL insmod $module"; done
# The dummy card first, then the loopback card; two substreams of each kind on each.
insmod /modules/snd-dummy.ko pcm_substreams=2 || say "FAIL insmod snd-dummy"
insmod /modules/snd-aloop.ko pcm_substreams=2 || say "FAIL insmod snd-aloop"
insmod /modules/unix_diag.ko || say "FAIL insmod unix_diag"
say "CARDS $(tr '\n' ' ' < /proc/asound/cards)"

# A session's runtime folder, where the sound server of the last part puts its socket.
mkdir -p /run/user/0 /dev/shm
chmod 700 /run/user/0
export XDG_RUNTIME_DIR=/run/user/0 HOME=/tmp

mkfifo /tmp/input
(mirelo-meeting-helper < /tmp/input; say "EXIT $?") | while read -r line; do
  say "LINE $(now) $line"
  echo "$line" >> /tmp/lines
done &
exec 3> /tmp/input
until HELPER=$(pidof mirelo-meeting-helper); do usleep 10000; done
# Its first line is out before anything starts.
until [ -s /tmp/lines ]; do usleep 10000; done

# Copies /proc/asound, and the descriptor links and /.flatpak-info of the processes given.
record() {
  name=$1; shift
  mkdir -p /tmp/record/$name/proc
  cp -a /proc/asound /tmp/record/$name/proc/
  for pid in "$@"; do
    mkdir -p /tmp/record/$name/proc/$pid/fd /tmp/record/$name/proc/$pid/root
    for fd in /proc/$pid/fd/*; do ln -s "$(readlink $fd)" /tmp/record/$name/proc/$pid/fd/${fd##*/}; done
    [ -f /proc/$pid/root/.flatpak-info ] && cp /proc/$pid/root/.flatpak-info /tmp/record/$name/proc/$pid/root/
  done
}
record idle

# Waits until the capture substream of the dummy card is in the given state, and says when.
reached() {
  tries=0
  until grep -q "$1" /proc/asound/card0/pcm0c/sub0/status; do
    tries=$((tries + 1))
    [ $tries -lt 1000 ] || { say "FAIL the capture substream never read $1"; break; }
    usleep 10000
  done
  now
}
running() { reached RUNNING; }
closed() { reached closed; }

# Longer than one poll: a change is reported by then, and a line that did not come will not.
wait_poll() { usleep 1500000; }

CAPTURE="-D hw:Dummy,0 -f S16_LE -r 48000 -c 2 -t raw"

arecord -q $CAPTURE /dev/null &
RECORDER=$!
say "EVENT $(running) start-plain $RECORDER"
wait_poll
record capture-plain $RECORDER
# A helper started while the capture runs lists it in its first line (its input is at its end
# already, so that is its only line).
say "FIRST $(mirelo-meeting-helper < /dev/null)"
kill $RECORDER
say "EVENT $(closed) stop-plain $RECORDER"
wait_poll

printf '[Application]\nname=org.example.Sandboxed\nruntime=runtime/org.example.Platform/x86_64/1\n' > /tmp/flatpak-info
bwrap --unshare-pid --die-with-parent --ro-bind /usr /usr --symlink usr/lib /lib --symlink usr/lib64 /lib64 \
  --symlink usr/bin /bin --symlink usr/sbin /sbin --proc /proc --dev-bind /dev /dev --tmpfs /tmp \
  --ro-bind /tmp/flatpak-info /.flatpak-info --chdir / -- arecord -q $CAPTURE /dev/null &
SANDBOX=$!
STARTED=$(running)
SANDBOXED=$(pidof arecord)
say "EVENT $STARTED start-sandboxed $SANDBOXED $(grep NSpid /proc/$SANDBOXED/status | tr '\t' ' ')"
wait_poll
record capture-sandboxed $SANDBOXED
kill $SANDBOX
say "EVENT $(closed) stop-sandboxed $SANDBOXED"
wait_poll

PLAYBACK="-f S16_LE -r 48000 -c 2 -t raw"
aplay -q -D hw:Dummy,0 $PLAYBACK /dev/zero &
PLAYER=$!
say "EVENT $(now) start-playback $PLAYER"
wait_poll
record playback $PLAYER
kill $PLAYER
say "EVENT $(now) stop-playback $PLAYER"

aplay -q -D hw:Loopback,0,0 $PLAYBACK /dev/zero &
PLAYER=$!
say "EVENT $(now) start-loopback-playback $PLAYER"
wait_poll
record loopback-playback $PLAYER
kill $PLAYER
say "EVENT $(now) stop-loopback-playback $PLAYER"
wait_poll

# A sound server that holds the dummy card's capture device for its clients (it has no idle
# suspension, so it captures from the start): found by the helper's next poll, and never
# listed itself; its recording client is listed, once, through the server.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no --log-target=file:/tmp/server.log \
  --load=module-native-protocol-unix --load="module-alsa-source device=hw:Dummy,0" 2>/dev/null &
SERVER=$!
say "EVENT $(running) start-server $SERVER"
wait_poll
record capture-server $SERVER
parecord --raw /dev/null &
CLIENT=$!
say "EVENT $(now) start-client $CLIENT"
wait_poll
kill $CLIENT
say "EVENT $(now) stop-client $CLIENT"
wait_poll
kill $SERVER
say "EVENT $(closed) stop-server $SERVER"
wait_poll

# The helper's own cost while nothing changes, in clock ticks of user and system time.
ticks() { cut -d' ' -f14,15 /proc/$HELPER/stat | tr ' ' '+' | sed 's/^/0+/' ; }
BEFORE=$(($(ticks)))
START=$(now)
sleep 4
AFTER=$(($(ticks)))
say "IDLE $START $(now) $((AFTER - BEFORE)) $(getconf CLK_TCK 2>/dev/null || echo 100) $(grep VmHWM /proc/$HELPER/status | tr -s ' \t' ' ')"

exec 3>&-
sleep 1
say "RECORD-BEGIN"
tar -C /tmp/record -czf - . | base64
say "RECORD-END"
say "DONE"
poweroff -f
"""


def skip(reason):
    print(f"SKIPPED: {reason}")
    sys.exit(SKIP)


def cache_folder():
    folder = os.environ.get("MIRELO_VM_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "mirelo", "vm")
    path = pathlib.Path(folder)
    path.mkdir(parents=True, exist_ok=True)
    return path


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def kernel_package(cache):
    """The pinned kernel package in the cache, fetched with apt-get when missing."""
    name = f"{KERNEL_PACKAGE}_{KERNEL_VERSION}_amd64.deb"
    path = cache / name
    if not path.exists():
        if shutil.which("apt-get") is None:
            skip(f"{name} is not in {cache} and apt-get is missing")
        fetched = subprocess.run(["apt-get", "download", f"{KERNEL_PACKAGE}={KERNEL_VERSION}"], cwd=cache,
                                 capture_output=True, text=True)
        if fetched.returncode != 0 or not path.exists():
            skip(f"the kernel package {KERNEL_PACKAGE}={KERNEL_VERSION} could not be downloaded: "
                 f"{fetched.stderr.strip()[-300:]}")
    digest = sha256_of(path)
    if digest != KERNEL_SHA256:
        path.unlink()
        print(f"FAILED: {name} has SHA-256 {digest}, expected {KERNEL_SHA256}; removed")
        sys.exit(1)
    return path


def module_dependencies(modules_dir, name, order, seen):
    """`name` after everything it depends on, from the modules' own "depends" fields."""
    if name in seen:
        return
    seen.add(name)
    found = list(modules_dir.rglob(f"{name}.ko"))
    if not found:
        raise RuntimeError(f"module {name} is not in the kernel package")
    depends = subprocess.run(["modinfo", "-F", "depends", str(found[0])], capture_output=True, text=True,
                             check=True).stdout.strip()
    for dependency in filter(None, depends.split(",")):
        module_dependencies(modules_dir, dependency, order, seen)
    order.append((name, found[0]))


def unpacked_kernel(cache, package):
    """The kernel image and the modules the machine loads, unpacked once into the cache."""
    folder = cache / f"{KERNEL_PACKAGE}_{KERNEL_VERSION}"
    done = folder / ".unpacked"
    if not done.exists() or done.read_text() != "\n".join(UNPACKED):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(package)], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(folder), "--wildcards"] + UNPACKED, stdin=tar.stdout, check=True)
        if tar.wait() != 0:
            raise RuntimeError("dpkg-deb could not unpack the kernel package")
        done.write_text("\n".join(UNPACKED))
    return folder / "boot" / f"vmlinuz-{KERNEL_RELEASE}", folder / "lib" / "modules" / KERNEL_RELEASE


def libraries_of(program):
    """The shared libraries that `program` loads, with the dynamic loader."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        match = re.search(r"(/\S+)\s+\(0x", line)
        if match:
            found.add(match.group(1))
    return found


class Cpio:
    """A newc cpio archive of an initramfs, written from memory."""

    def __init__(self):
        self.out = io.BytesIO()
        self.inode = 1
        self.names = set()

    def _entry(self, name, mode, data=b""):
        if name in self.names:
            return
        self.names.add(name)
        fields = [self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % value for value in fields)
        self.out.write(header + name.encode() + b"\0")
        self.out.write(b"\0" * ((4 - (len(header) + len(name) + 1) % 4) % 4))
        self.out.write(data)
        self.out.write(b"\0" * ((4 - len(data) % 4) % 4))

    def folder(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            self._entry("/".join(parts[:i]), 0o040755)

    def file(self, name, data, mode=0o644):
        name = name.strip("/")
        if "/" in name:
            self.folder(name.rsplit("/", 1)[0])
        self._entry(name, 0o100000 | mode, data)

    def link(self, name, target):
        name = name.strip("/")
        if "/" in name:
            self.folder(name.rsplit("/", 1)[0])
        self._entry(name, 0o120777, target.encode())

    def copy(self, host_path, name=None):
        real = os.path.realpath(host_path)
        with open(real, "rb") as file:
            self.file(name or real, file.read(), os.stat(real).st_mode & 0o777)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.out.getvalue()


def build_initramfs(build, modules, work):
    helper = build / "bin" / "mirelo-meeting-helper"
    archive = Cpio()
    for top in ("bin", "lib", "lib64", "sbin"):
        archive.link(top, f"usr/{top}")
    for folder in ("usr/bin", "usr/sbin", "proc", "sys", "dev", "tmp", "run", "modules"):
        archive.folder(folder)
    archive.copy("/bin/busybox", "usr/bin/busybox")
    programs = [str(helper)] + PROGRAMS
    libraries = set()
    for program in programs:
        libraries |= libraries_of(program)
    archive.copy(str(helper), "usr/bin/mirelo-meeting-helper")
    for program in PROGRAMS:
        archive.copy(program, program)
    archive.link("usr/bin/arecord", "aplay")
    archive.link("usr/bin/parecord", "pacat")
    for module in SERVER_MODULES:
        found = sorted(pathlib.Path("/usr/lib").glob(f"pulse-*/modules/{module}"))
        if not found:
            raise RuntimeError(f"the sound server's {module} is not installed")
        archive.copy(str(found[-1]))
        libraries |= libraries_of(str(found[-1]))
    for library in sorted(libraries):
        real = os.path.realpath(library)
        archive.copy(real)
        # Also under the name the program asks for (below /usr, where /lib and /lib64 lead).
        asked = library if library.startswith("/usr/") else "/usr" + library
        if asked != real:
            archive.link(asked, real)
    for name in ("alsa.conf",):
        archive.copy(f"/usr/share/alsa/{name}")
    for folder in ("cards", "pcm"):
        for path in sorted(pathlib.Path("/usr/share/alsa", folder).rglob("*")):
            if path.is_file():
                archive.copy(str(path))
    order, seen = [], set()
    for module in MODULES:
        module_dependencies(modules, module, order, seen)
    for name, path in order:
        archive.copy(str(path), f"modules/{name}.ko")
    dependencies = [name for name, _ in order if name not in MODULES]
    # A sanitizer build's helper runs with the options the tests were given, its suppressions
    # included.
    exports = []
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):
        value = os.environ.get(name)
        if value is None:
            continue
        exports.append(f"export {name}='{value}'")
        for option in value.split(":"):
            if option.startswith("suppressions=") and os.path.isfile(option.split("=", 1)[1]):
                archive.copy(option.split("=", 1)[1], option.split("=", 1)[1])
    init = INIT.replace("@MODULES@", " ".join(dependencies)).replace("@ENVIRONMENT@", "\n".join(exports))
    archive.file("init", init.encode(), 0o755)
    path = work / "initramfs.cpio"
    path.write_bytes(archive.finish())
    return path


def parse_console(text):
    lines, events, other = [], {}, {}
    for raw in text.splitlines():
        raw = raw.rstrip("\r")
        at = raw.find("@@ ")
        if at < 0:
            continue
        fields = raw[at + 3:].split(" ", 2)
        kind = fields[0]
        if kind == "LINE":
            lines.append((float(fields[1]), fields[2]))
        elif kind == "EVENT":
            rest = fields[2].split(" ")
            events[rest[0]] = (float(fields[1]), int(rest[1]), rest[2:])
        else:
            other.setdefault(kind, []).append(raw[at + 3 + len(kind):].strip())
    return lines, events, other


def record_trees(text, folder):
    begin = text.find("@@ RECORD-BEGIN")
    end = text.find("@@ RECORD-END")
    if begin < 0 or end < 0:
        raise RuntimeError("the machine sent no recorded trees")
    body = text[text.index("\n", begin) + 1:end]
    data = base64.b64decode("".join(line.strip() for line in body.splitlines()))
    folder.mkdir(parents=True, exist_ok=True)
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        archive.extractall(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--record", type=pathlib.Path)
    parser.add_argument("--keep", action="store_true", help="keep the work folder and print its path")
    args = parser.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if qemu is None:
        skip("qemu-system-x86_64 is missing (tools/install-deps.sh installs qemu-system-x86)")
    for tool, package in (("/bin/busybox", "busybox-static"), ("/usr/bin/aplay", "alsa-utils"),
                          ("/usr/bin/bwrap", "bubblewrap"), ("/usr/bin/pulseaudio", "pulseaudio"),
                          ("/usr/bin/pacat", "pulseaudio-utils"), ("dpkg-deb", "dpkg"), ("modinfo", "kmod")):
        if shutil.which(tool) is None:
            skip(f"{tool} is missing (tools/install-deps.sh installs {package})")
    if subprocess.run(["file", "-L", "/bin/busybox"], capture_output=True, text=True).stdout.find("static") < 0:
        skip("/bin/busybox is not the static build (tools/install-deps.sh installs busybox-static)")
    helper = args.build / "bin" / "mirelo-meeting-helper"
    if not helper.exists():
        print(f"FAILED: {helper} is not built")
        return 1

    cache = cache_folder()
    vmlinuz, modules = unpacked_kernel(cache, kernel_package(cache))
    work = pathlib.Path(tempfile.mkdtemp(prefix="mirelo-vm-"))
    try:
        initramfs = build_initramfs(args.build, modules, work)
        command = [qemu, "-accel", "tcg", "-m", "256M", "-smp", "1", "-nographic", "-no-reboot", "-nic", "none",
                   "-kernel", str(vmlinuz), "-initrd", str(initramfs),
                   "-append", "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init"]
        start = time.monotonic()
        try:
            run = subprocess.run(command, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as expired:
            print("FAILED: the machine did not finish within 120 s")
            print((expired.stdout or b"").decode(errors="replace")[-4000:])
            return 1
        wall = time.monotonic() - start
        memory = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
        console = run.stdout.decode(errors="replace")
        (work / "console.log").write_text(console)
        if args.record:
            record_trees(console, args.record)
        return check(console, wall, memory)
    finally:
        if args.keep:
            print(f"work folder: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def check(console, wall, memory):
    lines, events, other = parse_console(console)
    failures = []

    def expect(condition, message):
        if not condition:
            failures.append(message)

    print(f"machine: {wall:.1f} s wall, {memory / 2**20:.0f} MB peak resident memory")
    for message in other.get("FAIL", []):
        failures.append(message)
    if "DONE" not in other:
        failures.append("the machine did not finish its run")
    expect(lines and lines[0][1] == '{"apps":[]}', f"the first line is not the empty list: {lines[:1]}")

    def apps(text):
        return json.loads(text).get("apps")

    def first_line_after(when, wanted):
        for stamp, text in lines:
            if stamp >= when and apps(text) == wanted:
                return stamp
        return None

    for kind, bundle in (("plain", ""), ("sandboxed", "org.example.Sandboxed")):
        if f"start-{kind}" not in events or f"stop-{kind}" not in events:
            failures.append(f"the {kind} capture did not run")
            continue
        started, pid, detail = events[f"start-{kind}"]
        stopped = events[f"stop-{kind}"][0]
        listed = first_line_after(started - 0.02, [{"id": bundle, "pid": pid}])
        dropped = first_line_after(stopped - 0.02, [])
        if listed is None:
            failures.append(f"the {kind} capture (pid {pid}) was never listed as {bundle!r}")
        else:
            print(f"{kind} capture, pid {pid} {' '.join(detail)}: listed {listed - started:.2f} s after it ran")
            expect(listed - started <= REPORT_LIMIT, f"the {kind} capture was listed {listed - started:.2f} s late")
        if dropped is None:
            failures.append(f"the {kind} capture's end was never reported")
        else:
            print(f"{kind} capture: dropped {dropped - stopped:.2f} s after it closed")
            expect(dropped - stopped <= REPORT_LIMIT, f"the {kind} capture's end came {dropped - stopped:.2f} s late")
    if "start-plain" in events:
        plain = [{"id": "", "pid": events["start-plain"][1]}]
        first = other.get("FIRST", [])
        expect(len(first) == 1 and apps(first[0]) == plain,
               f"a helper started during the plain capture did not list it first: {first}")
    if "start-sandboxed" in events:
        expect(events["start-sandboxed"][1] != 2, "the sandboxed recorder's host pid was not found")

    if all(f"{edge}-{kind}" in events for kind in ("server", "client") for edge in ("start", "stop")):
        server = events["start-server"][1]
        client_started, client, _ = events["start-client"]
        quiet = [text for stamp, text in lines if events["start-server"][0] - 0.02 <= stamp < client_started]
        expect(not quiet, f"lines were written while only the sound server captured: {quiet}")
        listing = [text for stamp, text in lines if stamp >= client_started]
        expect(listing and apps(listing[0]) == [{"id": "", "pid": client}],
               f"the server's client (pid {client}) was not listed alone, once: {listing[:1]}")
        if listing:
            print(f"server's client, pid {client}: listed "
                  f"{next(stamp for stamp, _ in lines if stamp >= client_started) - client_started:.2f} s after its start")
        expect(first_line_after(events["stop-client"][0] - 0.02, []) is not None,
               "the server's client's end was never reported")
        expect(not any(entry.get("pid") == server for _, text in lines for entry in apps(text) or []),
               f"the sound server (pid {server}) was listed")
    else:
        failures.append(f"the sound server's run did not complete: {sorted(events)}")

    for kind in ("playback", "loopback-playback"):
        if f"start-{kind}" not in events or f"stop-{kind}" not in events:
            failures.append(f"the {kind} stream did not run")
            continue
        begin, end = events[f"start-{kind}"][0], events[f"stop-{kind}"][0]
        written = [text for stamp, text in lines if begin - 0.02 <= stamp <= end + 1.1]
        expect(not written, f"lines were written during the {kind} stream: {written}")

    for text in other.get("IDLE", []):
        fields = text.split()
        seconds = float(fields[1]) - float(fields[0])
        share = int(fields[2]) / int(fields[3]) / seconds
        print(f"idle inside the machine (emulated): {share * 100:.3f} % of a core over {seconds:.1f} s, "
              f"{' '.join(fields[4:])}")
    expect(other.get("EXIT") == ["0"], f"the helper did not exit with 0 at the end of its input: {other.get('EXIT')}")
    expect(wall < WALL_LIMIT, f"the machine took {wall:.1f} s (limit {WALL_LIMIT:.0f} s)")
    expect(memory < MEMORY_LIMIT, f"the machine used {memory / 2**20:.0f} MB (limit {MEMORY_LIMIT >> 20} MB)")

    print("lines:")
    for stamp, text in lines:
        print(f"  {stamp:8.2f} {text}")
    if failures:
        for failure in failures:
            print(f"FAILED: {failure}")
        return 1
    print("PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
