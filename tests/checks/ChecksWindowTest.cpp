// The pre-exam check window, the face capture window and the settings tutorial as real windows
// on the test X display, against the local exam server (admission requests, decisions, uploads),
// the real face models and the file-fed camera and microphone. Time is virtual: the scheduler
// is a VirtualScheduler, so polls and the companion test run to the millisecond. What the
// machine cannot give (a camera node, a virtual machine or not, a desktop that refuses screen
// recording) comes from CheckServices and the device probe. The screen-recording step also runs
// with the real services: on the test display, and against a stand-in desktop portal with a real
// PipeWire stream; and the instructor's decision also comes from the console page of the exam
// server in a real browser engine.

#include "../platform/PlatformTestUtil.h"
#include "BrokerFixture.h"
#include "ExamServerFixture.h"
#include "face/FaceTestSupport.h"
#include "checks/CheckServices.h"
#include "checks/FaceIDScaningVC.h"
#include "checks/IdentityPicture.h"
#include "checks/SettingsTutorialVC.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "face/FaceModels.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/CompanionLink.h"
#include "messaging/ChannelContext.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/Microhone.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "platform/ScreenCast.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDBusConnection>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <algorithm>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using Access = platform::DeviceAccess::Access;

namespace {

// The view's symbol is a drawing in its colour (a typed symbol missing from the fonts would show
// as an empty box): a fair share of its pixels have that colour.
bool symbolDrawn(QLabel* symbol, const QColor& colour) {
    // A missing label or an empty pixmap counts as no symbol.
    if (!symbol || symbol->pixmap().isNull()) return false;
    // Converting to ARGB32 gives every pixel a real alpha, whatever format the pixmap was made in.
    const QImage image = symbol->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    int inColour = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when it is nearly opaque (alpha above 200) and each channel is within
            // 23 of the colour asked for.
            if (c.alpha() > 200 && std::abs(c.red() - colour.red()) < 24 &&
                std::abs(c.green() - colour.green()) < 24 && std::abs(c.blue() - colour.blue()) < 24)
                ++inColour;
        }
    // Passes when more than one pixel in twelve has the colour: a 48 by 48 symbol has 2304 pixels
    // and needs at least 193 of them.
    return inColour * 12 > image.width() * image.height();
}

// The same event and student codes go into the event (useEvent) and into the server's decisions
// (decide), so a decision reaches this student's requests.
const char* eventCode = "5D2E7B0C41F3A98E6C07B2D";
constexpr qint64 studentCode = 4711;

// What the machine answers.
struct Machine {
    bool virtualMachine = false;
    bool screenRecording = true;
    bool accessibility = true;
    bool camera = true;
    bool microphone = true;
};

// Each flag becomes one field of the event in useEvent.
struct Flags {
    bool sameProfile = false, recordFace = false, manual = false, microphone = false, mobile = false;
};

// The real check services, with a step replaced where a test sets one (what the machine cannot
// give: a camera, a desktop that refuses screen recording, a physical machine).
struct TestChecks : SystemCheckServices {
    // A step left empty (nullptr) runs the real SystemCheckServices step, so a test can go back to
    // a real service by clearing the entry it needs.
    struct Replaced {
        std::function<void(Callback<std::optional<AppError>>)> connectChannel;
        std::function<void()> publishCompanionPresent;
        std::function<void(Callback<bool>)> isVirtualMachine;
        std::function<std::optional<QString>()> screenRecordingCheck;
        std::function<bool()> screenCaptureProbe;
        std::function<void(Callback<bool>)> accessibilityCheck;
        std::function<bool()> hasMicrophone;
        std::function<bool()> hasCamera;
        std::function<bool()> showDashboard;
    } replaced;

    // Each override below follows the same rule: the replaced function when one is set, the real
    // service otherwise.
    void connectChannel(Callback<std::optional<AppError>> done) override {
        if (replaced.connectChannel) replaced.connectChannel(std::move(done));
        else SystemCheckServices::connectChannel(std::move(done));
    }
    void publishCompanionPresent() override {
        if (replaced.publishCompanionPresent) replaced.publishCompanionPresent();
        else SystemCheckServices::publishCompanionPresent();
    }
    void isVirtualMachine(Callback<bool> done) override {
        if (replaced.isVirtualMachine) replaced.isVirtualMachine(std::move(done));
        else SystemCheckServices::isVirtualMachine(std::move(done));
    }
    std::optional<QString> screenRecordingCheck() override {
        return replaced.screenRecordingCheck ? replaced.screenRecordingCheck()
                                             : SystemCheckServices::screenRecordingCheck();
    }
    bool screenCaptureProbe() override {
        return replaced.screenCaptureProbe ? replaced.screenCaptureProbe()
                                           : SystemCheckServices::screenCaptureProbe();
    }
    void accessibilityCheck(Callback<bool> done) override {
        if (replaced.accessibilityCheck) replaced.accessibilityCheck(std::move(done));
        else SystemCheckServices::accessibilityCheck(std::move(done));
    }
    bool hasMicrophone() override {
        return replaced.hasMicrophone ? replaced.hasMicrophone() : SystemCheckServices::hasMicrophone();
    }
    bool hasCamera() override {
        return replaced.hasCamera ? replaced.hasCamera() : SystemCheckServices::hasCamera();
    }
    bool showDashboard() override {
        return replaced.showDashboard ? replaced.showDashboard() : SystemCheckServices::showDashboard();
    }
};

