// The camera monitor in virtual time against the real face models, real ffmpeg and the local
// exam server, with the test videos as the camera (the machine has no camera).

#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "MonitorsTestSupport.h"
#include "face/FaceModels.h"
#include "monitoring/Camera.h"
#include "monitoring/Cryptography.h"
#include "monitoring/Exam.h"
#include "platform/Camera.h"
#include "server/Network.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

const std::string kFaces = "external_notifications/faces/";
const std::string kSingle = "external_notifications/upload_single_cheat/";
const std::string kCam = "external_notifications/upload_cam/";

// A camera that opens but never delivers a frame (a broken webcam).
class SilentCamera final : public platform::CameraSource {
public:
    std::optional<QString> start(Sink) override { return std::nullopt; }
    void stop() override {}
    QString describe() const override { return "silent camera"; }
};

double meanBrightness(const QImage& picture) {
    const QImage small = picture.scaled(32, 32).convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            sum += qGray(small.pixel(x, y));
    return sum / (small.width() * small.height());
}

class CameraMonitorTest : public MonitorFixture {
protected:
    void play(const QString& video) {
        useCamera(std::make_unique<platform::FileCamera>(cameraVideo(video), true));
    }
    // Advances one checking tick; returns the tick's number (1 = the first second).
    int tick() {
        clock.advance(Millis(1000));
        return ++ticks;
    }
    int ticks = 0;
};

} // namespace

TEST_F(CameraMonitorTest, BadSightsOpenOneVisualAttemptThatTheStudentEnds) {
    struct Row {
        const char* video;
        bool removePerson;
        std::vector<std::pair<int, int>> warnings; // (tick, warning kind) up to the opening tick
        int openTick;
        const char* desc; // also the face upload's "stat"
    };
    const std::vector<Row> rows = {
        {"empty-room.mp4", false, {{6, 3}}, 10, "No person and no face detected"},
        {"empty-room.mp4", true, {{6, 0}, {10, 3}}, 10, "No person and no face detected"},
        {"two-people.mp4", false, {{6, 3}}, 10, "Multiple faces detected"},
        // A stranger is matched every second tick; the tenth mismatch opens the attempt, the
        // sixth counts as the sixth warning tick of the several-faces kind.
        {"other-person.mp4", false, {{12, 3}}, 19, "Face not Matched"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.video + std::string(row.removePerson ? " with removal" : ""));
        resetMonitors();
        Response::shared().event().removePerson = row.removePerson;
        ticks = 0;
        host.warnings.clear();
        const int firstSeq = nextSeq();
        play(row.video);
        auto& camera = Monitor::Camera::shared();
        camera.run();
        EXPECT_TRUE(camera.isOn);
        EXPECT_TRUE(camera.canOn);

        int opened = 0;
        while (!opened && ticks < 30)
            if (tick(), camera.isCheatRecordStarted)
                opened = ticks;
        EXPECT_EQ(opened, row.openTick);
        EXPECT_EQ(camera.currentCheatingAttempt, 1);
        EXPECT_EQ(host.warningsUpTo(opened), row.warnings);
        // The scrambled copy of the first picture goes out while the attempt runs.
        ASSERT_TRUE(waitFor([&] { return uploadsSince(kFaces, firstSeq).size() >= 1; }, 30000, &clock));
        tick();
        ASSERT_TRUE(camera.faceCheatingDesc);
        EXPECT_EQ(*camera.faceCheatingDesc, QString(row.desc));

        // The student comes back: three matched outcomes end the attempt.
        play("student.mp4");
        int ended = 0;
        while (!ended && ticks < opened + 20)
            if (tick(), !camera.isCheatRecordStarted)
                ended = ticks;
        ASSERT_GT(ended, 0) << "the student's return ends the attempt";
        EXPECT_TRUE(camera.facesMatched.isEmpty());
        EXPECT_EQ(Monitor::Camera::shared().noFaceCount, 0);
        EXPECT_EQ(Monitor::Camera::shared().multipleFacesCount, 0);
        ASSERT_EQ(Exam::shared().report.excel.size(), 1);
        const auto& excel = Exam::shared().report.excel.first();
        EXPECT_EQ(excel.type, Exam::Report::CheatingType::visual);
        EXPECT_EQ(excel.attempt, 1);
        EXPECT_EQ(excel.desc, QString(row.desc));
        EXPECT_TRUE(host.ended.empty()) << "no removal within the first 20 ticks of a piece";

        // Evidence: one scrambled face picture, one composed piece.
        ASSERT_TRUE(waitFor(
            [&] {
                return uploadsSince(kFaces, firstSeq).size() >= 1 &&
                       uploadsSince(kSingle, firstSeq).size() >= 1;
            },
            60000, &clock));
        const auto face = uploadsSince(kFaces, firstSeq);
        ASSERT_EQ(face.size(), 1u);
        EXPECT_EQ(face[0]["fields"]["stat"], row.desc);
        const QByteArray jpeg = Cryptography::scramble(server.storedFile(face[0]["files"][0]));
        EXPECT_TRUE(jpeg.startsWith("\xFF\xD8\xFF")) << "the copy unscrambles to a JPEG";
        EXPECT_FALSE(QImage::fromData(jpeg, "JPG").isNull());

        const auto piece = uploadsSince(kSingle, firstSeq);
        ASSERT_EQ(piece.size(), 1u);
        EXPECT_EQ(piece[0]["files"][0]["file_name"], "Face_cheat_4711_0001.mp4");
        QTemporaryDir dir;
        const QString video = dir.filePath("piece.mp4");
        writeFile(video, server.storedFile(piece[0]["files"][0]));
        EXPECT_EQ(probe(video, "v:0", "width"), "900");
        EXPECT_EQ(probe(video, "v:0", "height"), "674") << "675 rounded down to even";
        const QImage title = videoFrame(video, 0);
        const QImage first = videoFrame(video, 5);
        ASSERT_FALSE(title.isNull());
        ASSERT_FALSE(first.isNull());
        EXPECT_LT(meanBrightness(title), 30) << "five title frames come first";
        EXPECT_GT(meanBrightness(first), meanBrightness(title) + 30);
        camera.stop();
    }
}

