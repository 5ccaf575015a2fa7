#pragma once
// "--version" and "--help": answered on standard output before any window system is needed, so
// that an installed copy can be checked from a terminal or a script.

#include <optional>

namespace zelvan {

// The exit status when the arguments ask for the version or the help text (which is then
// printed); nothing otherwise.
std::optional<int> answerInformationRequest(int argc, char** argv);

}  // namespace zelvan
