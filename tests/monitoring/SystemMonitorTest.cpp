// The program monitor on a real X display (Xvfb + openbox): small X11 clients with chosen
// classes and titles stand in front, the real MIT-SHM grab takes the evidence and the local exam
// server receives the marked screenshots. Time runs on the virtual clock.
#include "monitoring/SystemMonitor.h"
#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Exam.h"
#include "monitoring/ScreenService.h"
#include "server/Network.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const QString kEvent = "5D2E7B0C41F3A98E6C07B2D"; // a seeded event of the local server
const std::string kProgram = "external_notifications/open_program/";

QString testDisplay() {
    return qEnvironmentVariable("ZELVAN_TEST_DISPLAY");
}

// The window manager has let go of the window: it is gone from its list of clients, and the
// manager has answered a request sent after that (the frame extents of a new window of ours), so
// it has done all it does when a window ends.
bool windowManagerReleased(xcb_window_t window) {
    const QByteArray d = testDisplay().toLocal8Bit();
    xcb_connection_t* c = xcb_connect(d.constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    };
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t list = atom("_NET_CLIENT_LIST"), request = atom("_NET_REQUEST_FRAME_EXTENTS"),
                     extents = atom("_NET_FRAME_EXTENTS");
    auto listed = [&] {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, screen->root, list, XCB_ATOM_WINDOW, 0, 4096),
                                         nullptr);
        bool found = false;
        if (r) {
            const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) found = found || ids[i] == window;
        }
        std::free(r);
        return found;
    };
    bool released = waitFor([&] { return !listed(); }, 10000);
    if (released) {
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = probe;
        ev.type = request;
        xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
        released = waitFor(
            [&] {
                auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4),
                                                 nullptr);
                const bool set = r && xcb_get_property_value_length(r) == 16;
                std::free(r);
                return set;
            },
            10000);
    }
    xcb_disconnect(c);
    return released;
}

// An X11 client of the test's choosing, active while it lives.
struct Client {
    QProcess process;
    xcb_window_t window = 0;
    Client(const QString& cls, const QString& title) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        process.setProcessEnvironment(env);
        process.start(buildDir() + "/tests/zelvan_x11_test_client", {cls, title});
        if (process.waitForReadyRead(5000)) window = xcb_window_t(process.readLine().trimmed().split(' ').value(1).toUInt());
    }
    // The next client's window may get the same id as this one's (the X server hands a new client
    // the numbers of one that has gone). A window manager still busy with this window's end would
    // take the new window for the old one and let go of it too; so the client ends only once the
    // window manager is done with its window.
    ~Client() {
        process.closeWriteChannel();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(1000);
        if (window) EXPECT_TRUE(windowManagerReleased(window)) << "the window manager kept the ended window";
    }
    pid_t pid() const { return pid_t(process.processId()); }
};

// A window of this very process, made active: the application's own window in front.
struct OwnWindow {
    xcb_connection_t* c = nullptr;
    OwnWindow() {
        const QByteArray d = testDisplay().toLocal8Bit();
        c = xcb_connect(d.constData(), nullptr);
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, 0, nullptr);
        const std::uint32_t pid = std::uint32_t(::getpid());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 26,
                            "Warning! Recorded session!");
        xcb_map_window(c, w);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;
        xcb_send_event(c, 0, s->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&ev));
        xcb_flush(c);
    }
    ~OwnWindow() { xcb_disconnect(c); }
    xcb_atom_t atom(const char* name) {
        auto* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
};

class SystemMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testDisplay().isEmpty())
            GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
        ASSERT_TRUE(server.running());
        server.useAsService();
        test::fresh<Network>();
        test::fresh<Network::Que>();
        Response::Event& e = useEvent("Program Exam", kEvent, 0);
        e.allowedPrograms = {"Firefox-ESR"};
        e.proctorMethod = 1;
        Response::shared().userDocuments = {"", "essay"};
        test::fresh<Exam>();
        Scheduler::setShared(&clock);
        source = std::make_shared<platform::X11FrontApplicationSource>(testDisplay());
        ScreenService::shared().setGrabber(std::make_shared<platform::X11ScreenGrabber>(testDisplay()));
        monitor.setFrontApplicationSource(source);
    }
    void TearDown() override {
        program.reset();
        GlobalConstants::setLastFileOpened(std::nullopt);
        Scheduler::setShared(nullptr);
        ScreenService::shared().setGrabber(nullptr);
        test::fresh<Exam>();
    }

    // Waits until the window manager made the process's window the active one and lists it.
    void waitInFront(pid_t pid) {
        ASSERT_TRUE(waitFor(
            [&] {
                const auto front = source->frontApplication();
                QString error;
                return front && front->pid == pid &&
                       !source->windowNames(pid, &error).value_or(QStringList()).isEmpty();
            },
            5000));
    }
    void waitInFront(const Client& client) { waitInFront(client.pid()); }

    // Names of the programs whose marked screenshots reached the server.
    QStringList uploadedNames() {
        QStringList names;
        for (const auto& u : server.uploads(kProgram))
            names << QString::fromStdString(u.dump());
        return names;
    }

    ExamServerFixture server;
    VirtualScheduler clock;
    std::shared_ptr<platform::X11FrontApplicationSource> source;
    std::optional<Monitor::System> program;
    Monitor::System& monitor = program.emplace();
};

} // namespace