class ChecksWindowTest : public ::testing::Test {
protected:
    // The display is checked first so the whole fixture is skipped on machines without the test
    // display; the local server must be running before any check sends to it.
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY"))
            GTEST_SKIP() << "no test display (ZELVAN_TEST_DISPLAY)";
        ASSERT_TRUE(server.running());
        server.useAsService();
        // The function-local static loads the face models only on the first SetUp of the process;
        // later SetUps, including those called between table rows, reuse the result.
        static const bool models = loadFaceModels(yunetModel(), sfaceModel());
        ASSERT_TRUE(models);
        GlobalConstants::resetTempExamRootForTesting();
        // The virtual clock becomes the shared scheduler before the network, response, channel,
        // monitors and exam are made afresh.
        Scheduler::setShared(&clock);
        test::fresh<Network>();
        test::fresh<Response>();
        test::fresh<MQTT>(channelContext);
        freshMonitors();
        test::fresh<Exam>();
        // The device scan, the request log, the machine's answers and the counters are reset here
        // because several tests call TearDown and SetUp between table rows.
        DeviceScaner::shared().reset();
        sent.clear();
        machine = {};
        dashboards = companionPublished = screenChecks = 0;
        installServices();
        useCamera("student.mp4");
        useMicrophone("mic-check.wav");
        // Records each request's path with the virtual time it was sent; sentTo reads this to
        // count polls and measure the gaps between them.
        Network::setSendObserver(
            [this](const HTTPRequest& r) { sent.emplace_back(r.url.path(), clock.now()); });
    }

    // The camera and microphone monitors built afresh (the camera stopped first, as at the end of an exam).
    static void freshMonitors() {
        // The camera monitor is stopped before it is replaced, so the old monitor is not left
        // streaming.
        Monitor::Camera::shared().stop();
        test::fresh<Monitor::Camera>();
        test::fresh<Monitor::Microhone>();
    }

    // Each of the app's windows loses its delegate before it is force-closed, and is then deleted
    // later; the pump below runs those deletions while the clock is still shared.
    void TearDown() override {
        Network::setSendObserver(nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<ui::Window*>(w)) {
                window->setWindowDelegate(nullptr);
                window->forceClose();
                window->deleteLater();
            }
        pump();
        freshMonitors();
        // The file sources and the device probe are cleared so the next test sets them itself; the
        // companion monitor is rebuilt on the shared companion channel.
        platform::sharedCamera()->replaceSource(nullptr);
        platform::sharedMicrophone()->replaceSource(nullptr);
        PermissionHandler::setProbe(std::nullopt);
        test::dropFresh<MQTT>();
        test::fresh<Monitor::Mobile>(&sharedCompanionChannel());
        test::fresh<Exam>();
        pump();
        // The shared scheduler is removed only after both pumps, which still run queued work on
        // the virtual clock.
        Scheduler::setShared(nullptr);
        GlobalConstants::resetTempExamRootForTesting();
    }

    void installServices() {
        TestChecks::Replaced& s = checks.replaced;
        s.connectChannel = [](auto done) { Scheduler::shared().post([done] { done(std::nullopt); }); };
        s.isVirtualMachine = [this](auto done) {
            Scheduler::shared().post([this, done] { done(machine.virtualMachine); });
        };
        // Counts every call so the tutorial tests can see how often screen recording is
        // re-checked; nullopt means recording is allowed, the text is the refusal.
        s.screenRecordingCheck = [this]() -> std::optional<QString> {
            ++screenChecks;
            if (machine.screenRecording) return std::nullopt;
            return QStringLiteral(
                "Can't record screen! Please check Screen Recording permission in accessablity!");
        };
        s.screenCaptureProbe = [] { return false; };
        s.accessibilityCheck = [this](auto done) {
            Scheduler::shared().post([this, done] { done(machine.accessibility); });
        };
        s.hasCamera = [this] { return machine.camera; };
        s.hasMicrophone = [this] { return machine.microphone; };
        s.publishCompanionPresent = [this] { ++companionPublished; };
        s.showDashboard = [this] {
            ++dashboards;
            return true;
        };
        // The camera node and the sound source the file stand-ins play.
        platform::DeviceAccess::Probe probe;
        // One camera node with access granted, so device access checks pass for the file-fed
        // camera.
        probe.cameras = [] { return QStringList{"/dev/video0"}; };
        probe.cameraAccess = [](const QString&) { return Access::granted; };
        probe.audioSources = [] {
            return std::optional<std::vector<platform::PulseAudio::SourceInfo>>(
                std::vector<platform::PulseAudio::SourceInfo>{{"usb-mic", "USB Microphone", false}});
        };
        probe.microphoneAccess = [](const QString&) { return Access::granted; };
        PermissionHandler::setProbe(probe);
    }

    // Videos are looked up under camera/ in the test media.
    void useCamera(const QString& video) {
        platform::sharedCamera()->replaceSource(
            std::make_unique<platform::FileCamera>(testMedia("camera/" + video), true));
    }
    void useMicrophone(const QString& sound) {
        // A sound containing '/' is taken as a path (as from silence()), any other name as a file
        // under audio/.
        platform::sharedMicrophone()->replaceSource(std::make_unique<platform::FileMicrophone>(
            sound.contains('/') ? sound : testMedia("audio/" + sound), true));
    }
    // Twelve seconds of digital silence: a microphone that hears nothing.
    QString silence() {
        // ffmpeg writes 12 s of mono 8 kHz silence into the temporary home, overwriting an earlier
        // file; a failed run is only reported and the path is returned anyway.
        const QString file = home.path() + "/silence.wav";
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "anullsrc=r=8000:cl=mono", "-t", "12", file});
        EXPECT_TRUE(ffmpeg.waitForFinished(30000));
        return file;
    }

    // Builds a new event and makes it the shared one; the returned reference is the shared event,
    // so a caller can change more fields afterwards, as the console test does with the student
    // code.
    Response::Event& useEvent(const Flags& f) {
        Response::Event event;
        event.eventName = "Checks";
        event.eventCode = eventCode;
        event.studentCode = studentCode;
        event.studentName = "Ada Student";
        event.canUseSameProf = f.sameProfile;
        event.canRecordFace = f.recordFace;
        event.manual_approve = f.manual;
        event.canUseMicrophone = f.microphone;
        event.mobile = f.mobile;
        Response::shared()._event = event;
        return Response::shared().event();
    }

    // Runs the posted work and window events queued so far, without moving time.
    void pump() { settle(&clock); }
    // Moves virtual time in steps, letting the network, the devices and the windows answer
    // between them.
    void advance(Millis total, Millis step = Millis(100)) {
        // Moves time in whole steps and lets answers in for 5 ms after each; a total that is not a
        // multiple of the step overshoots (250 ms in 100 ms steps moves 300 ms).
        for (Millis done{0}; done < total; done += step) {
            clock.advance(step);
            waitFor([] { return false; }, 5, &clock);
        }
    }
    // Waits up to ms milliseconds for the predicate while driving the virtual clock; the default
    // is 30000.
    bool until(const std::function<bool()>& pred, int ms = 30000) { return waitFor(pred, ms, &clock); }

    // vc is a QPointer, so it becomes null when the check window is deleted, which shown() reports
    // as "closed".
    FaceIDScaningVC* open(const Flags& flags) {
        useEvent(flags);
        vc = FaceIDScaningVC::present(checks);
        pump();
        return vc;
    }

    // Gives "closed" after the check window is gone and an empty name while the window shows no
    // step view, as while it waits with a status.
    QString shown() const {
        if (!vc) return "closed";
        QWidget* view = vc->shownStep();
        return view ? view->objectName() : QString();
    }

    // The alert open on the check window (nullptr when none).
    QMessageBox* alert() const {
        // The first visible message box among the top-level widgets is taken as the check window's
        // alert.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
        return nullptr;
    }
    void dismissAlert() {
        QMessageBox* box = alert();
        ASSERT_TRUE(box);
        // Clicks the box's first button and runs what the dismissal starts.
        box->buttons().first()->click();
        pump();
    }

    // Finds the tutorial through the visible window whose content controller is a
    // SettingsTutorialVC; nullptr when none is open.
    SettingsTutorialVC* tutorial() const {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* window = qobject_cast<ui::Window*>(w); window && window->isVisible())
                if (auto* t = qobject_cast<SettingsTutorialVC*>(window->contentViewController())) return t;
        return nullptr;
    }

    // Requests of a path (as the client sent them) and their virtual times.
    std::vector<Scheduler::Clock::time_point> sentTo(const QString& path) const {
        // Matches on the end of the path, so "check_v_m_permission/" matches the full route the
        // client sent.
        std::vector<Scheduler::Clock::time_point> out;
        for (const auto& [p, t] : sent)
            if (p.endsWith(path)) out.push_back(t);
        return out;
    }

    void decide(const char* kind, bool allowed) {
        // Through the server's admin API the instructor's decision is stored for this event,
        // student and kind; the client reads it with its next poll.
        server.admin("decision", {{"event", eventCode},
                                  {"student", std::to_string(studentCode)},
                                  {"kind", kind},
                                  {"allowed", allowed}});
    }
    void steer(const std::string& route, nlohmann::json answer) {
        // The JSON answer gets a "route" entry so the server hands it out to the next request of
        // that route only.
        answer["route"] = route;
        server.admin("next-answer", answer);
    }

    // Takes the face picture through the capture window with the file-fed camera.
    ScanImageVC* capture() {
        // Taps the face scan, waits up to 100 steps of 100 ms (10 s of virtual time) for the live
        // prompt, lets 300 ms more of frames in, then presses the left button, which takes the
        // picture in the live stage.
        vc->didTappedFaceScan();
        ScanImageVC* scan = ScanImageVC::current();
        EXPECT_TRUE(scan);
        if (!scan) return nullptr;
        for (int i = 0; i < 100 && scan->infoText() != "Place your face inside the green box"; ++i)
            advance(Millis(100));
        EXPECT_EQ(scan->infoText(), "Place your face inside the green box");
        advance(Millis(300));
        scan->buttonLeft->click();
        pump();
        return scan;
    }

    ExamServerFixture server;
    VirtualScheduler clock;
    ExamChannelContext channelContext;  // what the channel reads: the running exam
    TempHome home;
    Machine machine;
    TestChecks checks;
    // A QPointer so tests can tell when the check window has closed itself.
    QPointer<FaceIDScaningVC> vc;
    int dashboards = 0;
    int companionPublished = 0;
    int screenChecks = 0;
    // Each request's path with its virtual send time, filled by the send observer set in SetUp.
    std::vector<std::pair<QString, Scheduler::Clock::time_point>> sent;
};

// ------------------------------------------------------------------------ first step

