// The fill command: it echoes its arguments and succeeds, touching no file.
#include "commands/command_echo.h"
#include "commands/commands.h"

namespace byterange {

int fillCommand(ArgumentList arguments) {
    writeEchoLines("Run: fill arg=", arguments);
    return 0;
}

} // namespace byterange