TEST_F(SystemMonitorTest, FrontProgramRules) {
    struct Case {
        const char* what;
        const char* cls;
        const char* title;
        std::optional<std::chrono::seconds> documentOpenedAgo;
        std::optional<QString> forbidden;
    };
    const Case cases[] = {
        {"allowed by name, any case", "Firefox-esr", "Exam - Mozilla Firefox", {}, {}},
        {"forbidden", "Gimp", "pic.png - GNU Image Manipulation Program", {}, "Gimp"},
        {"document application just after the exam opened a document",
         "libreoffice-writer",
         "Untitled 1 - LibreOffice Writer",
         3s,
         {}},
        {"document application later", "libreoffice-writer", "Untitled 1 - LibreOffice Writer", 8s,
         "libreoffice-writer"},
        {"the student's document in the title",
         "libreoffice-writer",
         "essay.odt - LibreOffice Writer",
         {},
         {}},
        {"an empty document entry matches nothing", "Mousepad", "notes.txt - Mousepad", {}, "Mousepad"},
        {"the portal's file chooser", "Xdg-desktop-portal-gtk", "Open File", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        monitor.previouslyActiveApp.reset();
        monitor.previouslyActiveWindow.reset();
        GlobalConstants::setLastFileOpened(std::nullopt);
        Client client(c.cls, c.title);
        waitInFront(client);
        if (c.documentOpenedAgo) {
            GlobalConstants::setLastFileOpened(clock.now());
            clock.advance(*c.documentOpenedAgo);
        }
        const auto verdict = monitor.forbiddenFrontProgram();
        EXPECT_FALSE(verdict.error);
        EXPECT_EQ(verdict.name, c.forbidden);
    }
}

TEST_F(SystemMonitorTest, AttemptFollowsTheForbiddenProgramsInFront) {
    const QString recordings = QDir(GlobalConstants::recordingsFolder("Program Exam")).filePath("system1");
    auto allowed = std::make_unique<Client>("Firefox-esr", "Exam - Mozilla Firefox");
    waitInFront(*allowed);
    monitor.startScan();
    clock.advance(1s);
    EXPECT_FALSE(monitor.isCheatRecordStarted);

    // A forbidden program: attempt 1, evidence, title frame and one marked screenshot.
    auto gimp = std::make_unique<Client>("Gimp", "pic.png - GIMP");
    waitInFront(*gimp);
    clock.advance(1s);
    EXPECT_TRUE(monitor.isCheatRecordStarted);
    EXPECT_EQ(monitor.currentCheatingAttempt, 1);
    EXPECT_EQ(monitor.currentCheatingVideoCount, 1);
    EXPECT_TRUE(QFileInfo::exists(recordings + "/img24.jpg"));
    EXPECT_TRUE(QFileInfo::exists(recordings + "/TIME_STAMP.jpg"));
    const QImage evidence(recordings + "/img24.jpg");
    EXPECT_EQ(evidence.width(), 900);
    EXPECT_EQ(evidence.height() % 2, 0);
    ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 1; }, 30000, &clock));
    EXPECT_TRUE(uploadedNames().first().contains("Gimp"));

    // The same program a second later: more evidence, no new upload.
    clock.advance(1s);
    EXPECT_TRUE(QFileInfo::exists(recordings + "/img25.jpg"));

    // Another forbidden program keeps the attempt and uploads its own marked screenshot.
    auto inkscape = std::make_unique<Client>("Inkscape", "drawing.svg - Inkscape");
    waitInFront(*inkscape);
    clock.advance(1s);
    EXPECT_EQ(monitor.currentCheatingAttempt, 1);
    EXPECT_EQ(monitor.currentCheatingVideoCount, 1);
    ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 2; }, 30000, &clock));
    EXPECT_TRUE(uploadedNames().at(1).contains("Inkscape"));

    // This application's own window in front keeps reporting the previous program.
    {
        OwnWindow own;
        waitInFront(::getpid());
        EXPECT_EQ(monitor.forbiddenFrontProgram().name, std::optional<QString>("Inkscape"));
        clock.advance(1s);
        EXPECT_TRUE(monitor.isCheatRecordStarted);
    }

    // The allowed program in front again closes the attempt with its report row.
    inkscape.reset();
    gimp.reset();
    allowed = std::make_unique<Client>("Firefox-esr", "Exam - Mozilla Firefox");
    waitInFront(*allowed);
    clock.advance(1s);
    EXPECT_FALSE(monitor.isCheatRecordStarted);
    ASSERT_EQ(Exam::shared().report.excel.size(), 1);
    EXPECT_EQ(Exam::shared().report.excel.first().type, Exam::Report::CheatingType::program);
    EXPECT_EQ(Exam::shared().report.excel.first().attempt, 1);
    // The attempt's piece: the title frame, then the evidence pictures.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& u : server.uploads("external_notifications/upload_single_cheat/"))
                if (u.dump().find("Program_cheat_0_0001.mp4") != std::string::npos)
                    return true;
            return false;
        },
        60000, &clock));

    // Stopping ends the scan: no step is left on the clock.
    monitor.stopScan();
    clock.advance(1s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SystemMonitorRecorders, ListedRecorderRunningUnderItsLinuxName) {
    QTemporaryDir dir;
    const QString obs = dir.filePath("obs");
    ASSERT_TRUE(QFile::copy("/bin/sleep", obs));
    QProcess recorder;
    recorder.start(obs, {"30"});
    ASSERT_TRUE(recorder.waitForStarted());

    Response::Event& e = useEvent("Recorder Exam", kEvent, 0);
    e.recordingProgramList = {"com.obsproject.obs-studio", "us.zoom.xos"};
    Monitor::System monitor;
    const auto found = monitor.runningRecordingPrograms();
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().localizedName, "obs");
    EXPECT_EQ(found.first().bundleIdentifier, "com.obsproject.obs-studio");

    e.allowedPrograms = {"OBS"};
    EXPECT_TRUE(monitor.runningRecordingPrograms().isEmpty());
    e.allowedPrograms.clear();
    e.canRecordScreen = true;
    EXPECT_TRUE(monitor.runningRecordingPrograms().isEmpty());
    recorder.kill();
    recorder.waitForFinished();
}

