// The version route's answer, parsed as the sender parses it.
#include "server/VersionCheck.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    if (auto version = zelvan::parseVersionAnswer(answer)) (void)version->link.size();
    return 0;
}
