// Figures of the real program on the road into an exam, not a test (the road tests check what
// happens; this measures how long it takes). Needs what the road tests need: the test X display
// (ZELVAN_TEST_DISPLAY), at-spi2-core, python3-pyatspi, xdotool, a broker and the local server.
//
//   build/tests/app_road_bench start   program start with an LMS link -> exam start screen, and
//                                      Continue -> check window
//   build/tests/app_road_bench voice   monitoring started -> the microphone's evidence with the
//                                      sample's voice at the server (a typed trial code through
//                                      the checks into the exam)
#include "RoadDriver.h"
#include "messaging/BrokerFixture.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstring>
#include <iostream>

using namespace zelvan;
using namespace zelvan::test;

namespace {

int fail(const char* step, Road* road = nullptr) {
    std::cerr << "road_bench: " << step << " failed\n";
    if (road) std::cerr << road->log().right(3000).toStdString() << std::endl;
    return 1;
}

int start() {
    ExamServerFixture server;
    if (!server.running()) return fail("the local exam server");
    server.admin("next-answer", {{"route", "mod_api/black_list_mac/"},
                                 {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    Road road(server, {lmsLink(server, "LMS-QUIZ-0001", -60, 60, "K%2B%26%23ey-S3cr")});
    if (!road.ready()) return fail("the driver");
    if (!road.wait("Good Luck in your Exam!")) return fail("the exam start screen", &road);
    const qint64 toExamStart = road.clock.elapsed();
    if (!road.wait("Please close all running programs except Zelvan") || !road.press("Continue"))
        return fail("Continue", &road);
    QElapsedTimer fromContinue;
    fromContinue.start();
    if (!road.waitForLog("Check window shown")) return fail("the check window", &road);
    std::printf("program start with an LMS link -> exam start screen: %lld ms\n", (long long)toExamStart);
    std::printf("Continue -> check window: %lld ms\n", (long long)fromContinue.elapsed());
    return 0;
}

int voice() {
    BrokerFixture broker;
    if (!broker.start()) return fail("the broker");
    broker.applySettings();
    ExamServerFixture server;
    if (!server.running()) return fail("the local exam server");
    Road road(server, {});
    if (!road.ready()) return fail("the program", &road);
    if (const std::string entered = enterTrialExam(road, server); !entered.empty())
        return fail(entered.c_str(), &road);
    QElapsedTimer listening;
    listening.start();
    // The sample's voice lifts a piece far above the room (see the road tests).
    if (!waitFor([&] { return loudestSoundPiece(server, "Audio_cheat_5D2E7B0C41F3A98E6C07B2D_") > 0.015; }, 300000))
        return fail("the voice evidence", &road);
    std::printf("monitoring started -> audio evidence with the voice at the server: %lld ms\n",
                (long long)listening.elapsed());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* what = argc > 1 ? argv[1] : "";
    if (const QString missing = missingRoadTools(); !missing.isEmpty()) {
        std::cerr << "road_bench: needs " << missing.toStdString() << std::endl;
        return 1;
    }
    if (std::strcmp(what, "start") == 0) return start();
    if (std::strcmp(what, "voice") == 0) return voice();
    std::cerr << "usage: app_road_bench start|voice\n";
    return 2;
}
