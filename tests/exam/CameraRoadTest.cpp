// The camera on the real road of an exam: the face capture of the pre-exam checks takes its picture
// with the camera monitor's own capture and closes the camera, and then the exam screen starts the
// camera monitor. Real exam screen, local exam server, mosquitto, face models and ffmpeg; the
// camera is a video file played on the virtual clock. The monitor must look at what the camera
// sees now: never at the face check's last frame, never at the last frame of a camera that stopped
// delivering (whose capture opens it again when it is back).
#include "ExamFixture.h"
#include "RefusingProxy.h"
#include "app/LaunchLinks.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "checks/CheckServices.h"
#include "checks/ScanImageVC.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "exam/ExamScreen.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Camera.h"
#include "monitoring/PermissionHandler.h"
#include "exam/Warnings.h"
#include "platform/Camera.h"
#include "platform/DeviceAccess.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <set>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const std::string kCameraStream = "external_notifications/upload_cam/";
const std::string kFaces = "external_notifications/faces/";

struct CaptureDelegate : ScanImageDelegate {
    void didScan(const QImage& scanned, const QImage&) override { picture = scanned; }
    void cameraUnavailable() override { unavailable = true; }
    std::optional<QImage> picture;
    bool unavailable = false;
};

class CameraRoadTest : public ExamFixture {
protected:
    // The student of the camera videos is the person of the reference photo.
    Response::Event examEvent() const override {
        Response::Event e = sampleEvent("Biology 101: Camera");
        e.canRecordFace = true;
        return e;
    }
    void beforeExamScreen() override {
        DeviceScaner::shared().reset();
        platform::DeviceAccess::Probe probe;
        probe.cameras = [] { return QStringList{"/dev/video0"}; };
        probe.cameraAccess = [](const QString&) { return platform::DeviceAccess::Access::granted; };
        probe.audioSources = [] { return std::nullopt; };
        probe.microphoneAccess = [](const QString&) { return platform::DeviceAccess::Access::denied; };
        PermissionHandler::setProbe(probe);
    }
    void afterExamScreen() override {
        proxy.reset();
        PermissionHandler::setProbe(std::nullopt);
        DeviceScaner::shared().reset();
        QDir(GlobalConstants::eventFolder("Biology 101: Camera")).removeRecursively();
    }

    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1000ms);
            waitFor([] { return false; }, 20, &clock);
        }
    }

    // The videos of the camera folder one after another, each cut to its seconds.
    QString script(const std::vector<std::pair<QString, int>>& parts) {
        QString list;
        for (const auto& [video, seconds] : parts)
            list += "file '" + testMedia("camera/" + video) + "'\noutpoint " + QString::number(seconds) + "\n";
        writeFile(media.filePath("list.txt"), list.toUtf8());
        const QString out = media.filePath("camera.mp4");
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                media.filePath("list.txt"), "-c:v", "libx264", "-crf", "23", "-r", "10", out});
        EXPECT_TRUE(ffmpeg.waitForFinished(120000));
        EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
        return out;
    }

    // The exam starts: dashboard, the server's start, the monitors.
    void startExam() {
        ExamScreenController::shared().showDashboard();
        ASSERT_GE(settle([] { return Exam::shared().isRunning; }, 20), 0);
        ASSERT_TRUE(waitFor([] { return MQTT::shared().isConnected(); }, 30000, &clock));
    }

    // The stream pictures that arrived: how many, and how many different ones.
    std::pair<size_t, size_t> streamPictures() const {
        std::set<std::string> hashes;
        size_t count = 0;
        for (const auto& u : server.uploads(kCameraStream)) {
            ++count;
            hashes.insert(u["files"][0]["sha256"].get<std::string>());
        }
        return {count, hashes.size()};
    }

    QTemporaryDir media;
    std::unique_ptr<RefusingProxy> proxy;
};

