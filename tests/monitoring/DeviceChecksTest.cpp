// Camera and microphone presence and access checks and the device scanner. The machine has
// no camera: camera presence and access come from an injected probe (what the V4L2 nodes
// would answer); the microphone checks also run against a private PulseAudio daemon.

#include "PulseDaemon.h"
#include "core/Scheduler.h"
#include "monitoring/PermissionHandler.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace zelvan;
using platform::DeviceAccess::Access;
using Source = platform::PulseAudio::SourceInfo;

namespace {

// Installs a VirtualScheduler as the shared scheduler for as long as the object lives and removes
// it on destruction, so every timer set through Scheduler::shared() in a test runs only when the
// test advances or drains this clock.
struct VirtualClock {
    VirtualScheduler clock;
    VirtualClock() { Scheduler::setShared(&clock); }
    ~VirtualClock() { Scheduler::setShared(nullptr); }
};

// What the machine answers, as a table row.
struct Machine {
    QStringList cameras;
    Access cameraAccess = Access::granted;
    // Defaults to an empty list, which is a sound server with no sources; std::nullopt stands for
    // no sound server at all, as the "no sound server" and "both lost" rows use it.
    std::optional<std::vector<Source>> sources = std::vector<Source>{};
    Access microphoneAccess = Access::granted;
    // When set, each camera access query made through the probe adds one to the counter; presence
    // queries are not counted.
    int* cameraProbes = nullptr;
};

// Lives for one table row: construction installs a probe built from the Machine, and destruction
// clears it with std::nullopt so no later test sees it.
struct InstalledProbe {
    explicit InstalledProbe(const Machine& m) {
        platform::DeviceAccess::Probe p;
        // The Machine is captured by value, so editing the Machine after installation does not
        // change what the probe answers; only the cameraProbes pointer is shared.
        p.cameras = [m] { return m.cameras; };
        p.cameraAccess = [m](const QString&) {
            if (m.cameraProbes)
                ++*m.cameraProbes;
            return m.cameraAccess;
        };
        p.audioSources = [m] { return m.sources; };
        p.microphoneAccess = [m](const QString&) { return m.microphoneAccess; };
        PermissionHandler::setProbe(p);
    }
    ~InstalledProbe() { PermissionHandler::setProbe(std::nullopt); }
};

// The Presence rows show that only this source counts as a microphone; the line input and the
// monitor do not.
const Source mic{"alsa_input.usb-mic", "USB Microphone Analog Mono", false};
const Source line{"alsa_input.pci.analog-line", "Built-in Audio Line In", false};
const Source monitor{"alsa_output.pci.monitor", "Monitor of Built-in Audio", true};

// The camera monitor's turn-on, reduced to what the request needs: a real session of the
// shared (file-fed) camera, reported once a frame has arrived.
class CameraTurnOn : public CameraAccessTarget {
public:
    // delivers starts a real session and reports it once a frame is there; fails calls failed at
    // once; silent calls neither callback, so only the handler's silence limit can answer.
    enum class Mode { delivers, fails, silent } mode = Mode::delivers;
    void turnOnForAccess(std::function<void(std::shared_ptr<platform::CameraCapture::Session>)> ready,
                         std::function<void(const QString&)> failed) override {
        // Returning the call is allowed because both the callback and this method return void.
        if (mode == Mode::fails)
            return failed("Cannot add input!");
        if (mode == Mode::silent)
            return;
        // The shared camera plays the file set in ZELVAN_CAMERA by SetUpTestSuite.
        session = platform::cameraSession();
        if (auto error = session->start())
            return failed(*error);
        // The poll runs every 300 ms of virtual time, which is why the "works" row expects nothing
        // at 200 ms and the session at 300 ms.
        poll = Scheduler::shared().every(Millis(300), [this, ready] {
            if (!session->capture().latest())
                return;
            // The timer is cancelled before ready runs, so later ticks cannot report the same
            // session a second time.
            Scheduler::shared().cancel(*poll);
            ready(session);
        });
    }
    // Kept so the test can stop the session after each row and the camera does not keep running
    // into the next one.
    std::shared_ptr<platform::CameraCapture::Session> session;
    std::optional<TimerId> poll;
};

// Stands in for the real microphone check: it answers at once with the preset result and counts
// its runs, so rows can tell whether the handler got as far as the check.
class MicrophoneTest : public MicrophoneAccessTarget {
public:
    std::optional<QString> result;
    int runs = 0;
    void turnOnAndTest(std::function<void(std::optional<QString>)> completion) override {
        ++runs;
        completion(result);
    }
};

} // namespace