TEST_F(ChecksWindowTest, EventFlagsChooseTheFirstStep) {
    struct Row {
        const char* name;
        Flags flags;
        Machine machine;
        const char* view;       // the step view shown, "closed" when the dashboard opened
        bool idNumber = false;  // the ID number field is offered
        const char* status = "";
    };
    // An empty view means the window stays open without a step view: the companion row shows only
    // its status, and the two refused-permission rows open the settings tutorial instead.
    const Row rows[] = {
        {"nothing to check", {}, {}, "closed"},
        {"face", {.recordFace = true}, {}, "faceAndIdScaningView"},
        {"same profile", {.sameProfile = true}, {}, "faceOnlyScaningView"},
        {"manual approval", {.sameProfile = true, .manual = true}, {}, "faceAndIdScaningView", true},
        {"microphone", {.microphone = true}, {}, "audioTestingView"},
        {"virtual machine", {.mobile = true}, {.virtualMachine = true}, "virtualEnvironmentView"},
        {"companion", {.mobile = true}, {}, "", false, "Connecting to Zelvan Companion App..."},
        {"no screen recording", {}, {.screenRecording = false}, ""},
        {"no accessibility", {}, {.accessibility = false}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        machine = row.machine;
        dashboards = 0;
        open(row.flags);
        EXPECT_EQ(shown(), row.view);
        // The dashboard opens exactly once when nothing needs checking, and not yet in any other
        // row.
        EXPECT_EQ(dashboards, QString(row.view) == "closed" ? 1 : 0);
        if (vc) {
            EXPECT_EQ(vc->statusText(), row.status);
            if (auto* view = qobject_cast<ScaningView*>(vc->shownStep())) {
                // Continue starts disabled in every first step view; a face picture has to come
                // first.
                EXPECT_FALSE(view->buttonContinue->isEnabled());
                if (auto* both = qobject_cast<FaceAndIDScaningView*>(view)) {
                    EXPECT_EQ(both->idNumber->isVisible(), row.idNumber);
                }
            }
        }
        // A refused screen recording opens the screen-recording tutorial; refused accessibility
        // with recording allowed opens the accessibility one.
        if (!row.machine.screenRecording || !row.machine.accessibility) {
            ASSERT_TRUE(tutorial());
            EXPECT_EQ(tutorial()->settings, row.machine.screenRecording
                                                ? SettingsTutorialVC::Settings::accessablity
                                                : SettingsTutorialVC::Settings::screenRecord);
        }
        // Each row gets a fresh fixture, since a row may leave windows, requests and counters
        // behind.
        TearDown();
        SetUp();
    }
}

// ------------------------------------------------------------------------ microphone

TEST_F(ChecksWindowTest, MicrophoneTestPassesThenTheDashboardOpens) {
    open({.microphone = true});
    ASSERT_EQ(shown(), "audioTestingView");
    vc->audioTestingView->buttonNext->click();
    EXPECT_EQ(vc->statusText(), "Testing microphone connection...");
    // Up to 12 s of virtual time in 100 ms steps, stopping early once the check window has closed.
    for (int i = 0; i < 120 && vc; ++i) advance(Millis(100));
    EXPECT_EQ(shown(), "closed");
    EXPECT_EQ(dashboards, 1);
    // A passed microphone test marks the device scan as needing the microphone.
    EXPECT_TRUE(DeviceScaner::shared().needsMic);
}

TEST_F(ChecksWindowTest, SilentMicrophoneIsWaivedOrDenied) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "approved" : "denied");
        // A silent file for this round; SetUp had given the default microphone sound.
        useMicrophone(silence());
        open({.microphone = true});
        vc->audioTestingView->buttonNext->click();
        // Up to 15 s of virtual time for the test to decide the microphone hears nothing.
        for (int i = 0; i < 150 && shown() != "audioTestingErrorView"; ++i) advance(Millis(100));
        ASSERT_EQ(shown(), "audioTestingErrorView");
        EXPECT_EQ(vc->audioTestingErrorView->labelError->text(), "Your Mic is not working");
        vc->audioTestingErrorView->buttonSendRequest->click();
        ASSERT_TRUE(until([&] { return shown() == "requestStateView"; }));
        EXPECT_EQ(vc->requestStateView->labelTitle->text(), "NoAudio Request is Sent");
        EXPECT_EQ(vc->requestStateView->state, SendRequestView::State::waiting);
        // While the request waits, its symbol is drawn in the waiting colour rather than shown as
        // text.
        EXPECT_TRUE(symbolDrawn(vc->requestStateView->symbol, QColor(0xFF, 0x95, 0x00)));
        decide("mic", allowed);
        // The decision is only seen by a poll: polls come 3 s after each answer, so 3 s of time
        // lets the next one read it.
        advance(Millis(3000));
        // Approved, the window closes for the dashboard; denied, it stays open with the denied
        // state.
        ASSERT_TRUE(until([&] {
            return allowed ? !vc
                           : vc->requestStateView &&
                                 vc->requestStateView->state == SendRequestView::State::denied;
        }));
        // The microphone is waived only when the instructor approved.
        EXPECT_EQ(Monitor::Microhone::shared().microphoneWaived, allowed);
        EXPECT_EQ(dashboards, allowed ? 1 : 0);
        if (!allowed) {
            EXPECT_EQ(vc->requestStateView->labelTitle->text(), "NoAudio Request is Sent");
            EXPECT_TRUE(symbolDrawn(vc->requestStateView->symbol, QColor(Qt::red)));
        }
        TearDown();
        SetUp();
    }
}

// ------------------------------------------------------------------------ admission request

TEST_F(ChecksWindowTest, AdmissionRequestAnswers) {
    struct Row {
        const char* name;
        nlohmann::json answer;
        // An empty alert text means an alert is expected but its text is not checked, as for the
        // server's error page.
        const char* alert;  // nullptr: no alert, the waiting view follows
    };
    const Row rows[] = {
        {"done", {{"body", {{"status", "Done"}}}}, nullptr},
        {"another status", {{"body", {{"status", "success"}}}}, "success"},
        {"no status", {{"body", {{"result", "done"}}}}, "Unknown error while sending request!"},
        {"status not text", {{"body", {{"status", 1}}}}, "Unknown error while sending request!"},
        {"server error page", {{"status", 502}, {"raw", "<html>Bad Gateway</html>"}}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A virtual machine makes the virtual-environment view the first step, which carries the
        // request button under test.
        machine.virtualMachine = true;
        open({});
        ASSERT_EQ(shown(), "virtualEnvironmentView");
        steer("external_notifications/allow_v_m/", row.answer);
        QPushButton* button = vc->virtualEnvironmentView->buttonSendRequest;
        button->click();
        // The button is disabled right on the click, before any answer, so the student cannot send
        // a second request meanwhile.
        EXPECT_FALSE(button->isEnabled()) << "one request at a time";
        if (!row.alert) {
            ASSERT_TRUE(until([&] { return shown() == "requestStateView"; }));
            EXPECT_EQ(vc->requestStateView->labelTitle->text(), "VMware Request is Sent");
            EXPECT_EQ(vc->requestStateView->labelError->text(),
                      "Your request has been sent.\nWaiting for instructor approval...");
            EXPECT_TRUE(vc->requestStateView->buttonSendRequest->isHidden());
        } else {
            ASSERT_TRUE(until([&] { return alert() != nullptr; }));
            // Only rows with an alert text check it.
            if (*row.alert) {
                EXPECT_EQ(alert()->informativeText(), row.alert);
            }
            // After a refusal the button is enabled again and the same view stays.
            EXPECT_TRUE(button->isEnabled()) << "the student may send again";
            EXPECT_EQ(shown(), "virtualEnvironmentView");
            dismissAlert();
        }
        TearDown();
        SetUp();
    }
}

// Polls follow each answer by exactly 3 s, one at a time, until a Boolean "allowed" arrives.
TEST_F(ChecksWindowTest, DecisionPollRules) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "approved" : "denied");
        machine.virtualMachine = true;
        open({});
        const std::string poll = "external_notifications/check_v_m_permission/";
        steer(poll, {{"body", {{"status", "pending"}}}});
        // The four answers are queued in order: pending, an "allowed" given as the string "true"
        // (not a Boolean), a 502 error page, then a Boolean decision; only the last one ends the
        // polling, so four polls go out.
        steer(poll, {{"body", {{"status", "done"}, {"allowed", "true"}}}});
        steer(poll, {{"status", 502}, {"raw", "<html>Bad Gateway</html>"}});
        steer(poll, {{"body", {{"status", "done"}, {"allowed", allowed}}}});
        vc->virtualEnvironmentView->buttonSendRequest->click();
        ASSERT_TRUE(until([&] { return sentTo("check_v_m_permission/").size() == 1; }));
        const auto first = sentTo("check_v_m_permission/")[0];
        // Each answer arrives while virtual time stands still; the next poll waits 3 s for it.
        for (int n = 2; n <= 4; ++n) {
            // Waits until the previous poll is answered and its follow-up is scheduled as a timer;
            // the pump and the 2999 ms then show that no early or second poll goes out.
            ASSERT_TRUE(until([&] {
                return clock.pendingTimers() > 0 &&
                       sentTo("check_v_m_permission/").size() == std::size_t(n - 1);
            }));
            pump();
            EXPECT_EQ(sentTo("check_v_m_permission/").size(), std::size_t(n - 1)) << "never two at once";
            clock.advance(Millis(2999));
            pump();
            EXPECT_EQ(sentTo("check_v_m_permission/").size(), std::size_t(n - 1));
            // The last millisecond brings the total to exactly 3000 ms, when the next poll is due.
            clock.advance(Millis(1));
            ASSERT_TRUE(until([&] { return sentTo("check_v_m_permission/").size() == std::size_t(n); }));
        }
        const auto times = sentTo("check_v_m_permission/");
        // Every gap between polls is exactly 3000 ms of virtual time.
        for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], Millis(3000));
        EXPECT_EQ(times.front(), first);
        if (allowed) {
            ASSERT_TRUE(until([&] { return !vc; }));
            EXPECT_EQ(dashboards, 1);
        } else {
            ASSERT_TRUE(until([&] {
                return vc->requestStateView && vc->requestStateView->state == SendRequestView::State::denied;
            }));
            EXPECT_EQ(vc->requestStateView->labelError->text(),
                      "Your request was denied by the instructor.\nYou may close this application.");
            // A denial shows in the request view itself, with no warning alert over the window.
            EXPECT_FALSE(vc->hostWindow()->warningAlert);
        }
        // Ten more seconds, in 1 s steps, must not bring a fifth poll.
        advance(Millis(10000), Millis(1000));
        EXPECT_EQ(sentTo("check_v_m_permission/").size(), 4u) << "no poll after the decision";
        TearDown();
        SetUp();
    }
}