// The face check takes its picture (the student) and closes the camera; in the exam the student
// leaves and two people sit in front of the camera: the monitor sees them and opens a Visual
// attempt, and the instructor's stream shows what the camera sees. The attempt's face picture is
// refused by a proxy for a while: kept, sent again, and it arrives once the proxy lets it through.
TEST_F(CameraRoadTest, FaceCheckThenTheExamMonitorSeesThePeopleChange) {
    platform::sharedCamera()->replaceSource(std::make_unique<platform::FileCamera>(
        script({{"student.mp4", 12}, {"two-people.mp4", 20}, {"two-people.mp4", 20}, {"two-people.mp4", 20}})));
    proxy = std::make_unique<RefusingProxy>(server.port(), std::vector<std::string>{kFaces});
    ASSERT_GT(proxy->port(), 0);
    ::setenv("ZELVAN_SERVICE_URL", proxy->baseURL().c_str(), 1);
    proxy->refusing = true;

    // The face check, with the camera monitor's capture.
    SystemCheckServices checks;
    CaptureDelegate delegate;
    ScanImageVC* scan = ScanImageVC::open(checks, &delegate, nullptr);
    ASSERT_TRUE(scan);
    for (int i = 0; i < 100 && scan->infoText() != "Place your face inside the green box"; ++i) {
        clock.advance(100ms);
        waitFor([] { return false; }, 10, &clock);
    }
    ASSERT_EQ(scan->infoText(), "Place your face inside the green box");
    ASSERT_EQ(Monitor::Camera::shared().captureSession, scan->cameraView->captureSession)
        << "the face capture uses the camera monitor's capture";
    clock.advance(500ms);
    scan->buttonLeft->click();
    ASSERT_TRUE(waitFor([&] { return scan->stage() == ScanImageVC::Stage::oneFace; }, 20000, &clock));
    scan->buttonRight->click();
    ASSERT_TRUE(waitFor([&] { return delegate.picture.has_value(); }, 5000, &clock));
    EXPECT_FALSE(platform::sharedCamera()->isStreaming()) << "the face capture closed the camera";

    // The exam: the instructor watches the stream.
    startExam();
    if (HasFatalFailure()) return;
    Monitor::Camera& camera = Monitor::Camera::shared();
    camera.streamSwitch = true;
    camera.startStreaming();
    EXPECT_TRUE(waitFor([] { return platform::sharedCamera()->isStreaming(); }, 5000, &clock))
        << "the camera monitor opened the camera again";
    const int opened = settle([&] { return camera.isCheatRecordStarted; }, 60);
    ASSERT_GE(opened, 0) << "two people in front of the camera opened no Visual attempt";
    advance(3);
    EXPECT_EQ(camera.faceCheatingDesc.value_or(""), "Multiple faces detected");
    const auto [pictures, distinct] = streamPictures();
    // (Named by the wall clock's second, pictures taken in one real second share a name.)
    EXPECT_GE(distinct, 5u) << "the stream shows what the camera sees now, not one frozen picture";

    // The attempt's face picture: refused, kept, sent again until it is taken.
    ASSERT_GE(settle([&] { return proxy->refused >= 2; }, 30), 0) << "the face picture was refused and sent again";
    EXPECT_TRUE(server.uploads(kFaces).empty());
    EXPECT_GE(Network::Que::shared().unanswered(Network::Que::List::que), 1u) << "the end would wait for it";
    proxy->refusing = false;
    ASSERT_GE(settle([&] { return server.uploads(kFaces).size() == 1; }, 10), 0);
    EXPECT_TRUE(waitFor([] { return Network::Que::shared().unanswered(Network::Que::List::que) == 0; }, 5000, &clock));
    const QString log = logSinceStart();
    EXPECT_EQ(log.count(QRegularExpression("face picture \\S+ refused: HTTP status 413 without an answer")), 1)
        << log.toStdString();
    std::printf("CAMERA ROAD FIGURES: Visual attempt opened %d virtual s into the exam; %zu stream pictures, %zu "
                "distinct; face picture refused %d times, then 1 arrived\n",
                opened, pictures, distinct, proxy->refused.load());
    std::fflush(stdout);
}

