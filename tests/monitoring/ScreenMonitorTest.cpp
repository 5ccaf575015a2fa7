// The screen recorder, the screen stream and the monitor mosaic: real MIT-SHM pictures of the
// test display, real ffmpeg pieces and the local exam server; time on the virtual clock.
#include "monitoring/ScreenMonitor.h"
#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "exam/ExamScreen.h"
#include "monitoring/Exam.h"
#include "monitoring/ScreenService.h"
#include "platform/Camera.h"
#include "server/Network.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const QString kEvent = "5D2E7B0C41F3A98E6C07B2D"; // a seeded event of the local server
const std::string kSingle = "external_notifications/upload_single_cheat/";
const std::string kScreen = "external_notifications/upload_screen/";
const std::string kMonitor = "external_notifications/upload_for_monitor/";

QString testDisplay() {
    return qEnvironmentVariable("ZELVAN_TEST_DISPLAY");
}

// The upload of a named piece on the single list, or null.
nlohmann::json pieceUpload(ExamServerFixture& server, const std::string& name) {
    for (const auto& u : server.uploads(kSingle))
        if (u.dump().find(name) != std::string::npos)
            return u;
    return nullptr;
}

QImage solid(const QSize& size, const QColor& colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

bool near(QRgb a, QColor b) {
    return std::abs(qRed(a) - b.red()) < 40 && std::abs(qGreen(a) - b.green()) < 40 &&
           std::abs(qBlue(a) - b.blue()) < 40;
}

class ScreenMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        server.useAsService();
        test::fresh<Network>();
        test::fresh<Network::Que>();
        useEvent("Screen Exam", kEvent, 0).studentName = "Grace Student";
        test::fresh<Exam>();
        Scheduler::setShared(&clock);
    }
    void TearDown() override {
        test::fresh<Monitor::Screen>();
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
        ScreenService::shared().setGrabber(nullptr);
    }
    void useDisplay() {
        if (testDisplay().isEmpty())
            GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
        ScreenService::shared().setGrabber(std::make_shared<platform::X11ScreenGrabber>(testDisplay()));
    }

    // One tick of the monitor mosaic over a red screen; its upload has arrived.
    void streamOneMosaicOfARedScreen() {
        ScreenService::shared().setGrabber(
            std::make_shared<platform::FileScreenGrabber>(solid({1280, 800}, Qt::red)));
        auto& stream = Monitor::MonitorStream::shared();
        stream.start();
        clock.advance(1s);
        ASSERT_TRUE(waitFor([&] { return server.uploads(kMonitor).size() == 1; }, 30000, &clock));
        stream.stop();
    }

    ExamServerFixture server;
    VirtualScheduler clock;
    Monitor::Screen& screen = test::fresh<Monitor::Screen>();
};

} // namespace

TEST_F(ScreenMonitorTest, FullRecordingMakesThreeMinutePiecesOfEvenPictures) {
    useDisplay();
    if (IsSkipped())
        return;
    screen.cameraFrame = [] { return solid({640, 480}, Qt::green); };
    Response::shared().event().recordingType = Response::ClosetEvent::RecordingType::full;
    screen.startForEvent();
    const QString recordings = GlobalConstants::recordingsFolder("Screen Exam");
    clock.advance(176s);
    EXPECT_TRUE(QFileInfo::exists(recordings + "/screen0/img68.jpg"));
    const QImage first(recordings + "/screen0/img25.jpg");
    EXPECT_EQ(first.size(), QSize(900, 562));
    EXPECT_TRUE(near(first.pixel(895, 555), Qt::green)); // the camera corner

    clock.advance(4s); // 180 s: the piece goes out
    nlohmann::json upload;
    ASSERT_TRUE(waitFor([&] { return !(upload = pieceUpload(server, "Record_screen_0000.mp4")).is_null(); },
                        60000, &clock));
    QTemporaryDir dir;
    const QString video = dir.filePath("piece.mp4");
    writeFile(video, server.storedFile(upload["files"][0]));
    EXPECT_EQ(countFrames(video), 44);
    EXPECT_EQ(probe(video, "v:0", "height").toInt() % 2, 0);

    clock.advance(4s);
    EXPECT_EQ(screen.currentSession, 1);
    EXPECT_TRUE(QFileInfo::exists(recordings + "/screen1/img25.jpg"));

    bool stopped = false;
    screen.stopRecording([&] { stopped = true; });
    ASSERT_TRUE(waitFor([&] { return stopped && !pieceUpload(server, "Record_screen_0001.mp4").is_null(); },
                        60000, &clock));
    EXPECT_FALSE(screen.timer);
}

