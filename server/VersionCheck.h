#pragma once
// The splash screen's question: is there a newer release than this one?

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan {

// A newer version announced by the server: its number and download link.
struct NewVersion {
    int version = 0;
    QString link;
};

// Reads the version answer: "version" (a number, or a text holding a decimal integer) above
// this build's release number, and a text "link". Anything else: no newer version.
std::optional<NewVersion> parseVersionAnswer(const nlohmann::json& answer);

// Sends the version route until an answer arrives and hands the result to completion on the
// main thread.
void checkForNewVersion(std::function<void(std::optional<NewVersion>)> completion);

}  // namespace zelvan
