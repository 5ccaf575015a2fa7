// The end of the exam's recordings: the companion piece, then the screen recorder's stop with its
// last piece, then the completion. Real MIT-SHM pictures of the test display, real ffmpeg, the
// local exam server; time on the virtual clock.
#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "messaging/CompanionLink.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Exam.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/ScreenService.h"
#include "platform/ScreenGrabber.h"
#include "server/Network.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const QString kEvent = "5D2E7B0C41F3A98E6C07B2D";  // a seeded event of the local server

// Index of the upload of a named piece among the single uploads, or -1.
int uploadIndex(ExamServerFixture& server, const std::string& name, nlohmann::json* entry = nullptr) {
    const auto all = server.uploads("external_notifications/upload_single_cheat/");
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].dump().find(name) != std::string::npos) {
            if (entry) *entry = all[i];
            return int(i);
        }
    return -1;
}

}  // namespace

TEST(FinishRecordingsTest, CompanionPieceThenTheScreenRecordersLastPieceThenCompletion) {
    const QString display = qEnvironmentVariable("ZELVAN_TEST_DISPLAY");
    if (display.isEmpty()) GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    test::fresh<Network>();
    test::fresh<Network::Que>();
    useEvent("Ending Exam", kEvent, 0).recordingType = Response::ClosetEvent::RecordingType::full;
    test::fresh<Exam>();
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    ScreenService::shared().setGrabber(std::make_shared<platform::X11ScreenGrabber>(display));
    Monitor::Screen& screen = test::fresh<Monitor::Screen>();
    Monitor::Mobile& companion = test::fresh<Monitor::Mobile>(&sharedCompanionChannel());

    // Twenty seconds of recording: five pictures in the running piece; two phone pictures.
    screen.startForEvent();
    clock.advance(20s);
    const QString recordings = GlobalConstants::recordingsFolder("Ending Exam");
    ASSERT_TRUE(QFileInfo::exists(recordings + "/screen0/img29.jpg"));
    writePicture(recordings + "/mobile0/img25.jpg", Qt::blue, QSize(320, 240));
    writePicture(recordings + "/mobile0/img26.jpg", Qt::blue, QSize(320, 240));

    bool finished = false;
    companion.finishRecordings([&] {
        finished = true;
        // The recorder has stopped by now: its timer is gone and its last piece is composed.
        EXPECT_FALSE(screen.timer);
        EXPECT_FALSE(QFileInfo::exists(recordings + "/screen0"));
    });
    EXPECT_FALSE(finished);
    ASSERT_TRUE(waitFor([&] { return finished; }, 120000, &clock));
    EXPECT_FALSE(QFileInfo::exists(recordings + "/mobile0"));

    // Both pieces reach the server, the companion's first.
    nlohmann::json last;
    ASSERT_TRUE(waitFor(
        [&] {
            return uploadIndex(server, "Record_mobile_0.mp4") >= 0 &&
                   uploadIndex(server, "Record_screen_0000.mp4", &last) >= 0;
        },
        60000, &clock));
    EXPECT_LT(uploadIndex(server, "Record_mobile_0.mp4"), uploadIndex(server, "Record_screen_0000.mp4"));
    QTemporaryDir dir;
    const QString video = dir.filePath("last.mp4");
    writeFile(video, server.storedFile(last["files"][0]));
    EXPECT_EQ(countFrames(video), 5);

    // Nothing is left running on the clock: no more pictures after the end.
    clock.advance(8s);
    EXPECT_FALSE(QFileInfo::exists(recordings + "/screen0/img30.jpg"));
    EXPECT_EQ(clock.pendingTimers(), 0u);

    test::fresh<Monitor::Screen>();
    test::fresh<Monitor::Mobile>(&sharedCompanionChannel());
    ScreenService::shared().setGrabber(nullptr);
    test::fresh<Exam>();
    Scheduler::setShared(nullptr);
}
