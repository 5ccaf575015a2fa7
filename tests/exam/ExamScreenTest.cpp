// The exam screen end to end: the dashboard, the start request, the monitors, the instructor
// channel, the end procedure and the session-end screen against the local exam server, a real
// mosquitto broker over TLS, real ffmpeg and the lockdown browser, in virtual time where it can be.
#include "exam/ExamScreen.h"
#include "ExamFixture.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/CloseBrowserVC.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "face/FaceModels.h"
#include "messaging/Chat.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/MQTT.h"
#include "messaging/Pairing.h"
#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"
#include "monitoring/PermissionHandler.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/SystemMonitor.h"
#include "exam/Warnings.h"
#include "platform/Camera.h"
#include "platform/DeviceAccess.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/TestSupport.h"
#include "support/WindowStacking.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QWindow>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const std::string kSingle = "external_notifications/upload_single_cheat/";
const std::string kStart = "mod_api/inv_stu_start_exam/";
const QString kEventCode = "LMS-QUIZ-0001";  // a sample event of the local server (with_url, 45 minutes)

std::vector<std::string> fileNames(const nlohmann::json& uploads) {
    std::vector<std::string> names;
    for (const auto& u : uploads) names.push_back(u["files"][0]["file_name"].get<std::string>());
    return names;
}

// The first upload of the route under this file name (null when none arrived).
nlohmann::json uploadNamed(const nlohmann::json& uploads, const std::string& name) {
    for (const auto& u : uploads)
        if (u["files"][0]["file_name"] == name) return u;
    return nullptr;
}

// Asks the window manager to close a window, as its close button and its Alt+F4 do.
void askWindowManagerToClose(QWidget* window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    ASSERT_TRUE(c);
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 17, "_NET_CLOSE_WINDOW"), nullptr);
    ASSERT_TRUE(reply);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = static_cast<xcb_window_t>(window->winId());
    ev.type = reply->atom;
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = 2;  // a pager or tool acting for the user
    free(reply);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
}

// The window manager has handled everything sent to it before: it answers a request for the
// frame extents of a new window, sent now, by setting them on that window.
void windowManagerCaughtUp() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    ASSERT_TRUE(c);
    auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    };
    const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS"), extents = atom("_NET_FRAME_EXTENTS");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = probe;
    ev.type = request;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
    const bool answered = waitFor([&] {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
        const bool set = r && xcb_get_property_value_length(r) == 16;
        free(r);
        return set;
    }, 10000);
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    ASSERT_TRUE(answered) << "the window manager did not answer";
}

// Keys typed on the real keyboard (XTEST, as the window manager sees a student's keys) while the
// widget's window has the focus; the widget takes the keyboard focus inside it first.
void pressKeys(QWidget* widget, const QString& keys) {
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    ASSERT_FALSE(xdotool.isEmpty()) << "needs xdotool (scripts/install-deps.sh)";
    QProcess::execute(xdotool, {"windowactivate", "--sync", QString::number(widget->window()->winId())});
    widget->setFocus();
    QProcess::execute(xdotool, {"key", keys});
}

// Every line of the label's text shows: the label is as high as its lines at its width.
void expectWholeText(QLabel* label) {
    QApplication::processEvents();
    ASSERT_TRUE(label->isVisible());
    EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    const QRect needed = label->fontMetrics().boundingRect(
        QRect(0, 0, label->contentsRect().width(), 10000), Qt::TextWordWrap | Qt::AlignCenter, label->text());
    EXPECT_LE(needed.width(), label->contentsRect().width()) << label->text().toStdString();
}

class ExamScreenTest : public ExamFixture {
protected:
    // The event the exam runs: the sample LMS-style event of the local server, with the companion
    // phone so that the phone hears the end.
    Response::Event examEvent() const override {
        Response::Event e = sampleEvent("Biology 101: Quiz 1");
        e.eventCode = kEventCode;
        e.mobile = true;
        e.recordingType = Response::ClosetEvent::RecordingType::full;
        return e;
    }
    void beforeExamScreen() override { DeviceScaner::shared().reset(); }
    std::function<void()> identityReport() override {
        return [this] { ++identityReports; };
    }