TEST_F(SystemMonitorTest, LongAttemptIsCutIntoPiecesOfHundredAndEightySeconds) {
    const QString attempt = QDir(GlobalConstants::recordingsFolder("Program Exam")).filePath("system1");
    Client gimp("Gimp", "pic.png - GIMP");
    waitInFront(gimp);
    monitor.startScan();  // the first step runs at once and opens the attempt
    ASSERT_TRUE(monitor.isCheatRecordStarted);

    // 179 whole seconds are not more than 179: the first piece goes on.
    clock.advance(179s);
    EXPECT_EQ(monitor.currentCheatingFileName, 1);
    EXPECT_TRUE(QFileInfo::exists(attempt + "/img203.jpg"));

    // At 180 s the piece is cut: its pictures go out as the attempt's first video.
    clock.advance(1s);
    EXPECT_EQ(monitor.currentCheatingFileName, 2);
    EXPECT_EQ(monitor.currentCheatingAttempt, 1);
    EXPECT_FALSE(QFileInfo::exists(attempt + "/img24.jpg"));
    clock.advance(1s);
    EXPECT_TRUE(QFileInfo::exists(attempt + "/img25.jpg"));
    EXPECT_FALSE(QFileInfo::exists(attempt + "/img26.jpg"));
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& u : server.uploads("external_notifications/upload_single_cheat/"))
                if (u.dump().find("Program_cheat_0_0001.mp4") != std::string::npos) return true;
            return false;
        },
        120000, &clock));
    // One attempt, one row when it ends; its last piece is the second one.
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());
    monitor.stopScan();
    clock.advance(1s);
    EXPECT_EQ(Exam::shared().report.excel.size(), 1);
    EXPECT_EQ(monitor.currentCheatingFileName, 3);
}

