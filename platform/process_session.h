#pragma once

// The processes of one session (setsid), as /proc lists them. A program started as the
// leader of a new session has the session id of its own pid; the programs it starts stay in
// that session unless they make one of their own.

#include <sys/types.h>

namespace mirelo {

// Whether any process of the session `sid` still runs: one whose session id in
// /proc/<pid>/stat is `sid` and that is not a zombie. A process that cannot be read (it has
// just ended) does not count. Throws the errno of opening /proc when it cannot be listed, so
// that an unreadable /proc never reads as "every process has ended".
bool sessionHasLiveProcess(pid_t sid);

}  // namespace mirelo
