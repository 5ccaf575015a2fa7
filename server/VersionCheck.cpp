/*
 * Asks the server for its newest release and turns the answer into a NewVersion only when that
 * release is newer than this build.
 */
#include "server/VersionCheck.h"

#include "core/GlobalConstants.h"
#include "server/Network.h"
#include "server/Response.h"

#include <limits>

namespace zelvan {

std::optional<NewVersion> parseVersionAnswer(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("version");
    if (it == answer.end() || !(it->is_number() || it->is_string())) return std::nullopt;
    auto version = JSONRead::integerValue(*it);
    auto link = JSONRead::rawText(answer, "link");
    if (!version || !link) return std::nullopt;
    // A version equal to releaseNumber, or one above the int range, gives nullopt; one above
    // releaseNumber that fits an int is kept.
    if (*version <= GlobalConstants::releaseNumber || *version > std::numeric_limits<int>::max()) return std::nullopt;
    return NewVersion{static_cast<int>(*version), *link};
}

void checkForNewVersion(std::function<void(std::optional<NewVersion>)> completion) {
    Network::sendUntilSuccess(Network::request(Router::App::macVersion2),
                              [completion](const nlohmann::json& answer) { completion(parseVersionAnswer(answer)); });
}

}  // namespace zelvan