    void useEvent(int eventType) { installEvent(examEvent(), eventType); }

    // Runs the event loop and the virtual clock's work without moving time until pred holds.
    bool until(const std::function<bool()>& pred, int limitMs = 60000) {
        return waitFor(pred, limitMs, &clock);
    }
    // Moves virtual time one second at a time (letting real work in between) until pred holds.
    bool settle(const std::function<bool()>& pred, int virtualSeconds = 120) {
        for (int i = 0; i <= virtualSeconds; ++i) {
            if (waitFor(pred, 300, &clock)) return true;
            clock.advance(1000ms);
        }
        return pred();
    }
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1000ms);
            drain();
        }
    }

    // The instructor publishes on the student's own topic.
    bool instructorSays(const std::string& type, const nlohmann::json& value) {
        const nlohmann::json payload{{"user", "Instructor"}, {"type", type}, {"value", value}};
        return peer->publish(MQTT::shared().topicString(MQTT::Topic::sub),
                             QByteArray::fromStdString(payload.dump()));
    }

    // Starts a login event up to the running exam with its monitors on and the channel connected.
    ui::Window* startLoginExam() {
        ui::Window* w = ExamScreenController::shared().showDashboard();
        EXPECT_TRUE(settle([] { return Exam::shared().isRunning; }, 20));
        EXPECT_TRUE(until([] { return MQTT::shared().isConnected(); }, 30000));
        peer = std::make_unique<BrokerPeer>(broker);
        EXPECT_TRUE(peer->connected());
        EXPECT_TRUE(peer->subscribe(MQTT::shared().publisherString(MQTT::Publisher::mobileOnline)));
        return w;
    }

    // Waits for the companion status that tells the phone the exam ended.
    bool phoneHearsTheEnd() {
        QString topic;
        QByteArray payload;
        while (peer->next(&topic, &payload, 10s)) {
            const auto status = nlohmann::json::parse(payload.toStdString(), nullptr, false);
            if (status.is_object() && status.value("End_Exam", false)) return true;
        }
        return false;
    }

    // The final screen refuses every way of closing it: its own close, the window manager's, Alt+F4.
    void expectCloseRefused(ui::Window* w) {
        w->close();
        askWindowManagerToClose(w);
        pressKeys(w, "alt+F4");
        ASSERT_NO_FATAL_FAILURE(windowManagerCaughtUp());
        drain();  // its close requests, delivered before its answer, have been handled
        EXPECT_TRUE(w->isVisible()) << "the final screen closed before everything was sent";
    }

    std::unique_ptr<BrokerPeer> peer;
    int identityReports = 0;
};

}  // namespace