// ------------------------------------------------------------------------ companion

// The phone comes with the third request (10 s): the channel announces it to the phone and the
// instructor once, no further request goes out and the 20 s error view never comes, even when
// the check window stays open for the accessibility tutorial past 20 s.
TEST_F(ChecksWindowTest, CompanionArrivesAtTenSeconds) {
    BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::fresh<MQTT>(channelContext);  // a channel to this broker
    checks.replaced.connectChannel = nullptr;
    checks.replaced.publishCompanionPresent = nullptr;
    for (const bool accessibility : {true, false}) {
        SCOPED_TRACE(accessibility ? "straight to the dashboard" : "through the accessibility tutorial");
        machine.accessibility = accessibility;
        // The server keeps its request log across both rounds, so each round counts from its own
        // starting point.
        const std::size_t before = server.requests("mod_api/check_mobile_server_com/").size();
        const auto requests = [&] {
            return server.requests("mod_api/check_mobile_server_com/").size() - before;
        };
        open({.mobile = true});
        EXPECT_EQ(vc->statusText(), "Connecting to Zelvan Companion App...");
        ASSERT_TRUE(until([&] { return MQTT::shared().isConnected(); }));
        BrokerPeer peer(broker);
        // The peer listens on the topic for the phone being online, to see what the check window
        // announces and how often.
        ASSERT_TRUE(peer.subscribe(MQTT::shared().publisherString(MQTT::Publisher::mobileOnline)));
        // The first companion request goes out at once and the second 5 s later; the phone is
        // marked present before the third, due at 10 s.
        ASSERT_TRUE(until([&] { return requests() == 1; }));
        advance(Millis(5000));
        ASSERT_TRUE(until([&] { return requests() == 2; }));
        server.admin("companion",
                     {{"event", eventCode}, {"student", std::to_string(studentCode)}, {"present", true}});
        advance(Millis(5000));
        // With accessibility the window closes for the dashboard; without it the accessibility
        // tutorial keeps the window open.
        ASSERT_TRUE(until([&] { return accessibility ? !vc : tutorial() != nullptr; }));
        QString topic;
        QByteArray payload;
        ASSERT_TRUE(peer.next(&topic, &payload));
        EXPECT_EQ(
            nlohmann::json::parse(payload.toStdString()),
            (nlohmann::json{{"online", true}, {"stream", false}, {"monitor_type", 0}, {"End_Exam", false}}));
        // Another 11 s takes the open window past the 20 s mark without the companion error view.
        advance(Millis(11000), Millis(500));
        EXPECT_NE(shown(), "mobileTestErrorView");
        // Granting accessibility lets the tutorial's re-check go on, and the window then closes.
        machine.accessibility = true;
        advance(Millis(5000), Millis(500));
        ASSERT_TRUE(until([&] { return !vc; }));
        advance(Millis(10000), Millis(500));
        // Only the three requests up to the phone's arrival went out, the dashboard opened once,
        // and a further 300 ms wait on the peer brings no second announcement.
        EXPECT_EQ(requests(), 3u) << "no request after the phone came";
        EXPECT_EQ(dashboards, 1);
        EXPECT_FALSE(peer.next(&topic, &payload, std::chrono::milliseconds(300))) << "announced once";
        // The phone is marked absent and the channel made afresh so the second round starts with
        // no companion.
        server.admin("companion",
                     {{"event", eventCode}, {"student", std::to_string(studentCode)}, {"present", false}});
        dashboards = 0;
        test::fresh<MQTT>(channelContext);
    }
}

TEST_F(ChecksWindowTest, NoCompanionShowsTheErrorAfterTheFifthRequestAndCanBeWaived) {
    open({.mobile = true});
    // Requests go out every 5 s from the start: at 19.9 s four have gone (0, 5, 10, 15 s) and no
    // step view is shown yet.
    advance(Millis(19900));
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(sentTo("check_mobile_server_com/").size(), 4u);
    // The fifth request goes out at 20 s, and the error view comes with it.
    advance(Millis(100));
    EXPECT_EQ(shown(), "mobileTestErrorView") << "shown when the fifth request goes out";
    EXPECT_TRUE(symbolDrawn(vc->mobileTestErrorView->symbol, QColor(0xFF, 0x95, 0x00)));
    EXPECT_EQ(sentTo("check_mobile_server_com/").size(), 5u);
    // The waiver: the upload, then the decision.
    writeFile(QDir(GlobalConstants::eventFolder("Checks")).filePath("mobile.jpg"),
              QByteArray("\xff\xd8\xff\xd9"));
    vc->mobileTestErrorView->buttonSendRequest->click();
    EXPECT_EQ(vc->statusText(), "Waiting for instructor approval...");
    // The upload comes first; only then does the decision poll begin.
    ASSERT_TRUE(until([&] { return sentTo("check_mobile_permission/").size() == 1; }));
    EXPECT_EQ(server.uploads("external_notifications/allow_no_mobile/").size(), 1u);
    // Approving the mobile waiver and waiting 3 s for the next poll lets the window close for the
    // dashboard.
    decide("mobile", true);
    advance(Millis(3000));
    ASSERT_TRUE(until([&] { return !vc; }));
    EXPECT_EQ(dashboards, 1);
}

