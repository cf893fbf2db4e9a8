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


if __name__ == "__main__":
    unittest.main()