// Pictures that could not be stored in the middle of a piece (a folder stands where one should be
// written; the screen cannot be read for a second) leave no hole in the numbering: the composed
// video still holds every picture that was taken.
TEST_F(SystemMonitorTest, FailedScreenshotsLeaveNoGapInTheVideo) {
    const QString attempt = QDir(GlobalConstants::recordingsFolder("Program Exam")).filePath("system1");
    const auto screen = std::make_shared<platform::X11ScreenGrabber>(testDisplay());
    ScreenService::shared().setGrabber(screen);
    auto gimp = std::make_unique<Client>("Gimp", "pic.png - GIMP");
    waitInFront(*gimp);
    monitor.startScan(); // img24, the title frame's place in the video
    ASSERT_TRUE(monitor.isCheatRecordStarted);
    clock.advance(2s); // img25, img26

    ASSERT_TRUE(QDir().mkpath(attempt + "/img27.jpg"));
    clock.advance(1s);
    EXPECT_TRUE(QFileInfo(attempt + "/img27.jpg").isDir()) << "nothing was written there";
    ASSERT_TRUE(QDir().rmdir(attempt + "/img27.jpg"));
    clock.advance(1s); // img27

    ScreenService::shared().setGrabber(std::make_shared<platform::UnavailableScreenGrabber>("screen gone"));
    clock.advance(1s);
    ScreenService::shared().setGrabber(screen);
    clock.advance(2s); // img28, img29

    QStringList pictures = QDir(attempt).entryList({"img*.jpg"}, QDir::Files);
    pictures.sort();
    EXPECT_EQ(pictures.join(' ').toStdString(),
              "img24.jpg img25.jpg img26.jpg img27.jpg img28.jpg img29.jpg");

    // The allowed program in front ends the attempt: its one piece is composed and uploaded.
    gimp.reset();
    Client allowed("Firefox-esr", "Exam - Mozilla Firefox");
    waitInFront(allowed);
    clock.advance(1s);
    ASSERT_FALSE(monitor.isCheatRecordStarted);
    nlohmann::json video;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& u : server.uploads("external_notifications/upload_single_cheat/"))
                if (u.dump().find("Program_cheat_0_0001.mp4") != std::string::npos)
                    video = u;
            return !video.is_null();
        },
        60000, &clock));
    QTemporaryDir dir;
    const QString file = dir.filePath("piece.mp4");
    writeFile(file, server.storedFile(video["files"][0]));
    // Fewer than 16 pictures: one a second from img20, the title frame in img20 ... img24, then the
    // five evidence pictures after the opening one.
    EXPECT_EQ(countFrames(file), 5 + 5);
}

// With no window in front (the desktop focused) the program monitor says so when that begins,
// not every second, and again once a window was in front in between.
TEST_F(SystemMonitorTest, NoWindowInFrontIsLoggedOncePerEpisode) {
    const QString line = "Error[checkProgramCheating]: Cannot determine running application!";
    const qint64 logStart = QFile(Logger::shared().path()).size();
    const auto logged = [&] {
        QFile log(Logger::shared().path());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(logStart))
            return -1;
        return int(QString::fromUtf8(log.readAll()).count(line));
    };
    const auto desktopFocused = [&] { return !source->frontApplication(); };
    ASSERT_TRUE(waitFor(desktopFocused, 5000));
    monitor.startScan();
    clock.advance(5s);
    EXPECT_EQ(logged(), 1);

    {
        Client allowed("Firefox-esr", "Exam - Mozilla Firefox");
        waitInFront(allowed);
        clock.advance(2s);
        EXPECT_EQ(logged(), 1);
    }
    ASSERT_TRUE(waitFor(desktopFocused, 5000));
    clock.advance(5s);
    EXPECT_EQ(logged(), 2);
    EXPECT_FALSE(monitor.isCheatRecordStarted);
}

namespace {

// The exam screen as the program monitor sees it: the dashboard is shown, warnings are counted.
struct WarningHost : Monitor::Host {
    std::vector<int> warnings;
    bool isDashboardShown() const override { return true; }
    void showWarning(int kind) override { warnings.push_back(kind); }
};

} // namespace