TEST_F(ChecksWindowTest, RefusedCompanionWaiverUploadOffersTheRequestAgain) {
    open({.mobile = true});
    advance(Millis(20000));
    ASSERT_EQ(shown(), "mobileTestErrorView");
    // A status other than done refuses the upload, which the student sees as an alert.
    steer("external_notifications/allow_no_mobile/", {{"body", {{"status", "failed"}}}});
    vc->mobileTestErrorView->buttonSendRequest->click();
    ASSERT_TRUE(until([&] { return alert() != nullptr; }));
    dismissAlert();
    EXPECT_EQ(shown(), "mobileTestErrorView");
    EXPECT_TRUE(vc->mobileTestErrorView->buttonSendRequest->isEnabled());
    advance(Millis(10000), Millis(1000));
    // A refused upload starts no polling, so 10 s pass without a permission request.
    EXPECT_TRUE(sentTo("check_mobile_permission/").empty()) << "nothing to wait for";
}

// ------------------------------------------------------------------------ capture

TEST_F(ChecksWindowTest, CaptureCountsTheFacesOfTheWholeFrame) {
    struct Row {
        const char* video;
        const char* text;
        ScanImageVC::Stage stage;
        const char* right;
    };
    // The empty room and the two-person video are refused with a retry message and "No CAM" on the
    // right button; the single face gives the oneFace stage and "Ok".
    const Row rows[] = {
        {"empty-room.mp4", "Please try again.", ScanImageVC::Stage::taken, "No CAM"},
        {"student.mp4", "", ScanImageVC::Stage::oneFace, "Ok"},
        {"two-people.mp4", "Please make sure its only YOU in the frame.", ScanImageVC::Stage::taken,
         "No CAM"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.video);
        useCamera(row.video);
        open({.sameProfile = true});
        ScanImageVC* scan = capture();
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->infoText(), row.text);
        EXPECT_EQ(scan->stage(), row.stage);
        EXPECT_EQ(scan->buttonLeft->text(), "Cancel");
        EXPECT_EQ(scan->buttonRight->text(), row.right);
        EXPECT_EQ(scan->buttonRight->accessibleName(), row.right);
        // The picture kept is always the 444 by 444 square inside the green box, whatever the
        // video shows.
        EXPECT_EQ(scan->infoBox->picture().size(), QSize(444, 444)) << "the square inside the green box";
        if (row.stage == ScanImageVC::Stage::oneFace) {
            scan->buttonRight->click();
            pump();
            EXPECT_FALSE(ScanImageVC::current()) << "Ok closes the capture window";
            EXPECT_TRUE(vc->faceOnlyScaningView->buttonContinue->isEnabled());
            // Ok closes the capture window and stores the square as the profile image, which
            // enables Continue.
            EXPECT_EQ(Response::shared().profileImage()->size(), QSize(444, 444));
        } else {
            // Cancel goes back to the live picture; ending the scan leaves Continue disabled.
            scan->buttonLeft->click();
            pump();
            EXPECT_EQ(scan->stage(), ScanImageVC::Stage::live);
            EXPECT_EQ(scan->infoText(), "Place your face inside the green box");
            EXPECT_TRUE(platform::sharedCamera()->isStreaming()) << "the preview runs again";
            scan->buttonRight->click();
            pump();
            EXPECT_FALSE(ScanImageVC::current());
            EXPECT_FALSE(vc->faceOnlyScaningView->buttonContinue->isEnabled());
        }
        // In every row the closed capture window leaves the camera stopped.
        EXPECT_FALSE(platform::sharedCamera()->isStreaming()) << "a closed capture window stops the camera";
        TearDown();
        SetUp();
    }
}

// The camera picture covers its whole view (aspect fill): a 4:3 frame in the 16:9 preview loses
// strips at its top and bottom and has no bars beside it; around the preview the window is black.
TEST_F(ChecksWindowTest, CapturePreviewFillsItsView) {
    // Red, with blue bands at the top and bottom narrower than what the fill cuts off there.
    const QString video = home.path() + "/banded.mp4";
    QProcess ffmpeg;
    // The video is 640 by 480 red with 40 px blue bands at its top and bottom, 3 s at 10 frames
    // per second.
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "color=c=red:s=640x480:r=10:d=3", "-vf",
                            "drawbox=x=0:y=0:w=640:h=40:color=blue:t=fill,"
                            "drawbox=x=0:y=440:w=640:h=40:color=blue:t=fill",
                            "-pix_fmt", "yuv420p", video});
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    platform::sharedCamera()->replaceSource(std::make_unique<platform::FileCamera>(video, true));
    open({.sameProfile = true});
    vc->didTappedFaceScan();
    ScanImageVC* scan = ScanImageVC::current();
    ASSERT_TRUE(scan);
    // Waits up to 10 s of virtual time for the first frame to reach the preview.
    for (int i = 0; i < 100 && scan->cameraView->shownFrame().isNull(); ++i) advance(Millis(100));
    ASSERT_FALSE(scan->cameraView->shownFrame().isNull());
    pump();

    const QImage view = scan->cameraView->grab().toImage();
    // Fill into 960 by 540 scales by max(960/640, 540/480) = 1.5 to 960 by 720, cutting 90 view
    // pixels (60 source pixels) from the top and the bottom, more than the 40 px bands.
    ASSERT_EQ(view.size(), QSize(960, 540));
    int notRed = 0;
    // Every third pixel inside a one-pixel border must be red; blue from the bands or dark bars
    // beside the picture would count as not red.
    for (int y = 1; y < view.height() - 1; y += 3)
        for (int x = 1; x < view.width() - 1; x += 3) {
            const QColor c = view.pixelColor(x, y);
            if (!(c.red() > 180 && c.green() < 80 && c.blue() < 80)) ++notRed;
        }
    EXPECT_EQ(notRed, 0) << "corners: " << view.pixelColor(2, 2).name().toStdString() << " "
                         << view.pixelColor(957, 270).name().toStdString();
    // The strip under the preview, between the buttons, as the display shows it.
    QWidget* window = scan->window();
    QImage shown;
    // Grabs the window from the screen until the preview's centre shows red, which means the
    // window is really on the display.
    ASSERT_TRUE(until([&] {
        shown = window->screen()->grabWindow(window->winId()).toImage();
        const QColor middle = shown.pixelColor(scan->mapTo(window, QPoint(480, 270)));
        return middle.red() > 180 && middle.green() < 80;  // the window is on the display
    }));
    // y = 552 lies below the 540 px preview, in the strip between the buttons, which must be close
    // to black.
    const QColor strip = shown.pixelColor(scan->mapTo(window, QPoint(480, 552)));
    EXPECT_LT(std::max({strip.red(), strip.green(), strip.blue()}), 30) << strip.name().toStdString();
}

// Without a camera the student asks to sit the exam without one; approved, the microphone step
// still follows when the event uses the microphone.
TEST_F(ChecksWindowTest, NoCameraRequestThenMicrophone) {
    // Without a camera the capture window offers the no-camera button.
    machine.camera = false;
    open({.recordFace = true, .microphone = true});
    vc->didTappedFaceScan();
    ScanImageVC* scan = ScanImageVC::current();
    ASSERT_TRUE(scan);
    pump();
    ASSERT_TRUE(scan->buttonNoCamera->isVisible());
    scan->buttonNoCamera->click();
    // The request goes out at once, its button disabled meanwhile.
    EXPECT_EQ(shown(), "requestViewCamera");
    EXPECT_FALSE(vc->requestViewCamera->buttonSendRequest->isEnabled());
    ASSERT_TRUE(until([&] { return shown() == "requestStateView"; }));
    EXPECT_EQ(vc->requestStateView->labelTitle->text(), "NoCam Request is Sent");
    // After approval and the next poll, the microphone step follows because the event uses the
    // microphone, and the camera is marked waived.
    decide("cam", true);
    advance(Millis(3000));
    ASSERT_TRUE(until([&] { return shown() == "audioTestingView"; }));
    EXPECT_TRUE(Monitor::Camera::shared().cameraWaived);
}

// ------------------------------------------------------------------------ manual admission

