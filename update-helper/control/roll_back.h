#pragma once

// `--roll-back`: puts back the previous version that an earlier session's exchange left in
// its staging folder, when nobody was there to do it (the session was killed after its
// exchange, say) and the new version never confirmed its start.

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

}  // namespace mirelo
