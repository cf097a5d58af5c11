// Dispatch of the command word: an exact, byte-for-byte match against the command table.
#include "app/app.h"
#include "commands/commands.h"
#include "console/utf8.h"

namespace byterange {

// Follows the branches of `main`, so a command word added there must be added here too:
// `runProgram` skips the debugger question and always catches when this returns false.
bool canFail(ArgumentList arguments) {
    const std::string_view name = arguments.empty() ? std::string_view() : arguments[0];
    if (arguments.size() < 2 || arguments[1] == "help") {
        // The usage screen prints the program name, so only a malformed name can make it fail.
        return !isWellFormedUtf8(name);
    }
    const std::string_view word = arguments[1];
    if (word == "copy" || word == "fill" || word == "patch") {
        return true;
    }
    // Both lines for an unknown word are built from outside text: the first shows the word, the
    // second the name.
    return !isWellFormedUtf8(name) || !isWellFormedUtf8(word);
}

int main(ArgumentList arguments) {
    if (arguments.size() < 2) {
        printUsage(arguments.empty() ? std::string_view() : arguments[0]);
        return 0;
    }
    const std::string_view word = arguments[1];
    // The size test above guarantees two entries, so this is at worst an empty list.
    const ArgumentList commandArguments = arguments.subspan(2);
    if (word == "copy") {
        return copyCommand(commandArguments);
    }
    if (word == "fill") {
        return fillCommand(commandArguments);
    }
    if (word == "help") {
        printUsage(arguments[0]);
        return 0;
    }
    if (word == "patch") {
        return patchCommand(commandArguments);
    }
    writeLine({"Error: unknown command:", word});
    writeLine({"please run '", arguments[0], " help' for check"});
    return -1;
}

} // namespace byterange
