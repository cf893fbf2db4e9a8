#pragma once

// The processes of one session (setsid), and the descendants of one process, as /proc lists
// them. A program started as the leader of a new session has the session id of its own pid;
// the programs it starts stay in that session unless they make one of their own. A process
// that makes itself a child subreaper keeps every process started below it as a descendant,
// also one that starts a session of its own and loses its parent (a daemon does both).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// Whether any process of the session `sid` still runs: one whose session id in
// /proc/<pid>/stat is `sid` and that is not a zombie. A process that cannot be read (it has
// just ended) does not count. Throws the errno of opening /proc when it cannot be listed, so
// that an unreadable /proc never reads as "every process has ended".
bool sessionHasLiveProcess(pid_t sid);

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): a process started below it
// whose parent ends becomes this process's child instead of init's, so that it stays among
// its descendants until it ends. Orphans that end become zombies of this process; nothing
// here reaps them. Throws the errno of prctl.
void becomeChildSubreaper();

// Whether any process that descends from `ancestor` (its child, its child's child...) still
// runs: one that is not a zombie and whose pid is not in `excluded`. The parent links are read
// from /proc/<pid>/stat; a process whose parent has gone while the list was read is read
// again, so that one reparented meanwhile is found under its new parent. A zombie passes its
// descendants on like any other process. "Nothing runs" is the answer only of two readings in
// a row that find the same descendants; /proc changing under every reading counts as running.
// Throws the errno of opening /proc, like sessionHasLiveProcess().
bool hasLiveDescendant(pid_t ancestor, const std::vector<pid_t>& excluded);

// Whether a live process runs a program from below `folder` (an absolute path, links
// resolved): one whose /proc/<pid>/exe names a file inside it. Only processes whose exe this
// process may read are seen (for a user: their own). Throws the errno of opening /proc, like
// sessionHasLiveProcess().
bool anyProcessRunsFrom(const std::string& folder);

// How a child of this process that has ended ended, read without reaping it (its pid stays
// taken): "exit status 3", or "signal 11 (Segmentation fault)". Nothing while it runs, or
// when `pid` is no unreaped child of this process (an orphan becomes one of a subreaper).
std::optional<std::string> endedChildStatus(pid_t pid);

}  // namespace mirelo
