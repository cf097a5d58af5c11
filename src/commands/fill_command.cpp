// The fill command: it echoes its arguments and succeeds, touching no file.
#include "commands/commands.h"

namespace byterange {

int fillCommand(ArgumentList arguments) {
    writeLine({"Run: fill arg=", static_cast<std::uint32_t>(arguments.size())});
    writeLine({arguments});
    return 0;
}

} // namespace byterange
