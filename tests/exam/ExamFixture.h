#pragma once
// The fixture of the exam-screen suites (the exam screen, its faults, the camera road): the local
// exam server as the service, a real mosquitto broker over TLS, the face models, the file-fed
// camera seeing an empty room and a virtual clock, with the shared monitors and exam reset and the
// channel and exam screen built afresh for each test. A suite names its event and adds what it needs around the common set-up
// (the hooks below); a parameterised suite adds ::testing::WithParamInterface.
#include "BrokerFixture.h"
#include "ExamServerFixture.h"
#include "browser/BrowserService.h"
#include "core/Logger.h"
#include "exam/ExamScreen.h"
#include "face/FaceModels.h"
#include "face/FaceTestSupport.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/CompanionLink.h"
#include "messaging/ChannelContext.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/Microhone.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/SystemMonitor.h"
#include "platform/Camera.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace zelvan::test {

struct SilentSounds : SoundPlayer {
    void play(const QString&) override {}
};

// What the exam screen sends first: the suite's identity report and a machine description of
// its own.
struct FixtureReports : ExamStartReports {
    std::function<void()> identity;
    void sendIdentityReport() override {
        if (identity) identity();
    }
    std::optional<QByteArray> systemInfo() override { return QByteArray("Machine: test\n"); }
};

class ExamFixture : public ::testing::Test {
public:
    // Without the test display every test skips itself. Then: services, the suite's event,
    // a fresh exam screen; the log is read from here on (logSinceStart).
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY"))
            GTEST_SKIP() << "needs the X display of ZELVAN_TEST_DISPLAY";
        beforeServices();
        startServices();
        if (HasFatalFailure()) return;
        installEvent(examEvent(), 1);
        beforeExamScreen();
        reports.identity = identityReport();
        freshExamScreen();
        logStart = QFile(Logger::shared().path()).size();
    }

    void TearDown() override {
        if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY")) return;
        ::unsetenv("ZELVAN_FFMPEG");
        stopExamScreen();
        afterExamScreen();
        Scheduler::setShared(nullptr);
    }

    // The event the exam runs; eventType 1: an LMS launch.
    virtual Response::Event examEvent() const = 0;
    // Hooks of the suites: before the services start, before the exam screen is made (the event
    // is in place), after it has gone; and what an identity report does.
    virtual void beforeServices() {}
    virtual void beforeExamScreen() {}
    virtual void afterExamScreen() {}
    virtual std::function<void()> identityReport() { return [] {}; }

    // The fields of a sample event of the local server (code "LMS-QUIZ-0001", 45 minutes, with an
    // exam URL) taken by the test student; the student of the test media is the reference photo.
    static Response::Event sampleEvent(const QString& name) {
        Response::Event e;
        e.eventName = name;
        e.eventCode = "LMS-QUIZ-0001";
        e.studentCode = 4711;
        e.studentName = "Ada Student";
        e.withURL = true;
        e.proctorMethod = 1;
        return e;
    }

    // The event becomes the current one, with the student's reference photo.
    static void installEvent(const Response::Event& event, int eventType) {
        test::fresh<Response>();
        Response::shared()._event = event;
        Response::shared().eventType = eventType;
        Response::shared().setProfileImage(QImage(testMedia("faces/astronaut.png")));
    }

    // An attempt still open closes as at the end of an exam; then every monitor is built afresh.
    static void resetMonitors() {
        Monitor::Camera::shared().stop();
        test::fresh<Monitor::Camera>();
        test::fresh<Monitor::Microhone>();
        test::fresh<Monitor::System>();
        test::fresh<Monitor::Screen>();
        test::fresh<Monitor::Mobile>(&sharedCompanionChannel());
    }

    // Server, broker, models and clock; the network and the channel forget earlier tests.
    // Fatal failures end the caller's SetUp (check HasFatalFailure / IsSkipped after it).
    void startServices() {
        ASSERT_TRUE(server.running());
        server.useAsService();
        ASSERT_TRUE(broker.start());
        broker.applySettings();
        static const bool models = loadFaceModels(yunetModel(), sfaceModel());
        ASSERT_TRUE(models);
        Scheduler::setShared(&clock);
        test::fresh<Network>();
        test::fresh<Network::Que>();
        static const ExamChannelContext channelContext;
        test::fresh<MQTT>(channelContext);
    }

    // The camera sees an empty room; monitors and exam start afresh with silent sounds, and a new
    // exam screen is installed with the fixture's reports.
    ExamScreenController& freshExamScreen() {
        platform::sharedCamera()->replaceSource(
            std::make_unique<platform::FileCamera>(testMedia("camera/empty-room.mp4"), true));
        resetMonitors();
        test::fresh<Exam>();
        Exam::shared().setSoundPlayer(std::make_shared<SilentSounds>());
        ExamScreenController& screen = test::fresh<ExamScreenController>(reports);
        screen.install();
        // The browser's tabs hand the exam's requests to this exam screen.
        test::fresh<BrowserService>(BrowserHost{screen, ExamScreenController::chatPanel(),
                                                BrowserHost::builtIn().examMode, BrowserHost::builtIn().downloads});
        return screen;
    }

    // Closes the exam screen, the browser, the monitors, the channel and every window.
    void stopExamScreen() {
        // The browser goes first: its windows hand the exam's requests to the exam screen.
        BrowserService::closeService();
        test::dropFresh<BrowserService>();
        test::dropFresh<ExamScreenController>();
        resetMonitors();
        platform::sharedCamera()->replaceSource(nullptr);
        drain();
        test::dropFresh<MQTT>();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->close();
        drain();
        test::fresh<Exam>();
    }

    // The work queued up to now on the virtual clock and in Qt's event queue has run: a marker
    // posted behind each has.
    void drain() {
        bool onClock = false, onQt = false;
        clock.post([&] { onClock = true; });
        QMetaObject::invokeMethod(qApp, [&] { onQt = true; }, Qt::QueuedConnection);
        waitFor([&] { return onClock && onQt; }, 60000, &clock);
    }

    // Moves virtual time a second at a time until pred holds; the virtual seconds it took, or -1.
    int settle(const std::function<bool()>& pred, int virtualSeconds) {
        for (int i = 0; i <= virtualSeconds; ++i) {
            if (waitFor(pred, 300, &clock)) return i;
            clock.advance(std::chrono::milliseconds(1000));
        }
        return pred() ? virtualSeconds : -1;
    }

    // What the log says since logStart (set where the test's own part begins).
    QString logSinceStart() const {
        QFile f(Logger::shared().path());
        if (!f.open(QIODevice::ReadOnly)) return {};
        f.seek(logStart);
        return QString::fromUtf8(f.readAll());
    }

    ExamServerFixture server;
    BrokerFixture broker;
    VirtualScheduler clock;
    FixtureReports reports;
    qint64 logStart = 0;
};

}  // namespace zelvan::test