TEST_F(ChecksWindowTest, ManualAdmissionWithMatchingAndOtherIdCards) {
    struct Row {
        const char* card;
        const char* posative;
        bool allowed;
    };
    // The matching card is expected to be sent with posative "True" and approved; the other card
    // with "False" and denied.
    for (const Row& row : {Row{"astronaut.png", "True", true}, Row{"grace_hopper.jpg", "False", false}}) {
        SCOPED_TRACE(row.card);
        // The student keeps the ID card picture on the Desktop, where the panel starts.
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        QDir().mkpath(desktop);
        // The copy keeps the card's file suffix, and any copy left from the previous row is
        // removed first.
        const QString desktopCard =
            QDir(desktop).filePath(QString("id-card.") + QFileInfo(row.card).suffix());
        QFile::remove(desktopCard);
        ASSERT_TRUE(QFile::copy(facePath(row.card), desktopCard));
        // Uploads are counted from here, since the server keeps them across rows.
        const std::size_t uploadsBefore =
            server.uploads("external_notifications/allow_manual_admission/").size();
        open({.manual = true});
        ASSERT_EQ(shown(), "faceAndIdScaningView");
        ScanImageVC* scan = capture();
        ASSERT_TRUE(scan);
        ASSERT_EQ(scan->stage(), ScanImageVC::Stage::oneFace);
        scan->buttonRight->click();
        pump();
        FaceAndIDScaningView* view = vc->faceAndIdScaningView;
        EXPECT_FALSE(view->buttonContinue->isEnabled()) << "no ID card yet";
        // The ID card through the panel.
        view->buttonBrowseFiles->click();
        pump();
        ASSERT_TRUE(vc->idCardPanel && vc->idCardPanel->isVisible());
        EXPECT_EQ(vc->idCardPanel->labelText(QFileDialog::FileName), "Select ID card");
        // A non-native panel has Qt widgets, so the test can find its name field and file list by
        // their object names.
        EXPECT_TRUE(vc->idCardPanel->testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(QDir(vc->idCardPanel->directory()).absolutePath(),
                  QDir(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation)).absolutePath());
        // The student types the name and presses Enter.
        auto* name = vc->idCardPanel->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_TRUE(name);
        // The panel lists the folder in the background.
        auto* listed = vc->idCardPanel->findChild<QAbstractItemView*>("listView");
        ASSERT_TRUE(listed);
        // The name is typed only once the list has rows, because the panel lists the Desktop in
        // the background.
        ASSERT_TRUE(until([&] { return listed->model()->rowCount(listed->rootIndex()) > 0; }));
        name->setText(QFileInfo(desktopCard).fileName());
        // Enter in the name field accepts the file, as a student would.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(name, &enter);
        pump();
        EXPECT_TRUE(view->buttonContinue->isEnabled());
        // An empty ID number is refused.
        view->buttonContinue->click();
        ASSERT_TRUE(alert());
        EXPECT_EQ(alert()->informativeText(), "The student ID shouldn't be empty!");
        dismissAlert();
        // The surrounding spaces are trimmed before the upload, which carries "AB-123".
        view->idNumber->setText("  AB-123 ");
        view->buttonContinue->click();
        ASSERT_TRUE(until([&] { return sentTo("check_manual_admission/").size() == 1; }));
        const auto uploads = server.uploads("external_notifications/allow_manual_admission/");
        ASSERT_EQ(uploads.size(), uploadsBefore + 1);
        const auto& upload = uploads.back();
        EXPECT_EQ(upload["fields"]["posative"], row.posative);
        EXPECT_EQ(upload["fields"]["id_number"], "AB-123");
        const QImage stored = QImage::fromData(server.storedFile(upload["files"][0]));
        const QSize card = IdentityPicture::scaledSize(facePicture(row.card).size());
        // The stored picture is 400 px high and 300 px wider than the card at its scaled size.
        EXPECT_EQ(stored.size(), QSize(300 + card.width(), 400));
        // A matching card leaves only a status while the request waits; the other card shows the
        // error view right after the upload.
        EXPECT_EQ(shown(), row.allowed ? "" : "faceAndIdScaningErrorView");
        if (row.allowed) {
            EXPECT_EQ(vc->statusText(), "Processing your information, please wait...");
        }
        decide("manual", row.allowed);
        advance(Millis(3000));
        if (row.allowed) {
            ASSERT_TRUE(until([&] { return !vc; }));
            EXPECT_EQ(dashboards, 1);
        } else {
            // A denial shows as the status, with no step view and no dashboard.
            ASSERT_TRUE(until([&] { return vc->statusText() == "Instructor denied your request."; }));
            EXPECT_EQ(shown(), "");
            EXPECT_EQ(dashboards, 0);
        }
        // In both rows the response points at the identity picture file, which has the uploaded
        // size.
        EXPECT_EQ(Response::shared().studentFaceAndIDURL, IdentityPicture::path());
        EXPECT_EQ(QImage(IdentityPicture::path()).size(), QSize(300 + card.width(), 400));
        TearDown();
        SetUp();
    }
}

// The server refuses the admission upload: there is no request to wait for, so the student gets
// the identity view back and may send again.
TEST_F(ChecksWindowTest, RefusedManualAdmissionUploadOffersContinueAgain) {
    open({.manual = true});
    ScanImageVC* scan = capture();
    ASSERT_TRUE(scan);
    scan->buttonRight->click();
    pump();
    // The card is chosen directly, without the file panel.
    vc->didChooseIdCard(facePath("astronaut.png"));
    vc->faceAndIdScaningView->idNumber->setText("AB-123");
    steer("external_notifications/allow_manual_admission/", {{"body", {{"status", "failed"}}}});
    vc->faceAndIdScaningView->buttonContinue->click();
    ASSERT_TRUE(until([&] { return alert() != nullptr; }));
    dismissAlert();
    EXPECT_EQ(shown(), "faceAndIdScaningView");
    EXPECT_TRUE(vc->faceAndIdScaningView->buttonContinue->isEnabled());
    // A refused upload clears the status and starts no polling for 10 s.
    EXPECT_EQ(vc->statusText(), "");
    advance(Millis(10000), Millis(1000));
    EXPECT_TRUE(sentTo("check_manual_admission/").empty()) << "nothing to wait for";
    // Sent again, accepted this time.
    vc->faceAndIdScaningView->buttonContinue->click();
    ASSERT_TRUE(until([&] { return sentTo("check_manual_admission/").size() == 1; }));
}

TEST_F(ChecksWindowTest, IdCardWithoutFaceUploadsNothing) {
    open({.recordFace = true, .manual = true});
    ScanImageVC* scan = capture();
    ASSERT_TRUE(scan);
    scan->buttonRight->click();
    pump();
    // A picture with no face is refused locally: the error view comes, Back returns to the
    // identity view, and nothing is uploaded.
    vc->didChooseIdCard(facePath("fruits.jpg"));
    vc->faceAndIdScaningView->idNumber->setText("77");
    vc->faceAndIdScaningView->buttonContinue->click();
    EXPECT_TRUE(until([&] { return shown() == "faceAndIdScaningErrorView"; }));
    vc->faceAndIdScaningErrorView->backButton->click();
    EXPECT_EQ(shown(), "faceAndIdScaningView");
    pump();
    EXPECT_TRUE(sentTo("allow_manual_admission/").empty()) << "nothing is sent for the refused picture";
}

// ------------------------------------------------------------------------ settings tutorial

