#!/usr/bin/env python3
"""The flush-order model against small traces in strace's own format: the helper's write of
a record, the parking of an extracted bundle and the exchange, each in its sound order and
with one flush taken out."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import flush_order  # noqa: E402

HELPER = '100 execve("/opt/bin/mirelo-update-helper", ["mirelo-update-helper", "--prepare", "/w/p"], 0x1) = 0'
S = "/a/.mirelo-update-1"

RECORD = [
    '100 openat(4</w/p>, ".pending-1", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = 5</w/p/.pending-1>',
    '100 write(5</w/p/.pending-1>, "{}", 2) = 2',
    '100 fsync(5</w/p/.pending-1>) = 0',
    '100 renameat(4</w/p>, ".pending-1", 4</w/p>, "prepared.json") = 0',
    '100 fsync(4</w/p>) = 0',
    '100 unlink("/w/p/claim.json") = 0',
    '100 exit_group(0) = ?',
]

# unzip (pid 101, started by the helper) writes the bundle; the helper flushes and parks it.
PARK = [
    '100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD, child_tidptr=0x1) = 101',
    f'101 fchdir(5<{S}>) = 0',
    '101 execve("/usr/bin/unzip", ["unzip", "-qq", "x.zip"], 0x1) = 0',
    '101 mkdir("./M.app", 0777) = 0',
    f'101 openat(AT_FDCWD<{S}>, "./M.app/bin", O_RDWR|O_CREAT|O_TRUNC, 0666) = 4<{S}/M.app/bin>',
    f'101 write(4<{S}/M.app/bin>, "x", 1) = 1',
    '101 chmod("./M.app/bin", 0755) = 0',
    '101 exit_group(0) = ?',
    f'100 fsync(6<{S}/M.app/bin>) = 0',
    f'100 fsync(6<{S}/M.app>) = 0',
    f'100 fsync(6<{S}>) = 0',
    f'100 renameat2(AT_FDCWD</>, "{S}/M.app", AT_FDCWD</>, "{S}/prepared", RENAME_NOREPLACE) = 0',
    f'100 fsync(4<{S}>) = 0',
    '100 exit_group(0) = ?',
]

EXCHANGE = [
    f'100 renameat2(AT_FDCWD</>, "{S}/M.app", AT_FDCWD</>, "/a/M.app", RENAME_EXCHANGE) = 0',
    f'100 fsync(8<{S}>) = 0',
    '100 fsync(8</a>) = 0',
    f'100 unlinkat(12<{S}/M.app>, "bin", 0) = 0',
    '100 exit_group(0) = ?',
]


# A session claims the prepared candidate (its record moves into the session's folder), then
# unparks it.
ADOPT = [
    '100 rename("/w/p/prepared.json", "/w/s/adopted.json") = 0',
    '100 fsync(9</w/s>) = 0',
    '100 fsync(9</w/p>) = 0',
    f'100 renameat2(AT_FDCWD</>, "{S}/prepared", AT_FDCWD</>, "{S}/M.app", RENAME_NOREPLACE) = 0',
    f'100 fsync(4<{S}>) = 0',
    '100 exit_group(0) = ?',
]


def without(lines, text):
    """The trace with the first line that contains `text` taken out."""
    index = next(i for i, line in enumerate(lines) if text in line)
    return lines[:index] + lines[index + 1:]


class FlushOrderTest(unittest.TestCase):
    def violations(self, lines):
        return flush_order.check([HELPER] + lines, "/").violations

    def test_sound_orders_pass(self):
        for name, lines in (("record", RECORD), ("park", PARK), ("exchange", EXCHANGE), ("adopt", ADOPT)):
            with self.subTest(name):
                self.assertEqual(self.violations(lines), [])

    def test_each_missing_flush_is_reported(self):
        cases = [
            ("record content", without(RECORD, "fsync(5"), "prepared.json takes its name before its content"),
            ("record folder before a removal", without(RECORD, "fsync(4</w/p>)"), "removal of /w/p/claim.json"),
            ("file inside the parked bundle", without(PARK, "M.app/bin>) = 0"), "bundle rename of"),
            ("folder inside the parked bundle", without(PARK, "M.app>) = 0"), "bundle rename of"),
            ("parking's folder before the exit", without(PARK, "fsync(4<"), "the helper exits before"),
            ("exchange before a removal", without(EXCHANGE, "fsync(8</a>)"), "removal of"),
            ("claimed record's old folder before the unpark", without(ADOPT, "fsync(9</w/p>)"),
             "before the rename to /w/s/adopted.json"),
            ("claimed record's new folder before the unpark", without(ADOPT, "fsync(9</w/s>)"),
             "before the rename to /w/s/adopted.json"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                found = self.violations(lines)
                self.assertTrue(found and all(expected in v for v in found), found)

    def test_a_failed_flush_flushes_nothing(self):
        lines = [line.replace("fsync(5</w/p/.pending-1>) = 0", "fsync(5</w/p/.pending-1>) = -1 EIO (INJECTED)")
                 for line in RECORD]
        self.assertTrue(any("takes its name" in v for v in self.violations(lines)))

    def test_syncfs_flushes_everything(self):
        lines = [line for line in PARK if not line.startswith("100 fsync")]
        lines.insert(lines.index(next(line for line in lines if "renameat2" in line)),
                     f'100 syncfs(6<{S}/M.app/bin>) = 0')
        lines.insert(-1, '100 sync() = 0')
        self.assertEqual(self.violations(lines), [])

    def test_unfinished_and_resumed_calls_join(self):
        lines = [
            '100 openat(4</w/p>, ".pending-1", O_WRONLY|O_CREAT, 0600 <unfinished ...>',
            '101 exit_group(0) = ?',
            '100 <... openat resumed>) = 5</w/p/.pending-1>',
            '100 renameat(4</w/p>, ".pending-1", 4</w/p>, <unfinished ...>',
            '100 <... renameat resumed>"ready") = 0',
        ]
        self.assertTrue(any("ready takes its name" in v for v in self.violations(lines)))

    def test_other_programs_are_not_judged(self):
        # The desktop application renames its phase file without any flush: its business.
        lines = [
            '100 clone(child_stack=NULL, flags=SIGCHLD, child_tidptr=0x1) = 102',
            '102 execve("/usr/bin/mv", ["mv", "/w/s/.phase", "/w/s/phase"], 0x1) = 0',
            '102 openat(AT_FDCWD</>, "/w/s/.phase", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 3</w/s/.phase>',
            '102 rename("/w/s/.phase", "/w/s/phase") = 0',
            '102 unlink("/w/s/old") = 0',
        ]
        self.assertEqual(self.violations(lines), [])


# strace -f -k of two threads: thread 100's openat is cut by thread 101's calls and resumed;
# thread 101 is killed inside its second write.
ENTRIES = [
    '100 openat(AT_FDCWD, "/w/p/request.json", O_RDONLY|O_CLOEXEC <unfinished ...>',
    '101 write(5, "x", 1) = 1',
    ' > /usr/lib/x86_64-linux-gnu/libc.so.6(__write+0x14) [0x11a2b4]',
    ' > /opt/bin/mirelo-update-core.so(_ZN6mirelo5flushEv+0x2c) [0x4f10]',
    '101 write(5, "y", 1 <unfinished ...>',
    '100 <... openat resumed>) = 3',
    ' > /usr/lib/x86_64-linux-gnu/libc.so.6(open64+0x5e) [0x113e3e]',
    ' > /opt/bin/mirelo-update-core.so(_ZN6mirelo4readEv+0x10) [0x5a00]',
    '101 +++ killed by SIGKILL +++',
    '100 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED} ---',
    '100 openat(AT_FDCWD, "/w/p/claim.json", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)',
    '100 write(2, "z", 1) = 1',
    '100 exit_group(0) = ?',
    '100 +++ exited with 0 +++',
]


class EntriesTest(unittest.TestCase):
    def test_every_entered_call_counts_once_per_thread(self):
        found = [(e.pid, e.name, e.k) for e in flush_order.entries(ENTRIES)]
        self.assertEqual(found, [(100, "openat", 1), (101, "write", 1), (101, "write", 2), (100, "openat", 2),
                                 (100, "write", 1), (100, "exit_group", 1)])

    def test_frames_belong_to_the_call_that_finished_before_them(self):
        frames = {(e.pid, e.name, e.k): e.frames for e in flush_order.entries(ENTRIES)}
        self.assertEqual(frames[101, "write", 1], ["libc.so.6@0x11a2b4", "mirelo-update-core.so@0x4f10"])
        # Printed after the resumed line, so they are the resumed openat's, not the write's.
        self.assertEqual(frames[100, "openat", 1], ["libc.so.6@0x113e3e", "mirelo-update-core.so@0x5a00"])
        self.assertEqual(frames[101, "write", 2], [])
        self.assertEqual(frames[100, "openat", 2], [])

    def test_lines_of_a_file_keep_their_numbers(self):
        lines = [line + "\n" for line in ENTRIES]
        self.assertEqual([e.line for e in flush_order.entries(lines)], [1, 2, 5, 11, 12, 13])


if __name__ == "__main__":
    unittest.main()