TEST_F(ExamScreenTest, LoginEventFromStartRequestToTheLastUpload) {
    ExamScreenController& screen = ExamScreenController::shared();
    ui::Window* w = screen.showDashboard();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), QSize(703, 521));
    EXPECT_TRUE(w->joinsAllWorkspaces());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    ASSERT_TRUE(settle([] { return Exam::shared().isRunning; }, 20));
    EXPECT_EQ(server.requests(kStart).size(), 1u);
    EXPECT_EQ(Exam::shared().time, 45 * 60) << "the server's remaining time";
    EXPECT_EQ(screen.showDashboard(), w) << "the running exam keeps its window";

    // Monitoring: reports, channel, monitors, browser.
    EXPECT_EQ(identityReports, 1);
    ASSERT_TRUE(until([&] { return uploadNamed(server.uploads(kSingle), "system_info.txt") != nullptr; }));
    ASSERT_TRUE(until([] { return MQTT::shared().isConnected(); }, 30000));
    EXPECT_TRUE(Monitor::System::shared().isScaning);
    EXPECT_TRUE(Monitor::Camera::shared().isOn);
    EXPECT_TRUE(Monitor::Screen::shared().timer.has_value()) << "full recording starts with monitoring";
    ASSERT_TRUE(BrowserService::exists());
    EXPECT_FALSE(BrowserService::shared().managedWindows.empty());
    peer = std::make_unique<BrokerPeer>(broker);
    ASSERT_TRUE(peer->subscribe(MQTT::shared().publisherString(MQTT::Publisher::mobileOnline)));

    // The dashboard's connector control, by the real keyboard (XTEST, as the window manager sees a
    // student's key): the connector window opens above the full-screen exam browser in the window
    // manager's stacking, and Escape closes it.
    QPushButton* connector = screen.dashboard()->connectorButton();
    EXPECT_TRUE(connector->isVisible()) << "the event uses a companion phone";
    EXPECT_EQ(connector->accessibleName(), "Companion connector");
    const auto key = [](QWidget* to, int code) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier), release(QEvent::KeyRelease, code, Qt::NoModifier);
        QApplication::sendEvent(to, &press);
        QApplication::sendEvent(to, &release);
    };
    pressKeys(connector, "space");
    ASSERT_TRUE(until([] { return Companion::connectorWindowController() != nullptr; }, 10000));
    ASSERT_TRUE(Companion::connectorWindowController() && Companion::connectorWindowController()->window());
    QPointer<ui::Window> panel = Companion::connectorWindowController()->window();
    EXPECT_TRUE(panel->isVisible());
    BrowserWindow* examBrowser = BrowserService::shared().mainBrowserWindow();
    ASSERT_TRUE(examBrowser && panel->windowHandle());
    EXPECT_EQ(panel->windowHandle()->transientParent(), examBrowser->window()->windowHandle());
    EXPECT_TRUE(until([&] { return test::stackedAbove(panel, examBrowser); }, 10000))
        << "the window manager does not stack the connector window above the full-screen exam browser: "
        << test::describeStacking(panel, examBrowser);
    key(panel, Qt::Key_Escape);
    EXPECT_TRUE(until([&] { return Companion::connectorWindowController() == nullptr; }, 5000));
    EXPECT_TRUE(!panel || !panel->isVisible());

    // A notice the instructor sends to every student opens above the full-screen exam as well.
    ASSERT_TRUE(instructorSays("public_chat", "Ten minutes left"));
    ASSERT_TRUE(until([] { return InstructorNotice::controller() && InstructorNotice::controller()->window() &&
                                  InstructorNotice::controller()->window()->isVisible(); }, 10000));
    QPointer<ui::Window> notice = InstructorNotice::controller()->window();
    EXPECT_TRUE(until([&] { return test::stackedAbove(notice, examBrowser); }, 10000))
        << "the instructor's notice is hidden behind the exam: " << test::describeStacking(notice, examBrowser);
    notice->close();

    // Evidence while the exam runs: the camera sees an empty room, the screen is recorded.
    advance(12);
    EXPECT_GT(Monitor::Screen::shared().currentImageIndex, 24) << "recording pictures were taken";

    // The instructor leaves one minute; the minute tick ends the exam.
    ASSERT_TRUE(instructorSays("diff_in_duration", "-44"));
    ASSERT_TRUE(until([] { return Exam::shared().time == 60; }, 10000));
    advance(60);
    ASSERT_TRUE(until([] { return Exam::shared().isEnd; }, 10000));
    EXPECT_TRUE(phoneHearsTheEnd()) << "End_Exam reaches the phone before the channel closes";
    EXPECT_TRUE(until([] { return !MQTT::shared().isConnected(); }, 10000));
    EXPECT_TRUE(until([] { return BrowserService::shared().managedWindows.empty(); }, 10000));
    EXPECT_FALSE(Exam::shared().isRunning);
    EXPECT_FALSE(Monitor::System::shared().isScaning);
    EXPECT_FALSE(Monitor::Camera::shared().isOn);
    EXPECT_TRUE(screen.isEnding());

    // The session-end screen in the exam window, waiting.
    CloseBrowserVC* close = screen.closeScreen();
    ASSERT_TRUE(close);
    EXPECT_EQ(w->contentViewController(), close);
    EXPECT_EQ(close->label()->text(), CloseBrowserVC::waitingText());
    expectWholeText(close->label());
    EXPECT_EQ(close->button()->text(), "Close Browser");
    EXPECT_FALSE(close->isCloseButtonEnabled());
    expectCloseRefused(w);

    // Report, screen recording and then the end.
    ASSERT_TRUE(settle([&] { return close->isSessionEnded; }, 60));
    const nlohmann::json uploads = server.uploads(kSingle);
    const nlohmann::json report = uploadNamed(uploads, "report.csv");
    const nlohmann::json piece = uploadNamed(uploads, "Record_screen_0000.mp4");
    ASSERT_FALSE(report.is_null());
    ASSERT_FALSE(piece.is_null()) << "the screen recording's last piece";
    EXPECT_TRUE(server.storedFile(report["files"][0]).startsWith("Cheating type,Cheating attempt,"));
    EXPECT_TRUE(Exam::shared().report.isAllSent());
    EXPECT_EQ(close->label()->text(), CloseBrowserVC::finishedText());
    expectWholeText(close->label());
    EXPECT_EQ(close->button()->text(), "Close");
    EXPECT_TRUE(close->isCloseButtonEnabled());

    close->button()->click();
    ASSERT_TRUE(until([&] { return !w->isVisible(); }, 10000));
    EXPECT_TRUE(until([&] { return !screen.isEnding(); }, 5000)) << "the process may end now";
}