// What the tutorial tells the student to do, per desktop: only a Wayland session asks for the
// screen through the desktop's dialog, and only GNOME's asks about its keyboard shortcuts.
TEST(SettingsTutorialGuidance, NamesWhatTheStudentsDesktopAsks) {
    using S = SettingsTutorialVC::Settings;
    using K = platform::AccessKind;
    // The double space after the arrow is part of the expected text.
    const QString preferences = "Open System Preferences ->  Security and Privacy, and give ";
    // Outside Wayland the preferences text is expected; on Wayland screen recording always asks to
    // Share, and accessibility differs only by kind, with the shortcuts text for
    // keyboardShortcuts.
    const struct {
        S settings;
        K kind;
        bool wayland;
        QString text;
    } cases[] = {
        {S::screenRecord, K::accessibility, false, preferences + "screen recording permission by following the steps"},
        {S::screenRecord, K::accessibility, true,
         "Choose Share when the desktop asks to share your screen, and give screen recording permission by "
         "following the steps"},
        {S::screenRecord, K::keyboardShortcuts, true,
         "Choose Share when the desktop asks to share your screen, and give screen recording permission by "
         "following the steps"},
        {S::accessablity, K::accessibility, true, preferences + "Accessiblity & Automation permission by following the steps"},
        {S::accessablity, K::keyboardShortcuts, true,
         "Choose Allow when the desktop asks to inhibit shortcuts, or open Settings ->  Apps -> Zelvan, and give "
         "keyboard shortcuts permission by following the steps"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsTutorialVC::guidance(c.settings, c.kind, c.wayland), c.text)
            << int(c.settings) << " " << int(c.kind) << " " << c.wayland;
}

TEST_F(ChecksWindowTest, ScreenRecordingTutorialWaitsForAccessAndCountsDown) {
    machine.screenRecording = false;
    open({});
    SettingsTutorialVC* t = tutorial();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->labelText->text(),
              "Open System Preferences ->  Security and Privacy, and give screen recording "
              "permission by following the steps");
    // Pictures change every 3 s and the screen-recording set has four, so the fifth picture is the
    // first again.
    QStringList pictures{t->currentPicture()};
    for (int i = 0; i < 4; ++i) {
        advance(Millis(3000), Millis(500));
        pictures << t->currentPicture();
    }
    EXPECT_EQ(pictures, QStringList({"img0", "img1", "2scr", "3scr", "img0"}));
    EXPECT_FALSE(ui::appImage("2scr").isNull());
    const int checks = screenChecks;
    // Two seconds in 250 ms steps bring four re-checks, one every 0.5 s.
    advance(Millis(2000), Millis(250));
    EXPECT_EQ(screenChecks - checks, 4) << "re-checked every 0.5 s";
    machine.screenRecording = true;
    // Once recording is allowed, the next re-check within 500 ms starts the countdown from 3 s
    // with the button disabled.
    advance(Millis(500));
    QStringList countdown{t->button->text()};
    EXPECT_FALSE(t->button->isEnabled());
    for (int i = 0; i < 2; ++i) {
        advance(Millis(1000));
        countdown << t->button->text();
    }
    EXPECT_EQ(countdown, QStringList({"Launch in 3s", "Launch in 2s", "Launch in 1s"}));
    EXPECT_EQ(dashboards, 0);
    // At the end of the countdown the dashboard opens only after the remaining accessibility check
    // passes.
    advance(Millis(1000));
    // Nothing to restart: the checks go on with accessibility and open the dashboard.
    ASSERT_TRUE(until([&] { return !vc && dashboards == 1; }));
    EXPECT_FALSE(tutorial());
}

TEST_F(ChecksWindowTest, AccessibilityTutorialFallsBackToTryAgain) {
    machine.accessibility = false;
    open({});
    SettingsTutorialVC* t = tutorial();
    ASSERT_TRUE(t);
    // The accessibility tutorial is re-checking from the start; its picture set has five pictures
    // before it starts over.
    EXPECT_TRUE(t->isRechecking());
    QStringList pictures{t->currentPicture()};
    for (int i = 0; i < 5; ++i) {
        advance(Millis(3000), Millis(500));
        pictures << t->currentPicture();
    }
    EXPECT_EQ(pictures, QStringList({"img0", "img1", "2acc", "3acc", "4acc", "img0"}));
    // Granted, then taken back before the countdown ends: Try Again again.
    machine.accessibility = true;
    advance(Millis(1000));
    // Access granted for 1 s starts the countdown; taking it away within the next 3 s turns the
    // button into Try Again.
    EXPECT_TRUE(t->isCountingDown());
    machine.accessibility = false;
    advance(Millis(3000));
    EXPECT_EQ(t->button->text(), "Try Again");
    EXPECT_TRUE(t->button->isEnabled());
    EXPECT_TRUE(t->isRechecking());
    // Try Again with access: the channel, then the dashboard.
    machine.accessibility = true;
    // Try Again with access connects the channel and opens the dashboard.
    t->button->click();
    ASSERT_TRUE(until([&] { return !vc && dashboards == 1; }));
}

// ------------------------------------------------------------------------ screen recording on the desktop

// The permission step and the tutorial with the real screen-recording services. On X11 (the test
// display) the check passes at once and no portal is asked. In a Wayland session the desktop
// portal is asked (a stand-in on a private session bus; the frames come from a real PipeWire
// stream): the first check asks, the student declines, the re-checks do not ask again, "Try
// Again" asks once more, and once the student agrees the checks go on to the dashboard.
TEST_F(ChecksWindowTest, ScreenRecordingGoesThroughThePortalOnWaylandOnly) {
    PrivateRuntime runtime;
    PipeWireDaemons daemons;
    // start returns an empty text on success and the reason otherwise.
    const QString failed = daemons.start(runtime);
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    ChildLines monitor;  // the monitor the portal shares: a node of one colour
    // The video peer prints "NODE " and its node id; the lines are read until a non-zero id
    // appears, for up to 10 s.
    monitor.process.start(buildDir() + "/tests/zelvan_pipewire_video_peer",
                          {"source", "zelvan-test-monitor", "Video/Source", "3366cc"});
    quint32 node = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const QString& line : monitor.lines)
                if (line.startsWith("NODE ")) node = line.mid(5).toUInt();
            return node != 0;
        },
        10000))
        << monitor.process.readAllStandardError().toStdString();
    QTemporaryDir busFolder;
    ChildLines bus;
    bus.process.start("dbus-daemon", test::privateBusArguments(busFolder.path()));
    ASSERT_TRUE(waitFor([&] { return !bus.lines.isEmpty(); }, 30000))
        << "dbus-daemon did not start: " << bus.process.readAllStandardError().toStdString();
    const QString address = bus.lines.first();
    // The portal of this session, with what the student answers in its dialog.
    auto startPortal = [&](ChildLines& portal, const QString& answer) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        portal.process.setProcessEnvironment(env);
        portal.process.start(buildDir() + "/tests/zelvan_portal_stand_in",
                             {"--answer", answer, "--node", QString::number(node), "--pipewire",
                              runtime.dir.filePath("pipewire-0")});
        return portal.waitForLine("READY");
    };
    // Counts the portal's Start calls, that is how often the screen was asked for.
    auto calls = [](const ChildLines& portal) {
        return int(std::count_if(portal.lines.begin(), portal.lines.end(),
                                 [](const QString& l) { return l.startsWith("CALL Start"); }));
    };
    // At the end of the test, also after a failed assertion leaves it early, the screen-cast state
    // is reset, its bus connection dropped and the session type restored or unset.
    struct Session {
        bool wasSet = qEnvironmentVariableIsSet("XDG_SESSION_TYPE");
        QByteArray before = qgetenv("XDG_SESSION_TYPE");
        ~Session() {
            platform::ScreenCast::shared().reset();
            QDBusConnection::disconnectFromBus("checks-portal");
            if (wasSet) qputenv("XDG_SESSION_TYPE", before);
            else qunsetenv("XDG_SESSION_TYPE");
        }
    } session;
    platform::ScreenCast& cast = platform::ScreenCast::shared();
    cast.useBusForTesting(QDBusConnection::connectToBus(address, "checks-portal"));
    checks.replaced.screenRecordingCheck = nullptr;
    checks.replaced.screenCaptureProbe = nullptr;
    ChildLines declining;
    ASSERT_TRUE(startPortal(declining, "decline"));

    // On X11 the check passes without a portal call, and the dashboard opens at once.
    qputenv("XDG_SESSION_TYPE", "x11");
    open({});
    EXPECT_EQ(shown(), "closed");
    EXPECT_EQ(dashboards, 1);
    EXPECT_FALSE(tutorial());
    EXPECT_EQ(calls(declining), 0);
    dashboards = 0;

    qputenv("XDG_SESSION_TYPE", "wayland");
    open({});
    ASSERT_TRUE(until([&] { return tutorial() != nullptr; }));
    // After the declined dialog the screen cast is unavailable, and the re-checks in the next 2 s
    // leave the call count at one.
    ASSERT_TRUE(until([&] { return cast.state() == platform::ScreenCast::State::unavailable; }));
    advance(Millis(2000), Millis(250));
    EXPECT_EQ(calls(declining), 1) << "the re-checks do not ask again";
    EXPECT_TRUE(tutorial()->isRechecking());

    // The declining portal is killed before the granting one starts on the same bus, so Try Again
    // reaches the new one.
    declining.process.kill();
    declining.process.waitForFinished(3000);
    ChildLines agreeing;
    ASSERT_TRUE(startPortal(agreeing, "grant"));
    tutorial()->button->click();
    ASSERT_TRUE(until([&] { return cast.state() != platform::ScreenCast::State::asking; }));
    // The state has to leave asking; granted is required, and unavailableReason tells why when it
    // is not.
    ASSERT_EQ(cast.state(), platform::ScreenCast::State::granted) << cast.unavailableReason().toStdString();
    EXPECT_EQ(calls(agreeing), 1);
    advance(Millis(500));
    EXPECT_TRUE(tutorial()->isCountingDown());
    advance(Millis(3000), Millis(500));
    ASSERT_TRUE(until([&] { return !vc && dashboards == 1; }));
    EXPECT_FALSE(tutorial());
    // The count stays at one through the countdown: a granted cast is not asked for again.
    EXPECT_EQ(calls(agreeing), 1);
}