// A camera that goes away in the middle of the exam (its file removed, as an unplugged camera's
// node goes): after a few seconds its last frame is no frame, each check says "Can't capture photo
// image!", the stream sends its one black picture, the log names the loss once; when the camera is
// back the capture opens it again and the checks see it.
TEST_F(CameraRoadTest, CameraGoneGivesTheNoFramePathAndComesBack) {
    const QString file = media.filePath("camera.mp4");
    ASSERT_TRUE(QFile::copy(testMedia("camera/student.mp4"), file));
    platform::sharedCamera()->replaceSource(std::make_unique<platform::FileCamera>(file, true));
    startExam();
    if (HasFatalFailure()) return;
    Monitor::Camera& camera = Monitor::Camera::shared();
    camera.streamSwitch = true;
    camera.startStreaming();
    advance(8);
    ASSERT_TRUE(platform::freshCameraFrame()) << "the camera delivers";
    EXPECT_TRUE(PermissionHandler::cameraAuthorised());

    ASSERT_TRUE(QFile::remove(file));
    testing::internal::CaptureStdout();
    advance(12);
    std::string out = testing::internal::GetCapturedStdout();
    size_t noFrame = 0;
    for (size_t at = out.find("Can't capture photo image!"); at != std::string::npos;
         at = out.find("Can't capture photo image!", at + 1))
        ++noFrame;
    EXPECT_GE(noFrame, 8u) << "every check after the last frame grew old: " << out;
    EXPECT_LE(noFrame, 12u);
    EXPECT_TRUE(platform::sharedCamera()->hasFailed());
    EXPECT_TRUE(platform::sharedCamera()->latest()) << "the last frame is still there, but no frame of now";
    EXPECT_FALSE(platform::freshCameraFrame());
    const auto frame = camera.latestFrame(200);
    ASSERT_TRUE(std::holds_alternative<AppError>(frame));
    EXPECT_EQ(std::get<AppError>(frame).message, "Current Buffer is nil");
    EXPECT_TRUE(camera.isBlackImageSent) << "the stream's black picture instead of a frozen one";
    EXPECT_FALSE(PermissionHandler::cameraAuthorised()) << "the device scanner finds the camera gone";
    const size_t before = streamPictures().first;

    // Back: the capture opens it again.
    ASSERT_TRUE(QFile::copy(testMedia("camera/student.mp4"), file));
    advance(3);
    EXPECT_TRUE(platform::freshCameraFrame()) << "the capture opened the camera again";
    EXPECT_FALSE(platform::sharedCamera()->hasFailed());
    testing::internal::CaptureStdout();
    advance(6);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Can't capture photo image!"), std::string::npos) << out;
    EXPECT_TRUE(PermissionHandler::cameraAuthorised());
    // (Stream pictures are named by the wall clock's second, so in virtual time several share a
    // name: their number, not their variety, shows that the stream runs again.)
    const auto [after, distinctAfter] = streamPictures();
    EXPECT_GT(after, before) << "the stream shows the camera again";
    const QString log = logSinceStart();
    EXPECT_EQ(log.count("Camera stopped delivering frames: " + file), 1) << log.toStdString();
    EXPECT_EQ(log.count("Camera delivers frames again: " + file), 1) << log.toStdString();
    EXPECT_FALSE(camera.isCheatRecordStarted) << "no attempt from the missing camera itself";
    std::printf("CAMERA GONE FIGURES: %zu checks without a frame in the 12 s without the camera; stream pictures "
                "%zu when it came back, %zu (%zu distinct) 9 s later\n",
                noFrame, before, after, distinctAfter);
    std::fflush(stdout);
}

