// The server's other answers, parsed as the sender parses them: the exam start answer (read
// once for an event that expects an exam address and once for one that does not) and the
// answer to an evidence upload.
#include "monitoring/Exam.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

using namespace zelvan;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QCoreApplication(*argc, *argv);
    Response::shared()._event = Response::Event();
    // A running exam: reading the answer must not start one (no countdown, no request).
    Exam::shared().isRunning = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(data, data + size);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    Exam& exam = Exam::shared();
    for (bool withURL : {false, true}) {
        Response::shared().event().withURL = withURL;
        (void)exam.takeStartAnswer(answer);
    }
    (void)Network::isSuccessStatus(answer);
    return 0;
}
