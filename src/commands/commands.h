// The commands that take command arguments. Each returns its status: 0 for success, a
// negative number naming the check that failed.
#pragma once

#include "console/console.h"

namespace byterange {

int copyCommand(ArgumentList arguments);
int patchCommand(ArgumentList arguments);
int fillCommand(ArgumentList arguments);

} // namespace byterange
