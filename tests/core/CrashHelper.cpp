// Child process for the crash-capture tests: installs the handlers, then crashes as asked.
#include "core/Logger.h"

#include <csignal>
#include <cstring>
#include <stdexcept>

struct NoReason {};

int main(int argc, char** argv) {
    zelvan::installCrashHandlers();
    zelvan::Logger::shared().log("helper started");
    const char* mode = argc > 1 ? argv[1] : "signal";
    if (std::strcmp(mode, "signal") == 0) std::raise(SIGSEGV);
    if (std::strcmp(mode, "exception") == 0) throw std::runtime_error("disk on fire");
    throw NoReason{};
}