class DeviceChecks : public ::testing::Test {
protected:
    // The variable must be set before any camera session exists, because the camera is shared
    // across the suite.
    static void SetUpTestSuite() {
        // The shared camera plays the student video (before its first use).
        qputenv("ZELVAN_CAMERA", test::testMedia("camera/student.mp4").toUtf8());
    }
    // The scanner is a shared singleton, so its flags and observers would otherwise carry over
    // into the next test.
    void TearDown() override { DeviceScaner::shared().reset(); }
    VirtualClock v;
};

TEST_F(DeviceChecks, Presence) {
    struct Row {
        const char* name;
        Machine machine;
        bool camera, microphone;
    };
    const std::vector<Row> rows = {
        {"nothing", {{}, Access::granted, std::vector<Source>{}}, false, false},
        {"no sound server", {{}, Access::granted, std::nullopt}, false, false},
        {"camera and microphone", {{"/dev/video0"}, Access::granted, std::vector<Source>{mic}}, true, true},
        {"only a line input", {{"/dev/video0"}, Access::granted, std::vector<Source>{line}}, true, false},
        {"only a monitor", {{}, Access::granted, std::vector<Source>{monitor}}, false, false},
        {"line and microphone", {{}, Access::granted, std::vector<Source>{line, monitor, mic}}, false, true},
    };
    for (const auto& row : rows) {
        // The probe is rebuilt for each row and removed at the end of the iteration, so rows
        // cannot see each other's machine.
        InstalledProbe probe(row.machine);
        EXPECT_EQ(PermissionHandler::hasCamera(), row.camera) << row.name;
        EXPECT_EQ(PermissionHandler::hasMicrophone(), row.microphone) << row.name;
    }
}

