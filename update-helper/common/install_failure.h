#pragma once

// InstallFailure lives in the base library, beside the errors of the system, so that every
// layer (the code-signing layer and the tools among them) rejects with the same type.
#include "platform/install_failure.h"
