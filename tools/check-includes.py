#!/usr/bin/env python3
"""Fails when an include of the tree goes against the order of its layers.

The folders of update-helper/ form one stack; a file may include headers of its own folder
and of folders below it, never of one above:

    control -> eventlog -> store -> install -> staging -> common

platform/ sits below all of them and includes nothing of update-helper/ or meeting-helper/;
meeting-helper/ (with its sound-server layer platform/audio/) and update-helper/ include
nothing of each other. client/ talks to the update helper only through files, exit codes
and signals: of the tree it includes only its own headers (its public ones as "mirelo/…"),
the contract (contract/, which both sides include and which includes nothing of the tree but
the base library) and the base library of platform/, which needs the C library and libuuid
alone. update-format/ (the formats an update travels in: the path rules of a bundle and the
delta's manifest, frames and patches) is shared by the helper, which reads them, and the
producer tools/delta/, which writes them: it includes only itself, contract/ and platform/,
and tools/delta/ includes those and nothing of update-helper/, whose engine applies a delta.
Tests follow the same rules as the code beside them. Usage: check-includes.py [SOURCE-DIR]
"""

import pathlib
import re
import sys

# Highest layer first.
ORDER = ["control", "eventlog", "store", "install", "staging", "common"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = (".h", ".cc")


def layer(path):
    """The (deliverable, folder) a path of the tree belongs to, or None outside the checked ones."""
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 2 and parts[0] == "update-helper" and parts[1] in ORDER:
        return ("update-helper", parts[1])
    # The sound-server layer in platform/audio/ is built into the meeting helper alone.
    if len(parts) >= 2 and parts[0] == "platform" and parts[1] == "audio":
        return ("meeting-helper", None)
    if parts and parts[0] in ("platform", "meeting-helper"):
        return (parts[0], None)
    return None


# The base library of platform/ (platform/CMakeLists.txt: mirelo_base), which needs the C
# library and libuuid alone, and the header-only types.
BASE_LIBRARY = (
    "platform/unique_fd.h", "platform/errno_error.h", "platform/install_failure.h", "platform/command_line.h",
    "platform/fs.h", "platform/file_lock.h", "platform/this_process.h",
    "platform/own_executable.h", "platform/path_text.h", "platform/priority.h", "platform/process_exit_watch.h",
    "platform/resolve_path.h", "platform/spawn.h", "platform/tree.h", "platform/uuid.h",
    "platform/waited_process.h")
TEST_HELPERS = ("testing/test_support.h", "testing/test_machine.h", "testing/unprivileged_user.h")
CLIENT_MAY_INCLUDE = BASE_LIBRARY + TEST_HELPERS


def violation(source, header):
    """Why `source` must not include `header`, or None when it may."""
    # The contract between the application and the helper: both sides include it, and it
    # includes nothing of the tree but itself and the base library (its tests also the
    # shared test helpers).
    if source.startswith("contract/"):
        if header.startswith("contract/") or header in BASE_LIBRARY:
            return None
        if source.endswith("_test.cc") and header in TEST_HELPERS:
            return None
        return "contract/ includes nothing of the tree but the base library"
    # The formats of an update, and the producer of deltas: neither reaches into a helper.
    if source.startswith(("update-format/", "tools/delta/")):
        allowed = ("update-format/", "contract/", "platform/")
        if source.startswith("tools/delta/"):
            allowed += ("tools/delta/",)
        if header.startswith(allowed) and not header.startswith("platform/audio/"):
            return None
        if source.endswith("_test.cc") and (header in TEST_HELPERS or header.startswith("tools/delta/")):
            return None
        if source.startswith("update-format/"):
            return "update-format/ includes nothing of the tree but itself, contract/ and platform/"
        return "tools/delta/ uses the update formats (update-format/), never the helper's engine"
    if source.startswith("client/"):
        if header.startswith(("client/", "mirelo/", "contract/")) or header in CLIENT_MAY_INCLUDE:
            return None
        return "client/ shares no code with the helpers"
    if header.startswith("update-format/") and source.startswith(("platform/", "meeting-helper/")):
        return "only the update helper and the delta producer use the update formats"
    own, wanted = layer(source), layer(header)
    if own is None or wanted is None or own == wanted:
        return None
    if own[0] == "platform":
        return "platform/ includes nothing above it"
    if own[0] != wanted[0] and wanted[0] != "platform":
        return f"{own[0]}/ and {wanted[0]}/ share no code"
    if own[0] == "update-helper" and wanted[0] == "update-helper":
        if ORDER.index(wanted[1]) < ORDER.index(own[1]):
            return f"{own[1]}/ is below {wanted[1]}/ ({' -> '.join(ORDER)})"
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = []
    for top in ("update-helper", "platform", "meeting-helper", "client", "contract", "update-format", "tools/delta"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            source = path.relative_to(root).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            for header in INCLUDE.findall(text):
                reason = violation(source, header)
                if reason:
                    problems.append(f"{source}: includes {header}: {reason}")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("includes follow the layer order: " + " -> ".join(ORDER) + " -> platform")
    return 0


if __name__ == "__main__":
    sys.exit(main())