TEST_F(ScreenMonitorTest, LastFiveMinutesStartAtThreeHundredSecondsLeft) {
    Response::shared().event().recordingType = Response::ClosetEvent::RecordingType::last5Minutes;
    screen.startForEvent();
    EXPECT_FALSE(screen.timer);
    ASSERT_EQ(Exam::shared().takeStartAnswer({{"status", "success"}, {"remaining_time", 7}}), std::nullopt);
    clock.runPending();
    for (int i = 0; i < 1; ++i)
        clock.advance(60s);
    EXPECT_FALSE(screen.timer) << "6 minutes left";
    clock.advance(60s);
    EXPECT_EQ(Exam::shared().time, 300);
    EXPECT_TRUE(screen.timer);
    Exam::shared().stopTimer();

    // An exam that starts with four minutes left: its monitors start the recording at once.
    test::fresh<Exam>();
    Monitor::Screen& recorder = test::fresh<Monitor::Screen>();
    ASSERT_EQ(Exam::shared().takeStartAnswer({{"status", "success"}, {"remaining_time", 4}}), std::nullopt);
    recorder.startForEvent();
    EXPECT_TRUE(recorder.timer) << "four minutes left at the start";
    Exam::shared().stopTimer();
}

TEST_F(ScreenMonitorTest, OneErrorAlertWhileTheScreenCannotBeCaptured) {
    // The recorder reports through the exam screen, which shows the alert.
    struct NoReports : ExamStartReports {
        void sendIdentityReport() override {}
        std::optional<QByteArray> systemInfo() override { return std::nullopt; }
    } reports;
    ExamScreenController& examScreen = test::fresh<ExamScreenController>(reports);
    screen.setHost(examScreen);
    ScreenService::shared().setGrabber(std::make_shared<platform::UnavailableScreenGrabber>("no display"));
    screen.startRecording();
    clock.advance(12s);
    ASSERT_NE(examScreen.screenCaptureAlert(), nullptr);
    EXPECT_EQ(examScreen.screenCaptureAlert()->informativeText(), "Unable to catpure screen Image");
    int alerts = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox*>(w) && w->isVisible())
            ++alerts;
    EXPECT_EQ(alerts, 1);
    // Once the student closed it, the next failing tick alerts again.
    examScreen.screenCaptureAlert()->close();
    waitFor([&] { return examScreen.screenCaptureAlert() == nullptr; }, 5000);
    clock.advance(4s);
    EXPECT_NE(examScreen.screenCaptureAlert(), nullptr);
    screen.clearHost();
    test::dropFresh<ExamScreenController>();
}

// The instructor's stream shows the screen as it is: no date and no camera corner over it.
TEST_F(ScreenMonitorTest, StreamPictureIsTheScreenAlone) {
    ScreenService::shared().setGrabber(std::make_shared<platform::FileScreenGrabber>(solid({1280, 800}, Qt::red)));
    screen.startStreaming();
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return server.uploads(kScreen).size() == 1; }, 30000, &clock));
    screen.stopStreaming();
    const QImage sent = QImage::fromData(server.storedFile(server.uploads(kScreen)[0]["files"][0]), "JPG");
    ASSERT_EQ(sent.size(), QSize(900, 562));
    // Where the recording pictures carry the camera and the date, the stream is as red as the rest.
    for (int y = 380; y < sent.height(); y += 3)
        for (int x = 600; x < sent.width(); x += 3)
            ASSERT_TRUE(near(sent.pixel(x, y), Qt::red)) << x << "," << y;
}