TEST_F(ExamScreenTest, RefusedReportKeepsTheCloseRefusedAndIsSentAgainWhileFFmpegFails) {
    // No evidence video can be made for a while, and the server refuses the report three times.
    ::setenv("ZELVAN_FFMPEG", "/bin/false", 1);
    server.admin(
        "next-answer",
        {{"route", kSingle}, {"body", {{"status", "failed"}}}, {"count", 3}, {"match_file", "report.csv"}});
    const int refusalsBefore = readFile(Logger::shared().path()).count("report.csv refused: ");
    ExamScreenController& screen = ExamScreenController::shared();
    ui::Window* w = startLoginExam();
    advance(5);

    // The student ends the exam from the browser's End button.
    screen.confirmEndExam(nullptr);
    QMessageBox* question = screen.endConfirmation();
    ASSERT_TRUE(question);
    EXPECT_EQ(question->text(), "Do you want to end your exam?");
    ASSERT_EQ(question->buttons().size(), 2);
    for (QAbstractButton* b : question->buttons())
        if (b->text() == "Ok") b->click();
    ASSERT_TRUE(until([] { return Exam::shared().isEnd; }, 10000));
    EXPECT_TRUE(phoneHearsTheEnd());
    CloseBrowserVC* close = screen.closeScreen();
    ASSERT_TRUE(close);

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(settle([&] { return server.uploads(kSingle).size() >= 3; }, 30));  // system info, 2 reports
    advance(4);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(QString::fromStdString(out).count("End Exams Bools false "), 3) << out;
    EXPECT_FALSE(close->isSessionEnded);
    expectCloseRefused(w);

    // The screen recording's last piece waits for the video tool, and the screen says so; once
    // the tool works again the piece is made and sent, and the end finishes.
    EXPECT_TRUE(close->reasonLabel()->text().contains("the video tool does not work"))
        << close->reasonLabel()->text().toStdString();
    ::unsetenv("ZELVAN_FFMPEG");
    ASSERT_TRUE(settle([&] { return close->isSessionEnded; }, 60));
    const auto names = fileNames(server.uploads(kSingle));
    EXPECT_EQ(std::count(names.begin(), names.end(), "report.csv"), 4) << "refused three times, then taken";
    EXPECT_EQ(std::count(names.begin(), names.end(), "Record_screen_0000.mp4"), 1);
    EXPECT_EQ(readFile(Logger::shared().path()).count("report.csv refused: ") - refusalsBefore, 1)
        << "three refusals in a row are one episode in the log";
    EXPECT_TRUE(close->isCloseButtonEnabled());
    askWindowManagerToClose(w);
    EXPECT_TRUE(until([&] { return !w->isVisible(); }, 10000));
}