TEST_F(DeviceChecks, CameraAccessRequest) {
    struct Row {
        const char* name;
        Machine machine;
        CameraTurnOn::Mode mode;
        std::optional<FaceVerificationStatus> status; // nullopt: the session is reported
        // How much virtual time must pass before the answer; zero means the answer is already
        // there after the pending work is run.
        Millis after;
    };
    const std::vector<Row> rows = {
        {"absent", {{}}, CameraTurnOn::Mode::delivers, FaceVerificationStatus::denied, Millis(0)},
        {"denied",
         {{"/dev/video0"}, Access::denied},
         CameraTurnOn::Mode::delivers,
         FaceVerificationStatus::denied,
         Millis(0)},
        {"gone while asked",
         {{"/dev/video0"}, Access::absent},
         CameraTurnOn::Mode::delivers,
         FaceVerificationStatus::denied,
         Millis(0)},
        {"busy",
         {{"/dev/video0"}, Access::notWorking},
         CameraTurnOn::Mode::delivers,
         FaceVerificationStatus::notWorking,
         Millis(0)},
        {"cannot start",
         {{"/dev/video0"}},
         CameraTurnOn::Mode::fails,
         FaceVerificationStatus::notWorking,
         Millis(0)},
        {"silent",
         {{"/dev/video0"}},
         CameraTurnOn::Mode::silent,
         FaceVerificationStatus::notWorking,
         PermissionHandler::cameraSilenceLimit},
        {"works", {{"/dev/video0"}}, CameraTurnOn::Mode::delivers, std::nullopt, Millis(300)},
    };
    for (const auto& row : rows) {
        InstalledProbe probe(row.machine);
        CameraTurnOn target;
        target.mode = row.mode;
        std::vector<FaceVerificationStatus> statuses;
        std::vector<PermissionHandler::CameraSession> sessions;
        PermissionHandler::requestCameraAccess(
            target, [&](FaceVerificationStatus s) { statuses.push_back(s); },
            [&](PermissionHandler::CameraSession s) { sessions.push_back(s); });
        // Runs the work already queued without moving the clock; rows with zero delay must be
        // answered by this point.
        v.clock.runPending();
        // For delayed rows the clock stops 100 ms short of the delay to check that nothing has
        // come yet. For example, "works" advances 200 ms and sees nothing, then 100 ms more for
        // the frame poll.
        if (row.after > Millis(0)) {
            v.clock.advance(row.after - Millis(100));
            EXPECT_TRUE(statuses.empty() && sessions.empty()) << row.name << ": answered early";
            v.clock.advance(Millis(100));
        }
        v.clock.advance(PermissionHandler::cameraSilenceLimit); // nothing more comes later
        if (row.status) {
            EXPECT_EQ(statuses, std::vector<FaceVerificationStatus>{*row.status}) << row.name;
            EXPECT_TRUE(sessions.empty()) << row.name;
        } else {
            EXPECT_TRUE(statuses.empty()) << row.name;
            ASSERT_EQ(sessions.size(), 1u) << row.name;
            EXPECT_TRUE(sessions[0]->isRunning());
            // The reported session must be running and must already hold a captured frame of 640 x
            // 480.
            EXPECT_EQ(sessions[0]->capture().latest()->size(), QSize(640, 480));
        }
        // The stop applies only to modes that opened a session; the fails and silent modes never
        // set it.
        if (target.session)
            target.session->stop();
    }
    // rawValue turns each status into the text the user sees.
    EXPECT_EQ(rawValue(FaceVerificationStatus::denied), QString("Camera access is required to continue."));
    EXPECT_EQ(rawValue(FaceVerificationStatus::notWorking),
              QString("Camera is not responding. Please check your device."));
    EXPECT_EQ(rawValue(FaceVerificationStatus::noCamera),
              QString("No camera detected — you can request access without one."));
}

TEST_F(DeviceChecks, StreamingCameraIsNotOpenedAgain) {
    int probes = 0;
    Machine machine{{"/dev/video0"}, Access::notWorking}; // a second open would find it busy
    machine.cameraProbes = &probes;
    InstalledProbe probe(machine);
    // A session is started and given 500 ms to stream before the request, so the request finds the
    // camera already in use.
    auto running = platform::cameraSession();
    ASSERT_EQ(running->start(), std::nullopt);
    v.clock.advance(Millis(500));

    CameraTurnOn target;
    std::vector<PermissionHandler::CameraSession> sessions;
    std::vector<FaceVerificationStatus> statuses;
    // With the probe answering notWorking, success here shows that the request uses the running
    // capture instead of opening the camera again.
    PermissionHandler::requestCameraAccess(
        target, [&](FaceVerificationStatus s) { statuses.push_back(s); },
        [&](PermissionHandler::CameraSession s) { sessions.push_back(s); });
    v.clock.advance(Millis(1000));
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(PermissionHandler::cameraAuthorised());
    EXPECT_EQ(probes, 0) << "the streaming camera is judged by its capture";
    target.session->stop();
    // Once both sessions stop, cameraAuthorised must fall back to the probe; that is the single
    // counted query, and notWorking still counts as authorised.
    running->stop();
    EXPECT_TRUE(PermissionHandler::cameraAuthorised()) << "busy is not lost";
    EXPECT_EQ(probes, 1);
}

