// The echo lines and the argument count check shared by the commands.
#include "commands/command_echo.h"

namespace byterange {

void writeEchoLines(std::string_view runText, ArgumentList arguments) {
    writeLine({runText, static_cast<std::uint32_t>(arguments.size())});
    writeLine({arguments});
}

bool hasArgumentCount(ArgumentList arguments, std::size_t expected) {
    if (arguments.size() == expected) {
        return true;
    }
    writeLine({"Error: illigal parameter", arguments});
    return false;
}

} // namespace byterange