// A broken lockdown (the desktop ended the keyboard lock, the exam lost the focus) where the
// program in front cannot be known (a Wayland desktop): one episode is one "Unknown App" attempt
// with its evidence a second, one marked screenshot and one warning, however often the browser
// reports it; the lock coming back ends it with its report row.
TEST_F(SystemMonitorTest, BrokenLockdownWithoutAKnownFrontProgramIsOneUnknownAppAttempt) {
    const QString attempt = QDir(GlobalConstants::recordingsFolder("Program Exam")).filePath("system1");
    auto unknown = std::make_shared<platform::FixedFrontApplicationSource>();
    unknown->reason = "the front program cannot be read on this desktop";
    monitor.setFrontApplicationSource(unknown);
    WarningHost host;
    monitor.setHost(host);
    monitor.startScan(); // the report says once that programs are not watched
    ASSERT_FALSE(monitor.isScaning);
    const auto rows = Exam::shared().report.excel.size();

    monitor.lockdownBroken("the desktop ended the keyboard lock");
    EXPECT_TRUE(monitor.isCheatRecordStarted);
    EXPECT_EQ(monitor.currentCheatingAttempt, 1);
    EXPECT_TRUE(QFileInfo::exists(attempt + "/img24.jpg"));
    EXPECT_TRUE(QFileInfo::exists(attempt + "/TIME_STAMP.jpg"));
    for (int i = 0; i < 3; ++i) {
        monitor.lockdownBroken("the exam window lost the focus to another program");
        clock.advance(1s);
    }
    EXPECT_EQ(monitor.currentCheatingAttempt, 1);
    EXPECT_EQ(monitor.currentCheatingVideoCount, 1);
    EXPECT_TRUE(QFileInfo::exists(attempt + "/img27.jpg")) << "a screenshot a second while it lasts";
    EXPECT_EQ(host.warnings, std::vector<int>{3});
    ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 1; }, 30000, &clock));
    EXPECT_TRUE(uploadedNames().first().contains("Unknown App"));

    EXPECT_EQ(Exam::shared().report.excel.size(), rows);
    monitor.lockdownRestored();
    EXPECT_FALSE(monitor.isCheatRecordStarted);
    ASSERT_EQ(Exam::shared().report.excel.size(), rows + 1);
    EXPECT_EQ(Exam::shared().report.excel.last().type, Exam::Report::CheatingType::program);
    EXPECT_EQ(Exam::shared().report.excel.last().attempt, 1);
    clock.advance(2s);
    EXPECT_FALSE(QFileInfo::exists(attempt + "/img28.jpg")) << "no evidence after the lock came back";

    // The next episode is a new attempt with its own warning and marked screenshot.
    monitor.lockdownBroken("the desktop ended the keyboard lock");
    EXPECT_EQ(monitor.currentCheatingAttempt, 2);
    EXPECT_EQ(host.warnings, (std::vector<int>{3, 3}));
    ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 2; }, 30000, &clock));
    // The end of the exam ends the episode: nothing is opened after it.
    monitor.stopScan();
    monitor.endCheating();
    clock.advance(3s);
    EXPECT_FALSE(monitor.isCheatRecordStarted);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    monitor.clearHost();
}

// Where the scan runs, the episode is judged with it: this application in front during a broken
// lockdown is an unknown program, a forbidden program in front is named; the lock coming back
// leaves the judgement to the next scan step.
TEST_F(SystemMonitorTest, BrokenLockdownWhileScanningNamesTheForbiddenProgramOrUnknownApp) {
    WarningHost host;
    monitor.setHost(host);
    {
        OwnWindow own;
        waitInFront(::getpid());
        monitor.startScan();
        clock.advance(1s);
        EXPECT_FALSE(monitor.isCheatRecordStarted) << "the application's own window is allowed";

        monitor.lockdownBroken("the desktop ended the keyboard lock");
        EXPECT_TRUE(monitor.isCheatRecordStarted) << "reported at once, not at the next step";
        clock.advance(2s);
        EXPECT_EQ(monitor.currentCheatingAttempt, 1);
        ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 1; }, 30000, &clock));
        EXPECT_TRUE(uploadedNames().first().contains("Unknown App"));

        monitor.lockdownRestored();
        EXPECT_TRUE(monitor.isCheatRecordStarted) << "the scan's next step decides";
        clock.advance(1s);
        EXPECT_FALSE(monitor.isCheatRecordStarted);
        EXPECT_EQ(Exam::shared().report.excel.size(), 1);
    }

    // A forbidden program took the focus: the episode is that program's attempt.
    Client gimp("Gimp", "pic.png - GIMP");
    waitInFront(gimp);
    monitor.lockdownBroken("the exam window lost the focus to another program");
    EXPECT_EQ(monitor.currentCheatingAttempt, 2);
    ASSERT_TRUE(waitFor([&] { return server.uploads(kProgram).size() == 2; }, 30000, &clock));
    EXPECT_TRUE(uploadedNames().at(1).contains("Gimp"));
    EXPECT_EQ(host.warnings, (std::vector<int>{3, 3}));
    monitor.lockdownRestored();
    monitor.stopScan();
    clock.advance(1s);
    monitor.clearHost();
}