TEST_F(DeviceChecks, MicrophoneAccessRequest) {
    struct Row {
        const char* name;
        Machine machine;
        std::optional<QString> test;     // the microphone check's outcome
        std::optional<QString> expected; // nullopt: success
        bool checkRuns;
    };
    const std::vector<Row> rows = {
        {"none",
         {{}, Access::granted, std::vector<Source>{}},
         std::nullopt,
         "Computer doesn't have media!",
         false},
        {"line only",
         {{}, Access::granted, std::vector<Source>{line}},
         std::nullopt,
         "Computer doesn't have media!",
         false},
        {"denied",
         {{}, Access::granted, std::vector<Source>{mic}, Access::denied},
         std::nullopt,
         "Permission denied!",
         false},
        {"busy",
         {{}, Access::granted, std::vector<Source>{mic}, Access::notWorking},
         std::nullopt,
         "Your Mic is not working",
         false},
        {"silent",
         {{}, Access::granted, std::vector<Source>{mic}},
         "Your Mic is not working",
         "Your Mic is not working",
         true},
        {"works", {{}, Access::granted, std::vector<Source>{line, mic}}, std::nullopt, std::nullopt, true},
    };
    for (const auto& row : rows) {
        InstalledProbe probe(row.machine);
        MicrophoneTest target;
        target.result = row.test;
        // The outer optional stays empty until the callback runs; an empty inner optional means
        // success.
        std::optional<std::optional<AppError>> answer;
        PermissionHandler::requestMicrophoneAccess(target, [&](std::optional<AppError> e) { answer = e; });
        // The answer is posted to the main queue, so nothing has arrived when the request returns;
        // runPending delivers it.
        EXPECT_FALSE(answer) << row.name << ": answers on the main queue";
        v.clock.runPending();
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->has_value() ? std::optional<QString>((*answer)->message) : std::nullopt,
                  row.expected)
            << row.name;
        // Rows that fail on presence or access must be answered before the check runs; only
        // "silent" and "works" reach it.
        EXPECT_EQ(target.runs, row.checkRuns ? 1 : 0) << row.name;
    }
}

TEST_F(DeviceChecks, ScannerNotifiesOnceAndPauses) {
    struct Row {
        const char* name;
        bool needsCamera, needsMic;
        Machine machine;
        std::vector<DeviceScaner::Status> expected;
    };
    const std::vector<Row> rows = {
        {"all there", true, true, {{"/dev/video0"}, Access::granted, std::vector<Source>{mic}}, {}},
        {"busy camera still there", true, false, {{"/dev/video0"}, Access::notWorking}, {}},
        {"camera unplugged",
         true,
         true,
         {{}, Access::granted, std::vector<Source>{mic}},
         {DeviceScaner::Status::cameraDeactived}},
        {"camera refused",
         true,
         false,
         {{"/dev/video0"}, Access::denied},
         {DeviceScaner::Status::cameraDeactived}},
        {"camera not needed", false, true, {{}, Access::granted, std::vector<Source>{mic}}, {}},
        {"microphone gone",
         true,
         true,
         {{"/dev/video0"}, Access::granted, std::vector<Source>{line}},
         {DeviceScaner::Status::micDeactived}},
        {"microphone refused",
         false,
         true,
         {{}, Access::granted, std::vector<Source>{mic}, Access::denied},
         {DeviceScaner::Status::micDeactived}},
        {"both lost",
         true,
         true,
         {{}, Access::granted, std::nullopt},
         {DeviceScaner::Status::cameraDeactived, DeviceScaner::Status::micDeactived}},
    };
    // The observers in every row are registered with this single owner object.
    QObject owner;
    for (const auto& row : rows) {
        InstalledProbe probe(row.machine);
        auto& scanner = DeviceScaner::shared();
        scanner.reset();
        std::vector<DeviceScaner::Status> heard;
        scanner.addObserver(&owner, [&](const DeviceScaner::Status& s) { heard.push_back(s); });
        scanner.needsCamera = row.needsCamera;
        scanner.needsMic = row.needsMic;
        // A reset scanner starts paused: scan returns true and notifies nothing, even for rows
        // that have lost a device.
        EXPECT_TRUE(scanner.scan()) << row.name << ": paused at start";
        EXPECT_TRUE(heard.empty());
        scanner.isPaused = false;
        // scan returns true when it reports a loss; in "both lost" one scan reports the camera and
        // then the microphone, in that order.
        EXPECT_EQ(scanner.scan(), !row.expected.empty()) << row.name;
        EXPECT_EQ(heard, row.expected) << row.name;
        // After it reports, the scanner pauses itself, so this third scan adds nothing; a busy
        // camera is not reported as a loss.
        scanner.scan();
        EXPECT_EQ(heard, row.expected) << row.name << ": once, then paused";
    }
}