// Two students one after the other in one process. The first exam's photo is another person's, so
// the student in front of the camera opens a Visual attempt; it is still open at the end, and so is
// a dark period of the companion phone: both rows reach the report with their descriptions. Then a
// new launch: nothing of the first exam stays (photo, face count, the monitors' episode state), the
// second event's own photo is fetched and the camera is matched against it.
TEST_F(CameraRoadTest, ASecondLaunchMatchesItsOwnPhotoAndTheFirstEndKeepsItsOpenEpisodes) {
    auto photo = [&](const QString& name, const QString& picture) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImage(testMedia("faces/" + picture)).save(&buffer, "PNG");
        const nlohmann::json stored =
            server.post("/admin/photos/" + name.toStdString(), png.toStdString(), "image/png").json();
        return QUrl(QString::fromStdString(stored.value("url", "")));
    };
    const QUrl otherPerson = photo("first-student.png", "grace_hopper.jpg");
    const QUrl student = photo("second-student.png", "astronaut.png");
    ASSERT_TRUE(otherPerson.isValid() && student.isValid());
    test::fresh<Response>();
    Response::Event first;
    first.eventName = "Biology 101: Camera";
    first.eventCode = "LMS-QUIZ-0001";
    first.studentCode = 4711;
    first.studentName = "Ada Student";
    first.withURL = true;
    first.proctorMethod = 1;
    first.canRecordFace = true;
    first.mobile = true;
    first.studentImage = otherPerson;
    Response::shared()._event = first;
    platform::sharedCamera()->replaceSource(
        std::make_unique<platform::FileCamera>(testMedia("camera/student.mp4"), true));

    // The first exam: the student does not look like the first photo.
    startExam();
    if (HasFatalFailure()) return;
    Monitor::Camera& camera = Monitor::Camera::shared();
    ASSERT_GE(settle([&] { return camera.isCheatRecordStarted; }, 60), 0);
    ASSERT_TRUE(Response::shared().profileImage());
    EXPECT_EQ(Response::shared().profileImage()->size(), QImage(testMedia("faces/grace_hopper.jpg")).size());
    BrokerPeer phone(broker);
    ASSERT_TRUE(phone.publish(MQTT::shared().topicString(MQTT::Topic::mobileFlag),
                              R"({"MobileOn": true, "isDark": true})"));
    ASSERT_GE(settle([] { return Monitor::Mobile::shared().isDarkStartTime.has_value(); }, 10), 0);
    ExamScreenController& screen = ExamScreenController::shared();
    screen.endExam(std::nullopt);
    ASSERT_GE(settle([&] { return screen.closeScreen() && screen.closeScreen()->isSessionEnded; }, 120), 0);
    QString report;
    for (const auto& u : server.uploads("external_notifications/upload_single_cheat/"))
        if (u["files"][0]["file_name"] == "report.csv") report = QString::fromUtf8(server.storedFile(u["files"][0]));
    const QStringList rows = report.split('\n');
    ASSERT_EQ(rows.size(), 3) << report.toStdString();
    EXPECT_TRUE(rows[1].startsWith("Visual,Cheating attempt 1,")) << report.toStdString();
    EXPECT_TRUE(rows[1].endsWith(",Face not Matched")) << report.toStdString();
    EXPECT_TRUE(rows[2].startsWith("Mobile Companion Connection,Cheating attempt 1,")) << report.toStdString();
    EXPECT_TRUE(rows[2].endsWith(",Mobile Companion Frame is Dark")) << report.toStdString();
    // The presence message's camera: the capture no longer runs, but it was started (canOn).
    EXPECT_FALSE(camera.isOn);
    EXPECT_TRUE(MQTT::shared().context().isCameraOn());

    // A new launch for the second student: clean state everywhere.
    LaunchLinks::resetForNewLaunch();
    EXPECT_FALSE(Response::shared().profileImage());
    EXPECT_FALSE(Response::shared().faceImage());
    EXPECT_EQ(Response::shared().faceCount, 0);
    EXPECT_FALSE(camera.isCheatRecordStarted);
    EXPECT_FALSE(camera.faceRecordStartedAt);
    EXPECT_FALSE(camera.faceCheatingDesc);
    EXPECT_EQ(camera.faceMatchingIntervalSeconds, 0);
    EXPECT_EQ(camera.faceCheatingIntervalSeconds, 0);
    EXPECT_TRUE(camera.facesMatched.isEmpty());
    EXPECT_FALSE(Monitor::Mobile::shared().isDarkStartTime);
    EXPECT_FALSE(Monitor::Mobile::shared().appMinimizedStartTime);
    EXPECT_FALSE(Monitor::Mobile::shared().isDark);
    EXPECT_FALSE(MQTT::shared().context().isCameraOn());
    Response::Event second = first;
    second.studentCode = 4712;
    second.studentName = "Grace Student";
    second.mobile = false;
    second.studentImage = student;
    Response::shared()._event = second;

    // The second exam: its own photo is the student in front of the camera.
    const qint64 faceUploads = server.uploads(kFaces).size();
    testing::internal::CaptureStdout();
    startExam();
    const bool matched = settle([] { return Response::shared().profileImage().has_value(); }, 30) >= 0;
    advance(30);
    const std::string out = testing::internal::GetCapturedStdout();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(matched) << "the second event's photo was fetched";
    EXPECT_EQ(Response::shared().profileImage()->size(), QImage(testMedia("faces/astronaut.png")).size());
    EXPECT_NE(out.find("Success: Faces match."), std::string::npos) << out;
    EXPECT_EQ(out.find("Faces are not the same"), std::string::npos) << out;
    EXPECT_FALSE(camera.isCheatRecordStarted);
    EXPECT_EQ(qint64(server.uploads(kFaces).size()), faceUploads) << "no Visual attempt in the second exam";
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());
}

// A camera that stops delivering while the exam needs it is a lost camera for the device scanner:
// the student is removed, as with an unplugged one.
TEST_F(CameraRoadTest, CameraThatStopsDeliveringIsLostForTheDeviceScanner) {
    const QString file = media.filePath("camera.mp4");
    ASSERT_TRUE(QFile::copy(testMedia("camera/student.mp4"), file));
    platform::sharedCamera()->replaceSource(std::make_unique<platform::FileCamera>(file, true));
    DeviceScaner::shared().needsCamera = true;
    startExam();
    if (HasFatalFailure()) return;
    advance(12);
    ASSERT_FALSE(Exam::shared().isEnd);
    ASSERT_TRUE(QFile::remove(file));
    const int removed = settle([] { return Exam::shared().isEnd; }, 15);
    ASSERT_GE(removed, 3) << "not before the last frame grew old";
    ui::Window* removal = ExamScreenController::shared().removalWindow();
    ASSERT_TRUE(removal);
    auto* content = qobject_cast<StudentRemovedMessageVC*>(removal->contentViewController());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->message, "You are disabled the Camera. So, You will be removed from the exam.");
}

}  // namespace
