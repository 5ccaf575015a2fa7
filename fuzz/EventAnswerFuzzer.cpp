// Login answers and launch-link records: the bytes of a server answer, parsed as the sender
// parses them, then read as an event and applied as an update of the exam's settings.
#include "server/Response.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;  // not an answer: the sender reports it as such
    }
    auto read = zelvan::Response::Event::read(answer, QStringLiteral("FB"), QStringLiteral("Student"));
    if (auto* event = std::get_if<zelvan::Response::Event>(&read)) {
        zelvan::Response response;
        response._event = *event;
        (void)response.update(answer);
        (void)response.fileName(QStringLiteral("csv"));
    }
    (void)zelvan::Response::ClosetEvent::read(answer).isExistingExam();
    return 0;
}