TEST_F(DeviceChecks, ScannerRunsEveryFiveSecondsUntilALoss) {
    Machine machine{{"/dev/video0"}, Access::granted, std::vector<Source>{mic}};
    // Held in a unique_ptr so the probe can be replaced partway through the test.
    auto probe = std::make_unique<InstalledProbe>(machine);
    QObject owner;
    auto& scanner = DeviceScaner::shared();
    std::vector<std::pair<long long, DeviceScaner::Status>> heard;
    const auto start = v.clock.now();
    scanner.addObserver(&owner, [&](const DeviceScaner::Status& s) {
        heard.emplace_back(std::chrono::duration_cast<Millis>(v.clock.now() - start).count(), s);
    });
    scanner.needsCamera = true;
    scanner.startScanning();
    // Twelve seconds cover the scans at 5 s and 10 s with every device present, and nothing is
    // reported.
    v.clock.advance(Millis(12000));
    EXPECT_TRUE(heard.empty());
    machine.cameras.clear(); // unplugged at 12 s
    // The old probe must go first: its destructor clears the shared probe, so destroying it after
    // the new one is installed would wipe the new one.
    probe.reset();
    probe = std::make_unique<InstalledProbe>(machine);
    v.clock.advance(Millis(20000));
    ASSERT_EQ(heard.size(), 1u);
    // The camera unplugged at 12 s is found by the scan on the next 5 s tick, at 15 s; scanning
    // then stops, so twenty more seconds bring only this one report.
    EXPECT_EQ(heard[0].first, 15000);
    EXPECT_EQ(heard[0].second, DeviceScaner::Status::cameraDeactived);
    EXPECT_FALSE(scanner.isScanning());
}

// ------------------------------------------------------------------------ real sound server

TEST(DeviceChecksPulse, MicrophoneOnTheSoundServer) {
    int argc = 1;
    char arg0[] = "identity_device_tests";
    char* argv[] = {arg0, nullptr};
    // This test is not a fixture, so it sets up its own application object, and argc and argv must
    // outlive it. No probe is installed, so the answers come from the private daemon.
    QCoreApplication app(argc, argv);
    test::PulseDaemon daemon;
    // If the daemon cannot be started, the test is reported as a missing service rather than run.
    if (!daemon.failure().isEmpty()) ZELVAN_SERVICE_MISSING(daemon.failure().toStdString());
    VirtualClock v;
    // With no source named, the checks use what the server offers.
    qunsetenv("ZELVAN_MICROPHONE");
    EXPECT_TRUE(PermissionHandler::hasMicrophone());
    EXPECT_TRUE(PermissionHandler::microphoneAuthorised());

    MicrophoneTest target;
    std::optional<std::optional<AppError>> answer;
    PermissionHandler::requestMicrophoneAccess(target, [&](std::optional<AppError> e) { answer = e; });
    v.clock.runPending();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(target.runs, 1);

    // A configured source that the server does not have is lost.
    qputenv("ZELVAN_MICROPHONE", "zelvan_gone");
    EXPECT_FALSE(PermissionHandler::microphoneAuthorised());
    // A source chosen by name is accepted even though it is a line input, unlike the presence rule
    // in the probe tests.
    qputenv("ZELVAN_MICROPHONE", "zelvan_line");
    EXPECT_TRUE(PermissionHandler::microphoneAuthorised())
        << "chosen by name, the line input is what is used";
    qunsetenv("ZELVAN_MICROPHONE");
}