TEST_F(ExamScreenTest, InstructorRemovalOverTheBrokerEndsTheExamAndTheProcessWaitsForTheReport) {
    ExamScreenController& screen = ExamScreenController::shared();
    ui::Window* w = startLoginExam();
    server.admin(
        "next-answer",
        {{"route", kSingle}, {"body", {{"status", "failed"}}}, {"count", 1}, {"match_file", "report.csv"}});
    ASSERT_TRUE(instructorSays("remove_student", "TRUE"));
    ASSERT_TRUE(until([] { return Exam::shared().isEnd; }, 10000));
    EXPECT_TRUE(phoneHearsTheEnd());
    CloseBrowserVC* close = screen.closeScreen();
    ASSERT_TRUE(close) << "a removal without a message ends with the session-end screen";
    ASSERT_TRUE(settle([&] { return uploadNamed(server.uploads(kSingle), "report.csv") != nullptr; }, 20));
    EXPECT_TRUE(screen.isEnding()) << "the process stays while the report is owed";
    expectCloseRefused(w);
    ASSERT_TRUE(settle([&] { return close->isSessionEnded; }, 30));
    close->button()->click();
    ASSERT_TRUE(until([&] { return !w->isVisible(); }, 10000));
    EXPECT_TRUE(until([&] { return !screen.isEnding(); }, 5000));
}

TEST_F(ExamScreenTest, CameraLostDuringTheExamShowsTheRemovalWindowUntilEverythingIsSent) {
    bool unplugged = false;
    platform::DeviceAccess::Probe probe;
    probe.cameras = [&] { return unplugged ? QStringList() : QStringList{"/dev/video0"}; };
    probe.cameraAccess = [](const QString&) { return platform::DeviceAccess::Access::granted; };
    probe.audioSources = [] { return std::nullopt; };
    probe.microphoneAccess = [](const QString&) { return platform::DeviceAccess::Access::denied; };
    PermissionHandler::setProbe(probe);
    DeviceScaner::shared().needsCamera = true;
    ExamScreenController& screen = ExamScreenController::shared();
    ui::Window* w = startLoginExam();
    advance(6);
    EXPECT_FALSE(Exam::shared().isEnd);

    // The camera goes away.
    unplugged = true;
    ASSERT_TRUE(settle([] { return Exam::shared().isEnd; }, 12));
    ui::Window* removal = screen.removalWindow();
    ASSERT_TRUE(removal);
    auto* content = qobject_cast<StudentRemovedMessageVC*>(removal->contentViewController());
    ASSERT_TRUE(content);
    EXPECT_EQ(content->message, "You are disabled the Camera. So, You will be removed from the exam.");
    EXPECT_TRUE(until([&] { return !w->isVisible(); }, 5000)) << "the exam window goes without asking";
    EXPECT_EQ(screen.closeScreen(), nullptr);
    EXPECT_TRUE(screen.isEnding());
    expectCloseRefused(removal);

    ASSERT_TRUE(settle([&] { return screen.isEndFinished(); }, 60));
    EXPECT_FALSE(uploadNamed(server.uploads(kSingle), "report.csv").is_null()) << "the report is still sent";
    advance(1);  // the removal window's own check
    removal->close();
    ASSERT_TRUE(until([&] { return !removal->isVisible(); }, 5000));
    EXPECT_TRUE(until([&] { return !screen.isEnding(); }, 5000));
    PermissionHandler::setProbe(std::nullopt);
}

