#pragma once

// `--roll-back`: puts back the previous version that an earlier session's exchange left in
// its staging folder, when nobody was there to do it (the session was killed after its
// exchange, say) and the new version never confirmed its start.
// `--go-back`: puts back, on the user's request, the previous version that a session kept
// after its new version confirmed its start (the request's "keep-previous").

#include <cstdint>

#include "update-helper/control/helper_context.h"

namespace mirelo {

// The body of `--roll-back` once the session directory's lock is held. Requires the session
// directory's "native-install.json" (the installed application) and "previous.json" (the
// staging folder that holds the previous version), a phase other than "complete", and no
// process running a program of the installed bundle. The previous version must then hold in
// full (install::stagePrevious) and goes back in one exchange with every check of a
// commit; the version it replaces is removed with its records, and the event log gets
// "update-rolled-back" (stage "roll-back"). Returns 0 then. Any failure changes nothing,
// writes "failure.json" with the stage "roll-back" and the event "update-rollback-failed",
// and returns 1.
int32_t runRollBack(const HelperContext& context);

// The body of `--go-back` once the session directory's lock is held. Requires the session
// directory's "native-install.json", a phase of "complete", "kept.json" (what the session
// installed) and "previous.json" (the folder of the kept version); without "kept.json" or
// that phase there is nothing to go back to. The installed application must still be the
// bundle that the session installed, by identity and version ("Installed version changed"
// otherwise: nothing else may have been installed since), and no program of it may run. The
// kept version must then hold in full, as --roll-back proves it, and goes back in one
// exchange with every check of a commit; the version it replaces is removed with its records
// and the event log gets "update-went-back" (stage "go-back", the version taken out).
// Returns 0 then. Any failure changes nothing, writes "failure.json" with the stage
// "go-back" and the event "update-go-back-failed", and returns 1.
int32_t runGoBack(const HelperContext& context);

}  // namespace mirelo
