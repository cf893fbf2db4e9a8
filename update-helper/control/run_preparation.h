#pragma once

#include <cstdint>

#include "update-helper/control/helper_context.h"

namespace mirelo {

// The body of --prepare (discardOnly false) and --discard (discardOnly true) on the
// context's work directory, whose lock is held; returns the exit code of the process.
int32_t runPreparation(HelperContext& context, bool discardOnly);

}  // namespace mirelo