TEST_F(ExamScreenTest, LmsEventStartsAtOnceMonitorsOnTheAttemptPageAndEndsOnTheReview) {
    useEvent(3);
    Response::shared().event().url =
        QUrl(server.baseURL() + "lms/availability/condition/zelvan/autologin.php?key=K&cmid=7&startquiz=1");
    ExamScreenController& screen = ExamScreenController::shared();
    screen.showDashboard();
    ASSERT_TRUE(until([] { return Exam::shared().isRunning; }, 10000));
    EXPECT_TRUE(server.requests(kStart).empty()) << "no start request for an LMS event";
    ASSERT_TRUE(
        until([] { return BrowserService::exists() && BrowserService::shared().currentTab(); }, 20000));
    // The page of the tab in front (a link opens its page in a new tab).
    auto webView = [] { return BrowserService::shared().currentTab()->webView; };
    ASSERT_TRUE(until([&] { return webView()->title().startsWith("Quiz"); }, 30000));
    EXPECT_EQ(identityReports, 0) << "monitoring waits for the attempt page";
    EXPECT_FALSE(MQTT::shared().isConnected());

    webView()->page()->runJavaScript("document.getElementById('start').click()");
    ASSERT_TRUE(until([&] { return identityReports == 1; }, 30000));
    ASSERT_TRUE(until([] { return MQTT::shared().isConnected(); }, 30000));
    EXPECT_TRUE(Monitor::Camera::shared().isOn);
    ASSERT_TRUE(until([&] { return webView()->title().startsWith("Attempt"); }, 30000))
        << webView()->title().toStdString() << " " << webView()->url().toString().toStdString();
    advance(3);

    webView()->page()->runJavaScript("document.querySelector('form').submit()");
    ASSERT_TRUE(until([] { return Exam::shared().isEnd; }, 30000));
    CloseBrowserVC* close = screen.closeScreen();
    ASSERT_TRUE(close);
    ASSERT_TRUE(settle([&] { return close->isSessionEnded; }, 60));
    EXPECT_FALSE(uploadNamed(server.uploads(kSingle), "report.csv").is_null());
}

TEST_F(ExamScreenTest, SecondExamInTheSameProcessSendsItsOwnReportAndFiles) {
    ExamScreenController& screen = ExamScreenController::shared();
    QTemporaryDir files;
    auto examWithFile = [&](const QString& name) -> ui::Window* {
        const QString file = QDir(files.path()).filePath(name);
        writeFile(file, name.toUtf8());
        Response::shared().userFiles = {file};
        ui::Window* w = startLoginExam();
        advance(2);
        screen.endExam(std::nullopt);
        EXPECT_TRUE(settle([&] { return screen.closeScreen() && screen.closeScreen()->isSessionEnded; }, 60));
        return w;
    };
    ui::Window* first = examWithFile("First_answers.pdf");

    // A new launch: the session and the event are new; the first exam's end screen is still open.
    Exam::shared().reset();
    resetMonitors();
    useEvent(1);
    ui::Window* second = examWithFile("Second_answers.pdf");
    EXPECT_NE(first, second) << "the new exam has a window of its own";

    auto names = fileNames(server.uploads(kSingle));
    std::sort(names.begin(), names.end());
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) {
                                   return n.rfind("Record_", 0) == 0 || n == "system_info.txt";
                               }),
                names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"First_answers.pdf", "Second_answers.pdf", "report.csv",
                                               "report.csv"}));
}

TEST(ExamScreenProcess, AnEndHoldsTheProcessWhenTheLastWindowGoesBeforeEverythingIsSent) {
    if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY"))
        GTEST_SKIP() << "needs the X display of ZELVAN_TEST_DISPLAY";
    TempHome home;
    auto run = [&](const QStringList& arguments, QString* out) {
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/");  // nothing answers
        probe.setProcessEnvironment(env);
        probe.start(ZELVAN_QUIT_PROBE, arguments);
        EXPECT_TRUE(probe.waitForFinished(30000));
        *out = QString::fromUtf8(probe.readAllStandardOutput());
        return probe.exitCode();
    };
    QString out;
    EXPECT_EQ(run({}, &out), 0) << "without an end the last window quits the program";
    EXPECT_FALSE(out.contains("still running"));
    EXPECT_EQ(run({"end"}, &out), 3) << "the end holds the program while the report is owed";
    EXPECT_TRUE(out.contains("still running"));
}