TEST_F(CameraMonitorTest, RemovalAfterTwentyTicksAway) {
    Response::shared().event().removePerson = true;
    play("empty-room.mp4");
    auto& camera = Monitor::Camera::shared();
    camera.run();
    while (host.ended.empty() && ticks < 40)
        tick();
    ASSERT_EQ(host.ended.size(), 1u);
    EXPECT_EQ(ticks, 20);
    EXPECT_EQ(host.ended[0], std::nullopt) << "removal without message";
    EXPECT_EQ(host.warningsUpTo(20), (std::vector<std::pair<int, int>>{{6, 0}, {10, 3}}));
    tick();
    EXPECT_EQ(host.ended.size(), 1u);
}

TEST_F(CameraMonitorTest, TheStudentOpensNothing) {
    play("student.mp4");
    auto& camera = Monitor::Camera::shared();
    camera.run();
    for (int i = 0; i < 40; ++i)
        tick();
    EXPECT_FALSE(camera.isCheatRecordStarted);
    EXPECT_EQ(camera.currentCheatingAttempt, 0);
    EXPECT_TRUE(host.warnings.empty());
    EXPECT_TRUE(camera.facesMatched.isEmpty());
    EXPECT_LT(camera.facesMatchedCounter, 2);
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());
}

TEST_F(CameraMonitorTest, WaivedCameraRunsAndStreamsButNeverChecks) {
    Monitor::Camera::shared().cameraWaived = true;
    play("empty-room.mp4");
    auto& camera = Monitor::Camera::shared();
    camera.turnOn(nullptr);
    EXPECT_TRUE(camera.isOn);
    Monitor::Camera::shared().streamSwitch = true;
    const int firstSeq = nextSeq();
    camera.startStreaming();
    for (std::size_t i = 1; i <= 15; ++i) {
        tick();
        // One picture a second (named by the second of the wall clock: wait for each).
        ASSERT_TRUE(waitFor([&] { return uploadsSince(kCam, firstSeq).size() >= i; }, 20000, &clock));
    }
    EXPECT_FALSE(camera.cheatingTimer);
    EXPECT_FALSE(camera.isCheatRecordStarted);
    EXPECT_TRUE(host.warnings.empty());
    const QImage picture =
        QImage::fromData(server.storedFile(uploadsSince(kCam, firstSeq)[0]["files"][0]), "JPG");
    EXPECT_EQ(picture.width(), 200);
    EXPECT_EQ(picture.height(), 150);
}