TEST_F(ScreenMonitorTest, StreamPicturesReachTheServerAndAreDeleted) {
    useDisplay();
    if (IsSkipped())
        return;
    screen.startStreaming();
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return server.uploads(kScreen).size() == 1; }, 30000, &clock));
    const QString folder = GlobalConstants::eventFolder("Screen Exam") + "/streamings/screen0";
    EXPECT_TRUE(waitFor([&] { return QDir(folder).entryList(QDir::Files).isEmpty(); }, 10000, &clock));
    screen.stopStreaming();
    EXPECT_FALSE(screen.streamingTimer);
}

TEST_F(ScreenMonitorTest, MosaicRegionsAndUpload) {
    const QImage mosaic =
        Monitor::MonitorStream::mosaic(solid({1280, 800}, Qt::red), solid({640, 480}, Qt::green),
                                       solid({480, 640}, Qt::blue), "Grace Student");
    ASSERT_EQ(mosaic.size(), QSize(300, 260));
    struct Probe {
        QPoint at;
        QColor colour;
    };
    for (const Probe& p : {Probe{{5, 5}, Qt::red}, Probe{{195, 195}, Qt::red}, Probe{{205, 5}, Qt::green},
                           Probe{{295, 95}, Qt::green}, Probe{{205, 105}, Qt::blue},
                           Probe{{295, 195}, Qt::blue}, Probe{{295, 255}, Qt::black}})
        EXPECT_EQ(mosaic.pixelColor(p.at), p.colour) << p.at.x() << "," << p.at.y();
    // The name is written in white in the bottom band.
    bool white = false;
    for (int y = 205; y < 235 && !white; ++y)
        for (int x = 10; x < 150 && !white; ++x)
            white = qGray(mosaic.pixel(x, y)) > 200;
    EXPECT_TRUE(white);

    // Without camera and phone the screen and the name still go out; the log says why the
    // camera's area is empty, once for the whole stretch without a frame.
    const qint64 logStart = QFile(Logger::shared().path()).size();
    ASSERT_NO_FATAL_FAILURE(streamOneMosaicOfARedScreen());
    ASSERT_NO_FATAL_FAILURE(streamOneMosaicOfARedScreen());
    EXPECT_FALSE(QFileInfo::exists(GlobalConstants::monitorFolder("Screen Exam") + "/img1.jpg"));
    QFile logFile(Logger::shared().path());
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    logFile.seek(logStart);
    const QString log = QString::fromUtf8(logFile.readAll());
    EXPECT_EQ(log.count("Unable to capture: Current Buffer is nil"), 1) << log.toStdString();
}

TEST_F(ScreenMonitorTest, MosaicCornerComesFromTheSharedCameraCapture) {
    // The camera runs for another reader (the camera monitor); the mosaic reads the same capture.
    auto camera = platform::sharedCamera();
    camera->replaceSource(std::make_unique<platform::FileCamera>(testMedia("camera/student.mp4")));
    auto session = platform::cameraSession();
    ASSERT_FALSE(session->start().has_value());
    clock.advance(1s);
    ASSERT_TRUE(camera->latest().has_value());

    ASSERT_NO_FATAL_FAILURE(streamOneMosaicOfARedScreen());
    session->stop();
    camera->replaceSource(platform::cameraSourceFor(qEnvironmentVariable("ZELVAN_CAMERA")));

    const QImage sent = QImage::fromData(server.storedFile(server.uploads(kMonitor)[0]["files"][0]), "JPG");
    ASSERT_EQ(sent.size(), QSize(300, 260));
    // The camera region holds the camera's picture, not the black of an empty corner.
    const QImage corner = sent.copy(200, 0, 100, 100);
    double brightness = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) brightness += qGray(corner.pixel(x, y));
    EXPECT_GT(brightness / 10000.0, 30.0);
}