// ------------------------------------------------------------------------ the instructor's console

// The instructor decides in the console page of the local exam server (a real browser engine;
// the server's console on a real broker, the check window's channel on the same broker): Approve
// on the silent microphone's request lets the check window go on to the dashboard.
TEST_F(ChecksWindowTest, ApprovalInTheConsoleLetsTheChecksGoOn) {
    BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::fresh<MQTT>(channelContext);  // a channel to this broker
    ExamServerFixture::Options withConsole;
    withConsole.arguments = broker.consoleArguments();
    ExamServerFixture consoleServer(withConsole);
    ASSERT_TRUE(consoleServer.running());
    consoleServer.useAsService();
    checks.replaced.connectChannel = nullptr;

    QWebEngineProfile profile;
    QWebEnginePage console(&profile);
    // Whether a script gives true in the console page, asked until it does or time runs out.
    auto consoleShows = [&](const QString& script) {
        return until([&] {
            std::optional<bool> answer;
            console.runJavaScript("(() => { try { return !!(" + script +
                                      "); } catch (e) { return false; } })()",
                                  [&](const QVariant& v) { answer = v.toBool(); });
            waitFor([&] { return answer.has_value(); }, 5000, &clock);
            return answer.value_or(false);
        });
    };
    console.load(QUrl(consoleServer.baseURL() + "console/"));

    // The student logged in as the client does; the check window asks for the microphone waiver.
    const nlohmann::json login =
        consoleServer
            .send(Router::Account::addNotRegStudent({{"e_code", eventCode}, {"s_name", "Ada Student"}}))
            .json();
    const qint64 code = std::stoll(login.value("student_code", std::string("0")));
    ASSERT_GT(code, 0) << login.dump();
    useMicrophone(silence());
    // The returned reference lets the logged-in student's code replace the fixture's fixed one.
    useEvent({.microphone = true}).studentCode = code;
    vc = FaceIDScaningVC::present(checks);
    // The request is sent only after the channel connects to the broker the console uses.
    ASSERT_TRUE(until([] { return MQTT::shared().isConnected(); }));
    vc->audioTestingView->buttonNext->click();
    for (int i = 0; i < 150 && shown() != "audioTestingErrorView"; ++i) advance(Millis(100));
    ASSERT_EQ(shown(), "audioTestingErrorView");
    vc->audioTestingErrorView->buttonSendRequest->click();
    ASSERT_TRUE(until([&] { return shown() == "requestStateView"; }));

    // Finds the Approve control in the console row for this student's code.
    const QString approve =
        QString("document.querySelector('[data-student=\"%1\"] [data-decision=approve]')").arg(code);
    ASSERT_TRUE(consoleShows(approve + " !== null")) << "the console shows no Approve for the request";
    console.runJavaScript(approve + ".click()");
    // The console's click is seen in the server's admissions before the client polls again.
    ASSERT_TRUE(until([&] { return consoleServer.admin("admissions")["admissions"][0]["allowed"] == true; }));
    EXPECT_TRUE(vc) << "still waiting for the next poll";
    // The next poll, 3 s after the last answer, reads the approval and closes the window.
    advance(Millis(3000));
    ASSERT_TRUE(until([&] { return !vc; }));
    EXPECT_TRUE(Monitor::Microhone::shared().microphoneWaived);
    EXPECT_EQ(dashboards, 1);
    // The console then shows the request as approved in the student's row.
    EXPECT_TRUE(consoleShows(QString("document.querySelector('[data-student=\"%1\"] .admissions')"
                                     ".textContent.includes('approved')")
                                 .arg(code)));
}

// ------------------------------------------------------------------------ finish

TEST_F(ChecksWindowTest, DashboardIsAskedForAgainEvery300ms) {
    std::vector<Scheduler::Clock::time_point> asked;
    // The dashboard refuses twice and accepts the third time; the test expects the asks 300 ms
    // apart and the window closed after the third.
    checks.replaced.showDashboard = [&] {
        asked.push_back(clock.now());
        return asked.size() == 3;
    };
    open({});
    advance(Millis(1000));
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1] - asked[0], Millis(300));
    EXPECT_EQ(asked[2] - asked[1], Millis(300));
    EXPECT_FALSE(vc);
}

// The check window goes (here: the channel failed) while the capture window is open: the
// capture window closes with it and the camera stops.
TEST_F(ChecksWindowTest, CaptureWindowClosesWithTheCheckWindow) {
    std::function<void(std::optional<AppError>)> connected;
    // The connect callback is kept instead of answered, so the test decides when the channel
    // answers: here with a failure while the capture window is open.
    checks.replaced.connectChannel = [&](auto done) { connected = done; };
    open({.recordFace = true});
    ASSERT_TRUE(capture());
    ASSERT_TRUE(connected);
    // The failure brings an alert; after it is dismissed the check window closes, the capture
    // window closes with it, the camera stops and the dashboard still opens once.
    connected(AppError::custom("refused"));
    pump();
    dismissAlert();
    ASSERT_TRUE(until([&] { return !vc; }));
    pump();
    EXPECT_FALSE(ScanImageVC::current());
    EXPECT_FALSE(platform::sharedCamera()->isStreaming());
    EXPECT_EQ(dashboards, 1);
}

TEST_F(ChecksWindowTest, ChannelFailureAlertsThenOpensTheDashboard) {
    // The failure is posted, so the alert comes on the pump in open; the dashboard waits until the
    // alert is dismissed.
    checks.replaced.connectChannel = [](auto done) {
        Scheduler::shared().post([done] { done(AppError::custom("refused")); });
    };
    open({.microphone = true});
    ASSERT_TRUE(alert());
    EXPECT_EQ(alert()->text(), "Unable to connect server");
    EXPECT_EQ(alert()->informativeText(),
              "Please enter your system password to validate your computer in order to connect exam server");
    EXPECT_EQ(dashboards, 0);
    dismissAlert();
    ASSERT_TRUE(until([&] { return !vc; }));
    EXPECT_EQ(dashboards, 1);
}

// Every control of the check screens can be reached by its name.
TEST_F(ChecksWindowTest, EveryControlHasAnAccessibleName) {
    // Manual admission and the microphone put the identity, ID number and microphone controls into
    // the window along with the capture window's buttons.
    open({.manual = true, .microphone = true});
    ScanImageVC* scan = capture();
    ASSERT_TRUE(scan);
    QList<QWidget*> controls;
    // Buttons, text fields and progress bars under the check window and the capture window are
    // collected; at least six are expected, and each must have an accessible name.
    for (QWidget* root : {static_cast<QWidget*>(vc.data()), static_cast<QWidget*>(scan)})
        for (QWidget* w : root->findChildren<QWidget*>())
            if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
                qobject_cast<QProgressBar*>(w))
                controls << w;
    EXPECT_GE(controls.size(), 6);
    for (QWidget* w : controls)
        EXPECT_FALSE(w->accessibleName().isEmpty())
            << w->metaObject()->className() << " " << w->objectName().toStdString();
}

}  // namespace