TEST_F(CameraMonitorTest, NoFrameStreamsOneBlackPicture) {
    useCamera(std::make_unique<SilentCamera>());
    auto& camera = Monitor::Camera::shared();
    camera.run();
    Monitor::Camera::shared().streamSwitch = true;
    const int firstSeq = nextSeq();
    camera.startStreaming();
    for (int i = 0; i < 8; ++i)
        tick();
    EXPECT_FALSE(camera.isCheatRecordStarted) << "no frame, no check";
    ASSERT_TRUE(waitFor([&] { return uploadsSince(kCam, firstSeq).size() >= 1; }, 30000, &clock));
    waitFor([] { return false; }, 1500, &clock);
    const auto sent = uploadsSince(kCam, firstSeq);
    ASSERT_EQ(sent.size(), 1u);
    const QImage black = QImage::fromData(server.storedFile(sent[0]["files"][0]), "JPG");
    EXPECT_EQ(black.size(), QSize(200, 100));
    EXPECT_LT(meanBrightness(black), 5);
    EXPECT_TRUE(camera.isBlackImageSent);

    // Switching the stream off stops its timer at the next tick.
    Monitor::Camera::shared().streamSwitch = false;
    tick();
    EXPECT_FALSE(camera.streamingTimer);
}

// The attempt open when the exam ends (or a new launch comes) gets its row with its description:
// at the very tick it opened (no picture of a running piece named it yet), later, and when the
// capture had already stopped under the monitor. A new launch leaves no episode state behind.
TEST_F(CameraMonitorTest, TheEndClosesTheOpenAttemptWithItsDescription) {
    enum class End { stop, stopAfterTheCaptureStopped, newLaunch };
    struct Case {
        const char* video;
        int ticks;
        End end;
        const char* desc;
    };
    const Case cases[] = {
        {"two-people.mp4", 10, End::stop, "Multiple faces detected"},
        {"empty-room.mp4", 12, End::stop, "No person and no face detected"},
        {"two-people.mp4", 12, End::stopAfterTheCaptureStopped, "Multiple faces detected"},
        {"other-person.mp4", 19, End::newLaunch, "Face not Matched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.video + std::to_string(c.ticks));
        resetMonitors();
        Exam::shared().report.excel.clear();
        play(c.video);
        auto& camera = Monitor::Camera::shared();
        camera.run();
        for (int i = 0; i < c.ticks; ++i)
            tick();
        ASSERT_TRUE(camera.isCheatRecordStarted);
        if (c.end == End::newLaunch) {
            camera.resetForNewLaunch();
        } else {
            if (c.end == End::stopAfterTheCaptureStopped)
                camera.captureSession->stop();
            camera.stop();
            EXPECT_FALSE(camera.isOn);
        }
        EXPECT_FALSE(camera.cheatingTimer);
        EXPECT_FALSE(camera.isCheatRecordStarted);
        ASSERT_EQ(Exam::shared().report.excel.size(), 1);
        EXPECT_EQ(Exam::shared().report.excel[0].desc, QString(c.desc));
        EXPECT_FALSE(camera.faceCheatingDesc);
        EXPECT_FALSE(camera.faceRecordStartedAt);
        EXPECT_EQ(camera.faceMatchingIntervalSeconds, 0);
        EXPECT_EQ(camera.faceCheatingIntervalSeconds, 0);
        EXPECT_TRUE(camera.facesMatched.isEmpty());
        EXPECT_EQ(camera.facesMatchedCounter, 0);
        EXPECT_EQ(Monitor::Camera::shared().noFaceCount, 0);
        EXPECT_EQ(Monitor::Camera::shared().multipleFacesCount, 0);
        if (c.end == End::newLaunch) {
            EXPECT_FALSE(camera.canOn);
        } else {
            EXPECT_FALSE(platform::sharedCamera()->isStreaming());
        }
        // Nothing runs on after the end: no late match outcome, no second row.
        for (int i = 0; i < 5; ++i)
            tick();
        EXPECT_EQ(Exam::shared().report.excel.size(), 1);
        EXPECT_FALSE(camera.isCheatRecordStarted);
        camera.stop();
    }
}

TEST_F(CameraMonitorTest, NoChecksBeforeTheExamRuns) {
    // The pre-exam face capture turns the camera on; nobody in view opens nothing then.
    Exam::shared().isRunning = false;
    play("empty-room.mp4");
    auto& camera = Monitor::Camera::shared();
    camera.turnOn(nullptr);
    for (int i = 0; i < 15; ++i)
        tick();
    EXPECT_FALSE(camera.cheatingTimer);
    EXPECT_EQ(camera.currentCheatingAttempt, 0);
    Exam::shared().isRunning = true;
    camera.run();
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_EQ(camera.currentCheatingAttempt, 1);
}
