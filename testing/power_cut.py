#!/usr/bin/env python3
"""Power cuts at the block level: what ext4, xfs and btrfs leave of the update helper's work.

A kill (crash_campaign.py) never loses a write that was made. A power cut loses every write
that no flush of the device had made durable, and the device may have made any of the later
writes durable, in any order. This campaign records, below the file system, everything that
one run of the helper made the kernel write, and rebuilds the disks that a cut could leave.

  recorder   qemu-storage-daemon's blklogwrites filter logs every write (with its data) and
             every flush of a raw image, in the dm-log-writes format; the filtered image is
             exported through FUSE and backs a loop device that holds a small ext4 (default
             data=ordered journal), xfs or btrfs. The machine of crash_campaign.py (1.0.0
             installed, the records, the 2.0.0 archive beside it) is laid out on it without
             the log, then one operation runs with it: --prepare, --discard, --run adopting
             a prepared candidate, or --run from the archive (both sessions relaunch the
             application, which writes "complete"), --run from the archive with its candidate
             rewritten after "ready" (run-tampered: nothing may be installed), or --roll-back
             after a session of a broken 2.0.0 killed right after its exchange (after every
             cut, a second --roll-back must finish with 1.0.0), and the file system is
             unmounted.
  generator  the log splits at its flushes into spans. A crash state is the image from before
             the operation, every span before some flush, and any subset of the writes of the
             span in flight after it: every subset of a span of at most --exhaustive writes;
             for larger spans the in-order prefixes, each write left out alone, and a seeded
             random sample of subsets, some applied out of order where writes overlap.
  checker    each distinct state is copied from the sparse base image, attached to a loop
             device and mounted (the file system replays its own journal), and then checked
             with the checks of crash_campaign.py: the installed application is whole and
             exactly 1.0.0 or 2.0.0 (inventory digest, strict signature check), and 1.0.0
             wherever the operation installs nothing; every record is absent or whole and
             decodes, ".pending-" files are never read as records; a prepared.json names a
             whole parked candidate; a "complete" phase comes only with 2.0.0 installed.
             Then what the application would run next: --discard, --prepare again, or (in a
             session that left 1.0.0 installed) a new --run, which must succeed, install
             2.0.0 and leave no staging folder that no record names beyond the empty folder
             of the documented window (counted).

  testing/power_cut.py --build build                         every file system and operation
  testing/power_cut.py --build build --fs ext4 --modes prepare --states 200
  testing/power_cut.py --build build --sample                 the bounded CI sample
  testing/power_cut.py --build build --flush-cost             syncfs cost per operation

What a clean run shows, and what it does not: the states are those that the block log allows
(writes between two flushes lost or kept in any combination, each write whole). A drive whose
cache ignores flushes, tears a write inside a sector, or reorders across a flush can leave
other states; none of those is generated. Writes that were in flight when a flush was issued
are counted as flushed by it.

Needs root, /dev/fuse, loop devices, qemu-storage-daemon and mkfs for each file system; exits
77 (skipped) with the reason when one is missing. Every loop device, mount and daemon that it
starts is removed at the end, also on SIGINT, SIGTERM and SIGHUP.
"""

import argparse
import collections
import ctypes
import json
import mmap
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import crash_campaign as cc

MiB = 1 << 20
# The helper keeps 1 GiB free beyond the update, so the volume must be larger than that.
IMAGE_BYTES = 1536 * MiB
FILE_SYSTEMS = {
    # No lazily initialised inode tables or journal: their background zeroing would be
    # logged as writes of the operation. No reserved blocks, so that room is what it seems.
    "ext4": {"mkfs": ["mkfs.ext4", "-q", "-F", "-m", "0", "-N", "16384", "-J", "size=16",
                      "-E", "lazy_itable_init=0,lazy_journal_init=0"], "mount": []},
    # A crash state is a copy of the recorded volume: same UUID, never mounted twice at once.
    "xfs": {"mkfs": ["mkfs.xfs", "-q", "-f"], "mount": ["-o", "nouuid"]},
    "btrfs": {"mkfs": ["mkfs.btrfs", "-q", "-f"], "mount": []},
}
MODES = ["prepare", "discard", "run-adopt", "run-archive", "run-tampered", "roll-back"]
# Sessions whose candidate is rewritten after "ready" (crash_campaign.Machine.tamper): they
# must refuse the exchange, so that nothing but 1.0.0 is ever installed.
INSTALLS_NOTHING = ("prepare", "discard", "run-tampered")

# The dm-log-writes format (the kernel's drivers/md/dm-log-writes.c), as blklogwrites writes it.
LOG_MAGIC = 0x6A736677736872
LOG_FLUSH, LOG_FUA, LOG_DISCARD, LOG_MARK = 1, 2, 4, 8
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")

FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
_libc = ctypes.CDLL(None, use_errno=True)
_libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]


class Interrupted(Exception):
    pass


def _interrupt(signum, _frame):
    raise Interrupted(signal.Signals(signum).name)


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(argv, **kwargs)


