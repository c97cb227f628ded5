#include "lanbeam/console.h"

#include <cstdlib>

#include "lanbeam/platform/platform.h"

namespace lanbeam {

void printOut(std::string_view text) { platform::writeStdout(text); }

void printErr(std::string_view text) { platform::writeStderr(text); }

void logMessage(std::string_view message) {
    if (!message.empty() && message.back() == '\n') {
        platform::writeStderr(message);
        return;
    }
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    platform::writeStderr(line);
}

void logFatal(std::string_view message) {
    logMessage(message);
    exitProcess(1);
}

void exitProcess(int status) {
    // Nothing is buffered in the process (every write goes straight out), so
    // a quick exit loses nothing and skips destructors of running tasks.
    std::_Exit(status);
}

}  // namespace lanbeam