def missing_requirement(file_systems):
    """Why this machine cannot run the campaign, or None."""
    if os.geteuid() != 0:
        return "needs root (loop devices and mounts)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices (/dev/loop-control)"
    for tool in ["qemu-storage-daemon", "losetup"] + [FILE_SYSTEMS[f]["mkfs"][0] for f in file_systems]:
        if shutil.which(tool) is None:
            return f"{tool} is missing (tools/install-deps.sh installs it)"
    with open("/proc/filesystems") as f:
        known = f.read().split()
    for fs in file_systems + ["fuse"]:
        if fs not in known and (shutil.which("modprobe") is None or run(["modprobe", fs]).returncode != 0):
            return f"the kernel has no {fs}"
    probe = tempfile.NamedTemporaryFile(prefix="mirelo-loop-probe-")
    probe.truncate(MiB)
    attached = run(["losetup", "-f", "--show", probe.name])
    probe.close()
    if attached.returncode != 0:
        return f"cannot attach a loop device: {attached.stderr.strip()}"
    run(["losetup", "-d", attached.stdout.strip()])
    return None


def sparse_copy(source, target):
    """Copies the data extents of `source` only; the holes stay holes."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        size = os.fstat(src.fileno()).st_size
        dst.truncate(size)
        offset = 0
        while offset < size:
            try:
                start = os.lseek(src.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break
            end = os.lseek(src.fileno(), start, os.SEEK_HOLE)
            copied = start
            while copied < end:
                chunk = os.pread(src.fileno(), min(end - copied, 4 * MiB), copied)
                if not chunk:
                    raise OSError(f"{source} ended early")
                os.pwrite(dst.fileno(), chunk, copied)
                copied += len(chunk)
            offset = end


class Rig:
    """Every loop device, mount, daemon and process that the campaign starts, so that all of
    them are gone at the end whatever happens."""

    def __init__(self):
        self.roots = []  # the folders whose files back the loop devices
        self.loops = []
        self.mounts = []
        self.daemons = []
        self.processes = []

    def attach(self, image, device=None):
        """Attaches `image` to a free loop device, or to `device` (waiting a while for it to
        be free; None when it stays taken)."""
        if device:
            for _ in range(100):
                if run(["losetup", device, image]).returncode == 0:
                    self.loops.append(device)
                    return device
                time.sleep(0.1)
            return None
        result = run(["losetup", "-f", "--show", image])
        if result.returncode != 0:
            raise RuntimeError(f"losetup {image}: {result.stderr.strip()}")
        device = result.stdout.strip()
        self.loops.append(device)
        return device

    def detach(self, device):
        run(["losetup", "-d", device])
        self.loops.remove(device)

    def mount(self, device, point, fs, options):
        result = run(["mount", "-t", fs, *options, device, point])
        if result.returncode != 0:
            return result.stderr.strip() or f"mount exited {result.returncode}"
        self.mounts.append(point)
        return None

    def end_processes_under(self, point):
        """Ends the processes that run a program from the mounted volume or work inside it (a
        relaunched application, a helper left by a session): they keep it busy."""
        prefix = point.rstrip("/") + "/"
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                paths = [os.readlink(f"/proc/{entry}/{link}") for link in ("exe", "cwd")]
            except OSError:
                continue
            if any(p.startswith(prefix) for p in paths):
                try:
                    os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass

    def umount(self, point):
        if not self._is_mount(point):
            # A mount that an interruption cut short, or one already gone.
            self.mounts.remove(point)
            return
        for attempt in range(50):
            if run(["umount", point]).returncode == 0:
                self.mounts.remove(point)
                return
            self.end_processes_under(point)
            time.sleep(0.1)
        result = run(["umount", "-l", point])
        self.mounts.remove(point)
        if result.returncode != 0:
            raise RuntimeError(f"cannot unmount {point}: {result.stderr.strip()}")

    def start_export(self, data, export, log=None):
        """qemu-storage-daemon serving `data` at the FUSE mount point `export` (a regular
        file); with `log`, through the blklogwrites filter, every write and flush logged there.
        The export takes an anonymous device number, as every FUSE mount does; btrfs takes one
        too, so the volume is always mounted with one export in place, and its device number
        comes out the same each time."""
        open(export, "wb").close()
        argv = ["qemu-storage-daemon", "--blockdev", f"driver=file,node-name=data,filename={data}"]
        node = "data"
        if log:
            open(log, "wb").close()
            argv += ["--blockdev", f"driver=file,node-name=log,filename={log}",
                     "--blockdev", "driver=blklogwrites,node-name=logged,file=data,log=log,log-sector-size=512"]
            node = "logged"
        argv += ["--export", f"type=fuse,id=export,node-name={node},mountpoint={export},writable=on"]
        daemon = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.daemons.append((daemon, export))
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if daemon.poll() is not None:
                raise RuntimeError(f"qemu-storage-daemon exited: {daemon.stderr.read().decode().strip()}")
            if os.stat(export).st_size == os.stat(data).st_size and self._is_mount(export):
                return daemon
            time.sleep(0.02)
        raise RuntimeError("qemu-storage-daemon did not export the image in time")

    @staticmethod
    def _is_mount(path):
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == path for line in f)

    def stop_daemon(self, daemon):
        for entry in self.daemons:
            if entry[0] is daemon:
                self.daemons.remove(entry)
                self._stop(*entry)
                return

    def _stop(self, daemon, export):
        if daemon.poll() is None:
            daemon.terminate()
            try:
                daemon.wait(timeout=20)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        if self._is_mount(export):
            run(["umount", "-l", export])

    def track(self, process):
        self.processes.append(process)
        return process

    def close(self):
        for point in reversed(list(self.mounts)):
            try:
                self.umount(point)
            except RuntimeError as error:
                print(f"cleanup: {error}", file=sys.stderr)
        # An interruption between losetup attaching and its answer leaves a device that the
        # list does not know: every loop device backed by a file of ours goes.
        listing = run(["losetup", "-l", "-n", "-O", "NAME,BACK-FILE"]).stdout
        for line in listing.splitlines():
            words = line.split(None, 1)
            if len(words) == 2 and words[1].startswith(tuple(r.rstrip("/") + "/" for r in self.roots)) \
                    and words[0] not in self.loops:
                self.loops.append(words[0])
        for device in reversed(list(self.loops)):
            self.detach(device)
        for daemon, export in reversed(list(self.daemons)):
            self._stop(daemon, export)
        self.daemons = []
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()


class WriteLog:
    """The entries of a blklogwrites log, each write cut into blocks: ("w", offset, length,
    data offset in the log) for a block of a write, ("d", offset, length, None) for a
    discard, ("f", 0, 0, None) for a flush. `writes` holds, per logged write, the indices of
    its blocks: a cut may keep a write whole, lose it, or (torn) keep some of its blocks."""

    def __init__(self, path, block):
        self.file = open(path, "rb")
        self.map = mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ)
        magic, version, count, sector = SUPER.unpack_from(self.map, 0)
        if magic != LOG_MAGIC or version != 1:
            raise RuntimeError(f"{path} is not a write log")
        self.entries = []
        self.writes = []  # per write or discard: a tuple of entry indices; None for a flush
        self.fua = 0
        position = sector
        for _ in range(count):
            start, sectors, flags, _length = ENTRY.unpack_from(self.map, position)
            offset, length = start * sector, sectors * sector
            if flags & LOG_DISCARD:
                self.writes.append((len(self.entries),))
                self.entries.append(("d", offset, length, None))
            elif sectors and not flags & LOG_MARK:
                blocks = []
                for at in range(0, length, block or length):
                    piece = min(block or length, length - at)
                    blocks.append(len(self.entries))
                    self.entries.append(("w", offset + at, piece, position + sector + at))
                self.writes.append(tuple(blocks))
            if flags & LOG_FUA:
                # The loop device offers no forced-unit-access writes (the block layer turns
                # them into a write and a flush), so none should be logged; one that is counts
                # as an ordinary write, lost or kept like the others.
                self.fua += 1
            if flags & LOG_FLUSH:
                self.writes.append(None)
            position += sector + (0 if flags & LOG_DISCARD else sectors * sector)

    def data(self, index):
        _kind, _offset, length, at = self.entries[index]
        return self.map[at:at + length]

    def spans(self):
        """Lists of writes (tuples of block indices), one per stretch between flushes; the
        last one holds what no flush followed."""
        spans, current = [], []
        for write in self.writes:
            if write is None:
                spans.append(current)
                current = []
            else:
                current.append(write)
        spans.append(current)
        return spans

    def close(self):
        self.map.close()
        self.file.close()


def overlapping(log, blocks):
    """True when two of `blocks` touch a common byte: then their order matters."""
    ranges = sorted((log.entries[i][1], log.entries[i][1] + log.entries[i][2]) for i in blocks)
    return any(a[1] > b[0] for a, b in zip(ranges, ranges[1:]))


def flat(writes):
    return tuple(block for write in writes for block in write)


def crash_states(log, rng, exhaustive, samples, torn):
    """(span, blocks applied from that span in order, what the state is) for the crash
    states of the log; every span before `span` is applied whole."""
    states = []
    for number, span in enumerate(log.spans()):
        n = len(span)
        if n <= exhaustive:
            for mask in range(1 << n):
                subset = [w for bit, w in enumerate(span) if mask >> bit & 1]
                states.append((number, flat(subset), "all" if mask == (1 << n) - 1 else f"subset {mask:0{n}b}"))
        else:
            for length in range(n + 1):
                states.append((number, flat(span[:length]), f"prefix {length}/{n}"))
            for left_out in range(n):
                states.append((number, flat(span[:left_out] + span[left_out + 1:]), f"without {left_out}/{n}"))
            for sample in range(samples):
                keep = rng.choice((0.25, 0.5, 0.75))
                subset = flat(w for w in span if rng.random() < keep)
                states.append((number, subset, f"sample {sample}"))
        # Writes that overlap may reach the disk in either order.
        blocks = flat(span)
        if 1 < len(blocks) and overlapping(log, blocks):
            for sample in range(samples):
                order = list(blocks)
                rng.shuffle(order)
                states.append((number, tuple(order[: rng.randint(1, len(order))]), f"reordered {sample}"))
        # Torn writes: some blocks of a write kept, the others lost.
        multi = [w for w in span if len(w) > 1]
        for sample in range(torn if multi else 0):
            blocks = []
            for write in span:
                if len(write) > 1 and rng.random() < 0.5:
                    blocks += sorted(rng.sample(write, rng.randint(1, len(write) - 1)))
                elif rng.random() < 0.5:
                    blocks += write
            states.append((number, tuple(blocks), f"torn {sample}"))
    return states


def state_key(blocks, spans, number, subset):
    """One key for one disk content: how many of the log's blocks the state applies from the
    first one in log order, and the rest in the order applied."""
    applied = [b for s in spans[:number] for w in s for b in w] + list(subset)
    run_length = 0
    while run_length < len(applied) and applied[run_length] == blocks[run_length]:
        run_length += 1
    return run_length, tuple(applied[run_length:])


class Recording:
    def __init__(self, fs, mode, work, base, log, machine, status, new_digest):
        self.fs, self.mode, self.work, self.base, self.log = fs, mode, work, base, log
        self.machine, self.status, self.new_digest = machine, status, new_digest
        self.spans = log.spans()
        self.blocks = [b for s in self.spans for w in s for b in w]


class PowerCut:
    def __init__(self, args, rig):
        self.args = args
        self.rig = rig
        self.rng = random.Random(args.seed)
        self.scratch = tempfile.mkdtemp(prefix="mirelo-power-cut-", dir=args.scratch)
        self.images = tempfile.mkdtemp(prefix="mirelo-power-cut-", dir=args.image_dir)
        rig.roots += [self.scratch, self.images]
        # Records name absolute paths: every image of a campaign is mounted at this one point.
        self.point = os.path.join(self.scratch, "volume")
        self.f = None
        self.checks = cc.Checks()
        self.stats = collections.defaultdict(collections.Counter)
        self.violations = collections.defaultdict(list)
        self.seconds = collections.Counter()
        self.deadline = time.monotonic() + args.budget if args.budget else None

    def start(self):
        os.makedirs(self.point)
        os.makedirs(os.path.join(self.scratch, "fixture"))
        self.f = cc.Fixture(os.path.abspath(self.args.build), os.path.join(self.scratch, "fixture"))

    def out_of_time(self):
        return self.deadline is not None and time.monotonic() > self.deadline

    def fail(self, key, where, text):
        self.violations[key].append(f"{where}: {text}")
        self.checks.fail(where, text)

    # --- recording -------------------------------------------------------------------------

    def record(self, fs, mode, inject=None):
        """Lays out the machine on a new volume, then runs `mode` on it with every write and
        flush logged. `inject`: an strace tampering expression for the operation (a flush skipped)."""
        work = os.path.join(self.scratch, f"{fs}-{mode}" + ("-skipping" if inject else ""))
        os.makedirs(work)
        disk, base = os.path.join(work, "disk.raw"), os.path.join(work, "base.raw")
        with open(disk, "wb") as f:
            f.truncate(IMAGE_BYTES)
        export = os.path.join(work, "export")
        daemon = self.rig.start_export(disk, export)
        device = self.rig.attach(export)
        result = run([*FILE_SYSTEMS[fs]["mkfs"], device])
        if result.returncode != 0:
            raise RuntimeError(f"mkfs {fs}: {result.stderr.strip()}")
        error = self.rig.mount(device, self.point, fs, FILE_SYSTEMS[fs]["mount"])
        if error:
            raise RuntimeError(f"mount {fs}: {error}")
        m = self.lay_out(fs, mode)
        self.rig.umount(self.point)
        self.rig.detach(device)
        self.rig.stop_daemon(daemon)
        sparse_copy(disk, base)

        log = os.path.join(work, "writes.log")
        daemon = self.rig.start_export(disk, export, log)
        device = self.rig.attach(export, device) or self.rig.attach(export)
        error = self.rig.mount(device, self.point, fs, FILE_SYSTEMS[fs]["mount"])
        if error:
            raise RuntimeError(f"mount {fs} through the log: {error}")
        volume = os.stat(self.point).st_dev
        started = time.monotonic()
        status = self.operate(m, mode, inject)
        self.seconds[f"{fs} {mode} operation"] = round(time.monotonic() - started, 3)
        completed = mode.startswith("run") and mode not in INSTALLS_NOTHING and status == 0 and \
            self.await_completion(m)
        self.rig.end_processes_under(self.point)
        self.rig.umount(self.point)
        self.rig.detach(device)
        self.rig.stop_daemon(daemon)
        os.unlink(disk)
        rec = Recording(fs, mode, work, base, WriteLog(log, self.args.block), m, status, m.new_digest)
        rec.completed = completed
        rec.old_digest = m.old_digest
        rec.device, rec.volume = device, volume
        return rec

    def lay_out(self, fs, mode):
        """The machine on the mounted volume, ready for `mode`: 1.0.0 installed, the request;
        a prepared candidate for --discard and the adopting session; the install request and
        the application's process for a session."""
        m = cc.Machine(self.f, root=self.point)
        m.old_digest = self.f.inventory(m.installed)
        if mode in ("discard", "run-adopt"):
            if m.run_helper("--prepare", m.prepare_dir) != 0:
                raise RuntimeError(f"{fs} {mode}: the preparation before the operation failed")
        if mode == "run-adopt":
            with open(os.path.join(m.prepare_dir, "prepared.json")) as f:
                m.new_digest = json.load(f)["inventory"]
        if mode == "roll-back":
            # A session of the broken 2.0.0 killed right after its exchange; the operation
            # puts 1.0.0 back.
            if not m.kill_after_exchange():
                raise RuntimeError(f"{fs} {mode}: the session before the operation made no exchange")
            self.rig.track(m.application)
        if mode.startswith("run"):
            m.write_install_request(prepared=mode == "run-adopt")
            m.tamper = mode == "run-tampered"
            self.rig.track(m.application)
        return m

    def operate(self, m, mode, inject=None, trace=None):
        """Runs `mode` on the machine (a session driven as the application drives it) and
        returns its exit status. `inject`: an strace tampering expression; `trace`: a file for an
        strace log of the flushes with their durations."""
        if mode.startswith("run"):
            argv, env = m.helper("--run", m.session_dir), m.session_environment()
        elif mode == "roll-back":
            argv, env = m.helper("--roll-back", m.session_dir), dict(os.environ)
        else:
            argv, env = m.helper("--" + mode, m.prepare_dir), dict(os.environ)
        if trace:
            argv = ["strace", "-f", "-b", "execve", "-qq", "-T", "-o", trace, "-e", "trace=fsync,fdatasync,syncfs",
                    *argv]
        if inject:
            argv = ["strace", "-f", "-b", "execve", "-qq", "-o", "/dev/null", "-e", f"inject={inject}", *argv]
        process = self.rig.track(subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL))
        return m.finish(process, mode.startswith("run"))

    @staticmethod
    def await_completion(m, limit=20):
        """The relaunched application confirms the session by writing "complete"."""
        end = time.monotonic() + limit
        phase = os.path.join(m.session_dir, "phase")
        while time.monotonic() < end:
            try:
                with open(phase) as f:
                    if f.read() == "complete":
                        return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    # --- checking --------------------------------------------------------------------------

    def build_image(self, rec, number, subset, spans, image):
        sparse_copy(rec.base, image)
        fd = os.open(image, os.O_WRONLY)
        try:
            for index in [b for s in spans[:number] for w in s for b in w] + list(subset):
                kind, offset, length, _ = rec.log.entries[index]
                if kind == "w":
                    os.pwrite(fd, rec.log.data(index), offset)
                elif _libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0:
                    # What a discarded range reads as is not promised; zeros are one answer.
                    os.pwrite(fd, bytes(length), offset)
        finally:
            os.close(fd)

    def check(self, rec, number, subset, description, next_op):
        key = rec.key
        where = f"{key} span {number} {description}"
        stats = self.stats[key]
        image = os.path.join(self.images, "state.raw")
        self.build_image(rec, number, subset, rec.spans, image)
        # The records hold identities that include the volume's device number: the state is
        # mounted on the loop device of the recording, with the same anonymous device number.
        # Another program that takes either meanwhile leaves the state unchecked (counted).
        device = self.rig.attach(image, rec.device)
        if device is None:
            stats["not checked: loop device taken"] += 1
            os.unlink(image)
            return False
        try:
            error = self.rig.mount(device, self.point, rec.fs, FILE_SYSTEMS[rec.fs]["mount"])
            if error:
                # Not the helper's fault, but no state may be lost: it is a violation all the same.
                self.fail(key, where, f"the file system does not mount: {error}")
                stats["unmountable"] += 1
                return True
            try:
                if os.stat(self.point).st_dev != rec.volume:
                    stats["not checked: device number taken"] += 1
                    return False
                self.check_mounted(rec, where, next_op, stats)
                return True
            finally:
                self.rig.end_processes_under(self.point)
                self.rig.umount(self.point)
        finally:
            self.rig.detach(device)
            os.unlink(image)

    def check_mounted(self, rec, where, next_op, stats):
        m = cc.Machine(self.f, root=self.point, populate=False)
        m.new_digest, m.old_digest = rec.new_digest, rec.old_digest
        before = len(self.checks.failures)
        if self.args.verbose:
            print(self.listing(), flush=True)
        session = rec.mode.startswith("run")
        # A record that names a candidate must name a whole one: checked before the next
        # operation takes it away.
        if os.path.exists(os.path.join(m.prepare_dir, "prepared.json")):
            defect = cc.prepared_candidate_defect(m)
            if defect:
                self.fail(rec.key, where, f"prepared.json names no whole candidate: {defect}")
        phase = None
        try:
            with open(os.path.join(m.session_dir, "phase")) as f:
                phase = f.read()
        except OSError:
            pass
        if rec.mode == "roll-back":
            # Whatever the cut left, the next --roll-back finishes the job or finds nothing left
            # to do, and 1.0.0 is installed then.
            self.checks.installed(m, where)
            status = m.run_helper("--roll-back", m.session_dir)
            if status not in (0, 6):
                self.fail(rec.key, where, f"the next --roll-back exited {status}")
            if self.checks.installed(m, where + " (after the next --roll-back)") != "old":
                self.fail(rec.key, where, "the next --roll-back left 2.0.0 installed")
        if next_op == "run":
            version = self.checks.installed(m, where)
            self.checks.records(m, where)
            if version == "old":
                self.run_again(m, where, stats)
            else:
                next_op = "discard"
        if next_op != "run":
            version, window, other = self.checks.after(m, rec.mode, where, next_op)
            stats["orphan in the window"] += window
            stats["orphan outside the window"] += other
            if next_op == "prepare" and os.path.exists(os.path.join(m.prepare_dir, "prepared.json")):
                defect = cc.prepared_candidate_defect(m)
                if defect:
                    self.fail(rec.key, where, f"after the next --prepare, prepared.json names no whole candidate: "
                                              f"{defect}")
        if version is not None:
            stats[f"installed {version}"] += 1
        if rec.mode in INSTALLS_NOTHING and version != "old":
            self.fail(rec.key, where, f"{rec.mode} changed the installed application ({version})")
        if phase == "complete" and version != "new":
            self.fail(rec.key, where, "the session is complete but 2.0.0 is not installed")
        stats[f"next {next_op}"] += 1
        # What Checks found counts for this file system and operation too.
        for text in self.checks.failures[before:]:
            if text not in self.violations[rec.key]:
                self.violations[rec.key].append(text)

    def listing(self):
        """The volume's folders and records, bundles not entered: what a failure is about."""
        lines = []
        for folder, dirs, files in os.walk(self.point):
            relative = os.path.relpath(folder, self.point)
            for name in sorted(files):
                size = os.lstat(os.path.join(folder, name)).st_size
                lines.append(f"  {os.path.join(relative, name)} ({size} bytes)")
            for name in sorted(dirs):
                lines.append(f"  {os.path.join(relative, name)}/")
            dirs[:] = [d for d in dirs if not d.endswith(".app") and d not in ("prepared", "lost+found")]
        return "\n".join(lines)

    def run_again(self, m, where, stats):
        """The application, started again with 1.0.0, asks for the update again in a new
        session; the session must install 2.0.0 and confirm."""
        number = 2
        while os.path.exists(os.path.join(m.jobs, f"session-{number}")):
            number += 1
        m.session_dir = os.path.join(m.jobs, f"session-{number}")
        os.makedirs(m.session_dir)
        prepared = os.path.exists(os.path.join(m.prepare_dir, "prepared.json"))
        m.write_install_request(prepared=prepared)
        self.rig.track(m.application)
        process = self.rig.track(subprocess.Popen(m.helper("--run", m.session_dir), env=m.session_environment(),
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        status = m.drive_session(process)
        m.quit_application()
        if status != 0:
            self.checks.fail(where, f"the next --run exited {status}")
            return
        if not self.await_completion(m):
            self.checks.fail(where, "the next --run did not complete")
        version = self.checks.installed(m, where + " (after next run)")
        if version != "new":
            self.checks.fail(where, f"the next --run left {version} installed")
        named = self.checks.records(m, where + " (after next run)")
        # Every session directory's records are read, and a discard flushes a folder's removal
        # before its record goes: a folder with content that no record names is a failure.
        window, other = self.checks.orphans(m, named, where)
        stats["orphan in the window"] += window
        stats["orphan outside the window"] += other

    # --- what flushes cost -------------------------------------------------------------------

    def flush_cost(self, fs, mode, repetitions):
        """`mode` on a volume on a plain loop device over a file of this machine's disk (no
        log in between): its time, and the count and time of its flushes (strace -T, from a
        separate run, so that tracing does not slow the timed one)."""
        key = f"{fs} {mode}"
        walls, calls = [], collections.defaultdict(list)
        for repetition in range(2 * repetitions):
            traced = repetition % 2 == 1
            work = os.path.join(self.scratch, f"cost-{fs}-{mode}-{repetition}")
            os.makedirs(work)
            disk = os.path.join(work, "disk.raw")
            with open(disk, "wb") as f:
                f.truncate(IMAGE_BYTES)
            device = self.rig.attach(disk)
            try:
                if run([*FILE_SYSTEMS[fs]["mkfs"], device]).returncode != 0:
                    raise RuntimeError(f"mkfs {fs} failed")
                error = self.rig.mount(device, self.point, fs, FILE_SYSTEMS[fs]["mount"])
                if error:
                    raise RuntimeError(f"mount {fs}: {error}")
                m = self.lay_out(fs, mode)
                # Start from a clean volume: what the set-up wrote is not the operation's.
                folder = os.open(self.point, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    _libc.syncfs(folder)
                finally:
                    os.close(folder)
                trace = os.path.join(work, "trace") if traced else None
                started = time.monotonic()
                status = self.operate(m, mode, trace=trace)
                elapsed = time.monotonic() - started
                if status != 0:
                    self.fail(key, f"{key} flush cost", f"the operation exited {status}")
                if traced:
                    per = collections.defaultdict(lambda: [0, 0.0])
                    with open(trace) as lines:
                        for line in lines:
                            found = re.search(r"(fsync|fdatasync|syncfs)(?:\(| resumed>).*= (-?\d+).*<([\d.]+)>$",
                                              line)
                            if found:
                                per[found.group(1)][0] += 1
                                per[found.group(1)][1] += float(found.group(3))
                    for name in ("syncfs", "fsync", "fdatasync"):
                        calls[name].append(per[name])
                else:
                    walls.append(elapsed)
                self.rig.end_processes_under(self.point)
                self.rig.umount(self.point)
            finally:
                if device in self.rig.loops:
                    self.rig.detach(device)
                shutil.rmtree(work, ignore_errors=True)
        result = {"operation ms (median)": round(1000 * sorted(walls)[len(walls) // 2], 1)}
        for name, runs in calls.items():
            counts = sorted(c for c, _ in runs)
            times = sorted(t for _, t in runs)
            if counts[-1]:
                result[f"{name} calls"] = counts[len(counts) // 2]
                result[f"{name} ms (median)"] = round(1000 * times[len(times) // 2], 1)
        self.stats[key + " flush cost"].update(result)

    # --- flushes left out ------------------------------------------------------------------

    def skipped_flushes(self, mode, without):
        """The strace tampering that turns the flushes named `without` into calls that do
        nothing and report success, found in a traced run of `mode` on the scratch folder.

        "extraction-items": the flushes of every extracted file and folder, of the staging
        folder and of its parent, which follow the extraction's first flush of the whole volume
        and come before its last one (the calls of one thread between its first two syncfs)."""
        if without != "extraction-items":
            raise SystemExit(f"unknown flush set {without!r}")
        m, argv, env = cc.Machine(self.f), None, dict(os.environ)
        try:
            if mode == "run-adopt":
                raise SystemExit("a session that adopts a candidate extracts nothing")
            if mode.startswith("run"):
                m.write_install_request(prepared=False)
                argv, env = m.helper("--run", m.session_dir), m.session_environment()
            elif mode == "prepare":
                argv = m.helper("--prepare", m.prepare_dir)
            else:
                raise SystemExit(f"--{mode} extracts nothing")
            trace = os.path.join(m.root, "flushes")
            process = subprocess.Popen(["strace", "-f", "-b", "execve", "-qq", "-o", trace, "-e",
                                        "trace=fsync,syncfs", *argv], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            m.finish(process, mode.startswith("run"))
            calls = collections.defaultdict(list)
            with open(trace) as lines:
                for line in lines:
                    words = line.split(None, 1)
                    if len(words) == 2 and words[1].startswith(("fsync(", "syncfs(")):
                        calls[words[0]].append(words[1].split("(", 1)[0])
        finally:
            m.close()
        for thread, names in calls.items():
            volume = [i for i, name in enumerate(names) if name == "syncfs"]
            if len(volume) < 2:
                continue
            first = names[: volume[0]].count("fsync") + 1
            last = names[: volume[1]].count("fsync")
            # Other threads count their calls on their own: none may reach the range.
            if any(t != thread and n.count("fsync") >= first for t, n in calls.items()):
                raise SystemExit("another thread's flushes would be skipped too")
            return f"fsync:retval=0:when={first}..{last}"
        raise SystemExit(f"no thread of --{mode} flushes the volume twice")

    # --- one file system and operation ---------------------------------------------------

    def campaign(self, fs, mode, without=None):
        """Records `mode` on `fs` (with the flushes named `without` skipped) and checks the
        states of its log."""
        key = f"{fs} {mode}" + (f" without {without}" if without else "")
        started = time.monotonic()
        inject = self.skipped_flushes(mode, without) if without else None
        rec = self.record(fs, mode, inject)
        rec.key = key
        stats = self.stats[key]
        if inject:
            stats["skipped flushes"] = inject
        try:
            if rec.status != 0:
                self.fail(key, f"{key} recording", f"the operation exited {rec.status}")
            if mode.startswith("run") and mode not in INSTALLS_NOTHING and not rec.completed:
                self.fail(key, f"{key} recording", "the relaunched application did not confirm the session")
            spans = rec.log.spans()
            stats["log entries"] = len(rec.log.entries)
            stats["flushes"] = len(spans) - 1
            stats["writes"] = sum(len(s) for s in spans)
            stats["blocks"] = len(rec.blocks)
            if rec.log.fua:
                stats["forced-unit-access writes"] = rec.log.fua
            stats["logged MiB"] = round(sum(e[2] for e in rec.log.entries if e[0] == "w") / MiB, 1)
            states = crash_states(rec.log, self.rng, self.args.exhaustive, self.args.samples, self.args.torn)
            stats["states generated"] = len(states)
            distinct = {}
            for number, subset, description in states:
                distinct.setdefault(state_key(rec.blocks, spans, number, subset), (number, subset, description))
            chosen = list(distinct.values())
            stats["distinct states"] = len(chosen)
            if self.args.states and len(chosen) > self.args.states:
                # Every state at a flush, and a seeded sample of the rest.
                at_flush = [s for s in chosen if not s[1]]
                rest = [s for s in chosen if s[1]]
                self.rng.shuffle(rest)
                chosen = at_flush[: self.args.states] + rest[: max(0, self.args.states - len(at_flush))]
            if self.args.plan:
                return
            self.rng.shuffle(chosen)
            # The checks mount each state with one export in place, as the recording did.
            placeholder = os.path.join(rec.work, "placeholder.raw")
            with open(placeholder, "wb") as f:
                f.truncate(MiB)
            daemon = self.rig.start_export(placeholder, os.path.join(rec.work, "placeholder"))
            cycle = ["discard", "discard", "prepare", "run"] if mode.startswith("run") else \
                ["discard", "discard", "discard", "prepare"]
            for index, (number, subset, description) in enumerate(chosen):
                if self.out_of_time():
                    break
                if self.check(rec, number, subset, description, cycle[index % len(cycle)]):
                    stats["states checked"] += 1
                if self.args.verbose:
                    print(f"{key} span {number} {description}: {len(self.violations[key])} violations", flush=True)
            self.rig.stop_daemon(daemon)
        finally:
            rec.log.close()
            self.rig.close()
            shutil.rmtree(rec.work, ignore_errors=True)
        self.seconds[key] = round(time.monotonic() - started)

    def close(self):
        shutil.rmtree(self.images, ignore_errors=True)
        shutil.rmtree(self.scratch, ignore_errors=True)


def summary(pc, started):
    totals = collections.Counter()
    for stats in pc.stats.values():
        for name in ("states generated", "distinct states", "states checked", "installed old", "installed new",
                     "unmountable", "orphan in the window", "orphan outside the window"):
            totals[name] += stats.get(name, 0)
    return {
        "seconds": round(time.monotonic() - started),
        "totals": dict(totals),
        "per file system and operation": {k: dict(v) for k, v in pc.stats.items()},
        "violations": {k: v for k, v in pc.violations.items() if v},
        "other": dict(pc.checks.counts),
        "seconds per part": dict(pc.seconds),
        "failures": pc.checks.failures,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--fs", default="ext4,xfs,btrfs")
    parser.add_argument("--modes", default=",".join(MODES))
    parser.add_argument("--states", type=int, default=0, help="at most this many distinct states per file system "
                        "and operation (those at a flush first), 0 for all")
    parser.add_argument("--exhaustive", type=int, default=10, help="spans of at most this many writes: every subset")
    parser.add_argument("--samples", type=int, default=200,
                        help="random subsets of each larger span, and random orders of overlapping writes")
    parser.add_argument("--torn", type=int, default=64, help="random states of each span with writes torn")
    parser.add_argument("--block", type=int, default=4096,
                        help="bytes of a write that reach the disk whole (0: each write whole)")
    parser.add_argument("--budget", type=float, default=0, help="stop checking states after this many seconds")
    parser.add_argument("--seed", type=int, default=29)
    parser.add_argument("--sample", action="store_true", help="the bounded CI sample")
    parser.add_argument("--scratch", default="/var/tmp", help="where images and logs are kept")
    parser.add_argument("--image-dir", default="/dev/shm" if os.path.isdir("/dev/shm") else "/var/tmp",
                        help="where each crash state's image is built")
    parser.add_argument("--report", help="write the summary as JSON to this file")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--flush-cost", type=int, default=0, metavar="N",
                        help="check no state: time each operation N times and its flushes N times")
    parser.add_argument("--plan", action="store_true", help="record and count the states, check none")
    parser.add_argument("--without", help="record with these flushes skipped, to see whether a state set stays "
                        "clean without them: extraction-items (modes prepare, run-archive)")
    args = parser.parse_args()
    if args.sample:
        args.states = args.states or 12
        args.samples = min(args.samples, 4)
        args.torn = min(args.torn, 2)
    file_systems = args.fs.split(",")
    reason = missing_requirement(file_systems)
    if reason:
        print(f"SKIP: {reason}", file=sys.stderr)
        return 77
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupt)
    rig = Rig()
    pc = None
    started = time.monotonic()
    try:
        pc = PowerCut(args, rig)
        pc.start()
        for fs in file_systems:
            for mode in args.modes.split(","):
                if args.flush_cost:
                    pc.flush_cost(fs, mode, args.flush_cost)
                else:
                    pc.campaign(fs, mode, args.without)
                if args.report:
                    write_report(summary(pc, started), args.report)
    except Interrupted as interruption:
        print(f"interrupted by {interruption}; cleaning up", file=sys.stderr)
        return 130
    finally:
        # No signal may cut the clean-up short.
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, signal.SIG_IGN)
        rig.close()
        if pc:
            pc.close()
    result = summary(pc, started)
    text = json.dumps(result, indent=1)
    if args.report:
        write_report(result, args.report)
    print(text)
    return 1 if pc.checks.failures else 0


def write_report(result, path):
    with open(path + ".new", "w") as out:
        json.dump(result, out, indent=1)
        out.write("\n")
    os.replace(path + ".new", path)


if __name__ == "__main__":
    sys.exit(main())
