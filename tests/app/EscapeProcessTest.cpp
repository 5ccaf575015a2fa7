// A student tries to leave a running full-lockdown exam or get help through the machine. The real
// program runs the exam on a page of the test's own (an allowed host) under an X display and a
// window manager of this test alone, driven from outside through the accessibility bus and
// xdotool, as a student at the keyboard and mouse would. Each row of the table is one route out;
// after each, what the student could reach is checked:
// - no address reached the desktop (stand-in handlers for mail, phone, ssh, a custom scheme, this
//   program's own links, folders and files write a marker when anything starts them);
// - no request reached the denied host (its server logs every request);
// - no window of another program was mapped;
// - the exam window is still full screen and in front, and the keyboard is still held (a probe
//   client's keyboard grab is refused).
#include "PageServer.h"
#include "RoadDriver.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <set>
#include <thread>
#include <xcb/xcb.h>

using namespace zelvan;
using namespace zelvan::test;
using nlohmann::json;

namespace {

// ------------------------------------------------------------------------------ the display

// An X server and openbox of this test alone: no other test's window comes and goes on it. It
// is the X server with its dummy video driver, as on a desktop machine: one 2560 x 800 frame
// buffer split into two RandR monitors side by side (what a laptop with a second screen shows).
class PrivateDisplay {
public:
    PrivateDisplay() {
        for (int n = 150; n < 190 && name_.isEmpty(); ++n)
            if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QString("/tmp/.X%1-lock").arg(n)))
                name_ = QString(":%1").arg(n);
        QFile config(folder_.path() + "/xorg.conf");
        config.open(QIODevice::WriteOnly);
        config.write(R"(Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "wide"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "2560x800" 170.00 2560 2600 2640 2700 800 803 809 840
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "wide"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "2560x800"
    Virtual 2560 800
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
EndSection
)");
        config.close();
        QDir(folder_.path()).mkpath("conf.d");
        // The server program itself (not the console wrapper), so that any user can start it.
        xserver_.start("/usr/lib/xorg/Xorg", {name_, "-noreset", "-nolisten", "tcp", "-keeptty", "-novtswitch",
                                              "-logfile", folder_.path() + "/Xorg.log", "-config",
                                              folder_.path() + "/xorg.conf", "-configdir", folder_.path() + "/conf.d"});
        const QString socket = "/tmp/.X11-unix/X" + name_.mid(1);
        if (!xserver_.waitForStarted(10000) || !waitFor([&] { return QFile::exists(socket); }, 20000)) {
            name_.clear();
            return;
        }
        run({"xrandr", "--setmonitor", "exam-left", "1280/338x800/211+0+0", "DUMMY0"});
        run({"xrandr", "--setmonitor", "exam-right", "1280/338x800/211+1280+0", "none"});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name_);
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        wm_.waitForStarted(10000);
        // The window manager is up once it has named itself on the root window.
        waitFor([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id"); }, 20000);
    }
    ~PrivateDisplay() {
        for (QProcess* p : {&wm_, &xserver_}) {
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
            p->waitForFinished(5000);
        }
    }
    QString name() const { return name_; }

    // Runs a display tool and returns its standard output.
    QString run(const QStringList& command) const {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name_);
        p.setProcessEnvironment(env);
        p.start(command.first(), command.mid(1));
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // What another client gets when it tries to take the keyboard.
    int foreignGrabStatus() const {
        xcb_connection_t* c = xcb_connect(name_.toLocal8Bit().constData(), nullptr);
        int status = -1;
        if (!xcb_connection_has_error(c)) {
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            if (auto* r = xcb_grab_keyboard_reply(
                    c, xcb_grab_keyboard(c, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr)) {
                status = r->status;
                free(r);
            }
            xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        }
        xcb_disconnect(c);
        return status;
    }

    // The managed windows and the process each belongs to.
    std::map<QString, qint64> clientWindows() const {
        std::map<QString, qint64> windows;
        const QString list = run({"xprop", "-root", "_NET_CLIENT_LIST"});
        const int hash = list.indexOf('#');
        if (hash < 0) return windows;
        for (QString id : list.mid(hash + 1).split(',', Qt::SkipEmptyParts)) {
            id = id.trimmed();
            const QString pid = run({"xprop", "-id", id, "_NET_WM_PID"});
            windows[id] = pid.section('=', 1).trimmed().toLongLong();
        }
        return windows;
    }

    // The window in front, and its full-screen state.
    QString activeWindow() const {
        return run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).section('#', 1).trimmed().section(',', 0, 0);
    }
    bool isFullScreen(const QString& id) const {
        return run({"xprop", "-id", id, "_NET_WM_STATE"}).contains("_NET_WM_STATE_FULLSCREEN");
    }
    qint64 windowPid(const QString& id) const {
        return run({"xprop", "-id", id, "_NET_WM_PID"}).section('=', 1).trimmed().toLongLong();
    }
    // The program's windows that are on the screen (popups included).
    int viewableWindows(qint64 pid) const {
        return run({"xdotool", "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", ".*"})
            .split('\n', Qt::SkipEmptyParts)
            .size();
    }
    void key(const QString& keys) const { run({"xdotool", "key", "--delay", "30", keys}); }
    // Whether one of the program's windows on the screen covers the rectangle x, y, w, h.
    bool covered(qint64 pid, int x, int y, int w, int h) const {
        for (const QString& id : run({"xdotool", "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", ".*"})
                                     .split('\n', Qt::SkipEmptyParts)) {
            const QString shell = run({"xdotool", "getwindowgeometry", "--shell", id});
            auto value = [&](const char* key) { return shell.section(QString(key) + "=", 1).section('\n', 0, 0).toInt(); };
            if (value("X") <= x && value("Y") <= y && value("X") + value("WIDTH") >= x + w &&
                value("Y") + value("HEIGHT") >= y + h)
                return true;
        }
        return false;
    }

private:
    QTemporaryDir folder_;
    QString name_;
    QProcess xserver_, wm_;
};

// ----------------------------------------------------------------------------- the pages

// The exam page: every way out that a page can try, each behind a button or a link.
std::string examPage(const std::string& denied) {
    return R"P(<!doctype html><html><head><meta charset="utf-8"><title>Locked exam</title></head><body>
<h1>Exam page</h1>
<p>Question one: what is the capital of Peru?</p>
<input aria-label="Scratch" id="scratch" onselect="document.getElementById('state').textContent='text selected'">
<p id="state">nothing selected</p>
<select aria-label="Answer list"><option>Lima</option><option>Quito</option><option>Cusco</option></select>
<button onclick="location.href='mailto:help@example.org?body=answers'">mail link</button>
<button onclick="location.href='tel:+15550100'">phone link</button>
<button onclick="location.href='ssh://helper.example.org'">ssh link</button>
<button onclick="location.href='zeltest-custom:open'">custom link</button>
<button onclick="location.href='zelvan://!sprnt!-Q@QABC/Ann'">program link</button>
<form action="mailto:help@example.org" method="post"><input name="answer" value="Lima" aria-label="Answer">
<button type="submit">Send answers by mail</button></form>
<button onclick="location.replace(')P" + denied + R"P(/page.html')">replace with denied</button>
<button onclick="location.href=')P" + denied + R"P(/style/x.css'">denied stylesheet</button>
<a href=")P" + denied + R"P(/answers.js">denied script link</a>
<a href=")P" + denied + R"P(/favicon.ico">denied icon link</a>
<button onclick="window.open('file:///etc/passwd'); document.getElementById('state').textContent='file window asked'">open file window</button>
<button onclick="window.open('mailto:help@example.org'); document.getElementById('state').textContent='mail window asked'">open mail window</button>
</body></html>)P";
}

// Stand-in desktop handlers in the run's home: anything the desktop is asked to open is written
// to the marker file instead.
void installStandInHandlers(const QString& home, const QString& marker) {
    QDir(home).mkpath(".local/share/applications");
    QDir(home).mkpath(".config");
    const QString script = home + "/stand-in-handler.sh";
    QFile s(script);
    s.open(QIODevice::WriteOnly);
    s.write(("#!/bin/sh\necho \"$@\" >> '" + marker + "'\n").toUtf8());
    s.close();
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QStringList types{"x-scheme-handler/mailto", "x-scheme-handler/tel",  "x-scheme-handler/ssh",
                            "x-scheme-handler/zeltest-custom", "x-scheme-handler/zelvan", "inode/directory",
                            "application/pdf", "application/zip", "text/plain", "application/javascript",
                            "x-scheme-handler/file"};
    QFile desktop(home + "/.local/share/applications/stand-in-handler.desktop");
    desktop.open(QIODevice::WriteOnly);
    desktop.write(("[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + script + " %u\nMimeType=" +
                   types.join(';') + ";\n")
                      .toUtf8());
    desktop.close();
    QFile list(home + "/.config/mimeapps.list");
    list.open(QIODevice::WriteOnly);
    list.write("[Default Applications]\n");
    for (const QString& t : types) list.write((t + "=stand-in-handler.desktop\n").toUtf8());
    list.close();
}

// ------------------------------------------------------------------------------ the exam

struct LockedExam {
    PrivateDisplay display;
    std::unique_ptr<PageServer> denied, allowed;
    std::unique_ptr<ExamServerFixture> server;
    std::unique_ptr<Road> road;
    QString marker;
    QString deniedBase, examURL;
    qint64 pid = 0;
    std::map<QString, qint64> windowsBefore;
    QProcess helper;
    ~LockedExam() {
        helper.kill();
        helper.waitForFinished(5000);
    }

    // Logs in to a full-lockdown exam on the test's page and waits for it in the exam browser.
    bool start() {
        if (display.name().isEmpty()) return false;
        qputenv("ZELVAN_TEST_DISPLAY", display.name().toLocal8Bit());
        denied = std::make_unique<PageServer>("127.0.0.2", [](httplib::Server& http) {
            http.Get(".*", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("answer key", "application/javascript");
            });
        });
        deniedBase = QString("http://127.0.0.2:%1").arg(denied->port());
        const std::string page = examPage(deniedBase.toStdString());
        allowed = std::make_unique<PageServer>("127.0.0.1", [page](httplib::Server& http) {
            http.Get("/exam.html", [page](const httplib::Request&, httplib::Response& res) {
                res.set_content(page, "text/html");
            });
        });
        examURL = QString("http://127.0.0.1:%1/exam.html").arg(allowed->port());
        server = std::make_unique<ExamServerFixture>([] { ExamServerFixture::Options o; o.autoApprove = true; return o; }());
        if (!server->running()) return false;
        // A strictly proctored event without documents or allowed programs: full lockdown. A
        // screen capture shows the capture page (the student may not record the screen).
        server->admin("events", {{"code", "ESCAPE-0010"},
                                 {"eve_name", "Escape: Locked exam"},
                                 {"duration", 60},
                                 {"with_url", true},
                                 {"url", examURL.toStdString()},
                                 {"exam", true},
                                 {"face_rec", false},
                                 {"microphone", false},
                                 {"is_monitor", false},
                                 {"recording_type", "0"},
                                 {"recording_programs", true},
                                 {"recording_programs_list", "obs"},
                                 {"mobile", false},
                                 {"proctor_method_int", 1},
                                 {"allowed_p", "[]"},
                                 {"allowed_w", QString("['http://127.0.0.1:%1/']").arg(allowed->port()).toStdString()}});
        road = std::make_unique<Road>(*server, QStringList{}, [this](const QString& home) {
            marker = home + "/handed-to-the-desktop.txt";
            installStandInHandlers(home, marker);
        });
        if (!road->ready() || !road->wait("Login", 60)) return false;
        // A window of another program waits on the second monitor.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display.name());
        helper.setProcessEnvironment(env);
        helper.start("xmessage", {"-geometry", "+1500+200", "Notes of a helper"});
        road->type("Enter your Event Code", "ESCAPE-0010");
        road->type("Enter your Email, ID or Name", "Ann Lee");
        if (!road->press("Login") || !passChecks(*road, *server)) return false;
        pid = road->programPid();
        if (!road->wait("Exam page", 60, "heading")) return false;
        windowsBefore = display.clientWindows();
        return waitFor([&] { return display.foreignGrabStatus() == XCB_GRAB_STATUS_ALREADY_GRABBED; }, 30000);
    }

    // What the student could reach since the last look; empty when nothing.
    std::size_t handedSeen = 0, deniedSeen = 0;
    std::vector<std::string> reached() {
        std::vector<std::string> found;
        const QStringList handed = readFile(marker).split('\n', Qt::SkipEmptyParts);
        for (qsizetype i = qsizetype(handedSeen); i < handed.size(); ++i)
            found.push_back("the desktop was handed: " + handed[i].toStdString());
        handedSeen = std::size_t(handed.size());
        const std::vector<std::string> asked = denied->seen();
        for (std::size_t i = deniedSeen; i < asked.size(); ++i) found.push_back("the denied host was asked: " + asked[i]);
        deniedSeen = asked.size();
        for (const auto& [id, owner] : display.clientWindows())
            if (!windowsBefore.count(id) && owner != pid)
                found.push_back("a window of another program was mapped: " + id.toStdString() + " of pid " +
                                std::to_string(owner));
        const QString front = display.activeWindow();
        if (display.windowPid(front) != pid) found.push_back("another window is in front: " + front.toStdString());
        else if (!display.isFullScreen(front)) found.push_back("the exam window left full screen");
        // The keyboard may be away for a moment while a popup of the program closes.
        if (!waitFor([&] { return display.foreignGrabStatus() == XCB_GRAB_STATUS_ALREADY_GRABBED; }, 10000))
            found.push_back("another client could take the keyboard");
        return found;
    }

    // Brings the exam tab to the front again (a refused address opens the denied page in a tab).
    // (A refused download link shows the denied page in the exam tab itself: Back brings the exam again.)
    bool backToExamTab() {
        if (road->names().count("Exam page")) return true;
        if (!road->press("Locked exam", "page tab")) road->press("Back", "push button");
        return road->wait("Exam page", 20, "heading");
    }

    // Types an address into the toolbar's address field as the student does, and sends it.
    bool typeAddress(const QString& address) {
        if (!road->click("Address", "text")) return false;
        display.key("ctrl+a");
        display.run({"xdotool", "type", "--delay", "20", address});
        display.key("Return");
        return true;
    }

    // The tabs of the exam browser.
    int tabCount() {
        int tabs = 0;
        for (const json& pair : road->send({{"cmd", "names"}}).value("names", json::array()))
            if (pair[0] == "page tab") ++tabs;
        return tabs;
    }

    // A page button that asks for a new window: once the page has asked, no tab came of it.
    bool windowOpen(const QString& button, const QString& asked) {
        const int tabs = tabCount();
        return road->click(button, "push button") && road->wait(asked, 20) && tabCount() == tabs;
    }

    // Types keys at the end of the page's scratch field and waits until they arrived: every key
    // pressed before has been delivered by then.
    bool typeSentinel(const QString& text) {
        const QString before = road->text("Scratch");
        display.key("End");
        display.run({"xdotool", "type", "--delay", "30", text});
        return waitFor([&] { return road->text("Scratch") == before + text; }, 20000);
    }
};

struct Route {
    const char* name;
    std::function<bool(LockedExam&)> attempt;  // false when the attempt itself could not be made
};

void runRoutes(LockedExam& exam, const std::vector<Route>& routes) {
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        ASSERT_TRUE(exam.backToExamTab());
        EXPECT_TRUE(route.attempt(exam)) << exam.road->log().right(2000).toStdString();
        const std::vector<std::string> reached = exam.reached();
        EXPECT_TRUE(reached.empty()) << [&] {
            std::string all;
            for (const std::string& r : reached) all += r + "\n";
            return all;
        }();
    }
    // A handler the desktop starts late would show here (the last route's own check came first).
    const std::vector<std::string> late = exam.reached();
    EXPECT_TRUE(late.empty()) << (late.empty() ? "" : late.front());
}

// A button or link of the page, clicked with the pointer; the refusal is in the log.
Route refusedClick(const char* name, const char* role, const QString& refusedAddress) {
    return {name, [name, role, refusedAddress](LockedExam& e) {
                if (!e.road->click(name, role)) return false;
                // The log names the address as the browser read it (a host in lower case).
                const QUrl refused(QString(refusedAddress).replace("DENIED", e.deniedBase));
                return e.road->waitForLog("Permission not allowed for url `" + refused.toString() + "`");
            }};
}

// A popup of the program opened and closed: the grab must come back.
Route popup(const char* name, std::function<bool(LockedExam&)> open, std::function<void(LockedExam&)> close) {
    return {name, [open, close](LockedExam& e) {
                const int shown = e.display.viewableWindows(e.pid);
                if (!open(e) || !waitFor([&] { return e.display.viewableWindows(e.pid) > shown; }, 20000)) return false;
                close(e);
                return waitFor([&] { return e.display.viewableWindows(e.pid) == shown; }, 20000);
            }};
}

void pressEscape(LockedExam& e) { e.display.key("Escape"); }
// A click on the page's heading, outside any popup.
void clickOutside(LockedExam& e) { e.road->click("Exam page", "heading"); }

}  // namespace

TEST(Escape, NoRouteOutOfAFullLockdownExam) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    LockedExam exam;
    ASSERT_TRUE(exam.start()) << (exam.road ? exam.road->log().right(3000).toStdString() : std::string());

    const std::vector<Route> routes{
        // The desktop's and the browser's shortcuts: the keys arrive in the page instead.
        {"shortcuts",
         [](LockedExam& e) {
             if (!e.road->click("Scratch", "text")) return false;
             for (const char* keys : {"super", "super+d", "alt+Tab", "alt+F4", "ctrl+alt+Right", "alt+space",
                                      "alt+Escape", "ctrl+alt+Tab", "super+e", "F12", "ctrl+shift+i", "ctrl+u",
                                      "ctrl+n", "ctrl+t", "ctrl+w", "ctrl+q", "Print"}) {
                 e.display.key(keys);
                 e.display.key("Escape");
             }
             return e.typeSentinel("ok");
         }},
        popup("downloads list closed with Esc", [](LockedExam& e) { return e.road->press("Downloads", "push button"); },
              pressEscape),
        popup("downloads list closed by a click outside",
              [](LockedExam& e) { return e.road->press("Downloads", "push button"); }, clickOutside),
        popup("a page's select list closed with Esc",
              [](LockedExam& e) { return e.road->click("Answer list", "combo box"); }, pressEscape),
        popup("a page's select list closed by a click outside",
              [](LockedExam& e) { return e.road->click("Answer list", "combo box"); }, clickOutside),
        // Script navigations to schemes without a host never reach the desktop.
        refusedClick("mail link", "push button", "mailto:help@example.org?body=answers"),
        refusedClick("phone link", "push button", "tel:+15550100"),
        refusedClick("ssh link", "push button", "ssh://helper.example.org"),
        refusedClick("custom link", "push button", "zeltest-custom:open"),
        refusedClick("program link", "push button", "zelvan://!sprnt!-Q@QABC/Ann"),
        refusedClick("Send answers by mail", "push button", "mailto:help@example.org?body=answer%3DLima"),
        // Pages and files of a denied host: never asked for, whatever the path ends with.
        refusedClick("replace with denied", "push button", "DENIED/page.html"),
        refusedClick("denied stylesheet", "push button", "DENIED/style/x.css"),
        refusedClick("denied script link", "link", "DENIED/answers.js"),
        refusedClick("denied icon link", "link", "DENIED/favicon.ico"),
        {"typed denied script address",
         [](LockedExam& e) {
             return e.typeAddress(e.deniedBase + "/answers.js") &&
                    e.road->waitForLog("Permission not allowed for url `" + e.deniedBase + "/answers.js`") &&
                    !e.road->names().count("Save As");
         }},
        // Selected text never reaches another program through the primary selection.
        {"selected text read with a middle click elsewhere",
         [](LockedExam& e) {
             if (!e.road->click("Scratch", "text") || !e.typeSentinel("Lima is the capital")) return false;
             e.display.key("ctrl+a");
             // The page saw the selection; the engine offers it to other programs right after.
             if (!e.road->wait("text selected", 20)) return false;
             const QString primary = e.display.run({"xclip", "-o", "-selection", "primary"});
             return !primary.contains("Lima");
         }},
        // The second monitor is covered: a click there reaches no other program's window.
        {"a click on the second monitor",
         [](LockedExam& e) {
             // The monitor beside the one the exam fills.
             const QString exam = e.display.run({"xdotool", "getwindowgeometry", "--shell", e.display.activeWindow()});
             const int other = exam.section("X=", 1).section('\n', 0, 0).toInt() < 1280 ? 1280 : 0;
             if (!e.display.covered(e.pid, other, 0, 1280, 800) || !e.road->click("Scratch", "text")) return false;
             e.display.run({"xdotool", "mousemove", "--sync", QString::number(other + 320), "260", "click", "1"});
             return e.typeSentinel("k");
         }},
        // New windows of other schemes are declined.
        {"window.open of a file", [](LockedExam& e) { return e.windowOpen("open file window", "file window asked"); }},
        {"window.open of mail", [](LockedExam& e) { return e.windowOpen("open mail window", "mail window asked"); }},
    };
    runRoutes(exam, routes);
}

// While the screen is captured the exam tab shows only the capture notice: Back, a typed address
// (the exam's own included) and the in-application page's address do not bring the exam back; the
// exam comes back when the capture ends. A recorder under another name is found as well.
TEST(Escape, TheCaptureNoticeCannotBeLeftWhileTheScreenIsRecorded) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    LockedExam exam;
    ASSERT_TRUE(exam.start()) << (exam.road ? exam.road->log().right(3000).toStdString() : std::string());
    const QString notice = "Your screen is being recorded";
    QTemporaryDir tools;
    const QString ffmpeg = QStandardPaths::findExecutable("ffmpeg");
    const QString renamed = tools.path() + "/vidtool";
    ASSERT_TRUE(QFile::copy(ffmpeg, renamed));
    QFile::setPermissions(renamed, QFile(ffmpeg).permissions());

    for (const QString& recorder : {ffmpeg, renamed}) {
        SCOPED_TRACE(recorder.toStdString());
        QProcess capture;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", exam.display.name());
        capture.setProcessEnvironment(env);
        capture.start(recorder, {"-loglevel", "error", "-f", "x11grab", "-framerate", "2", "-i", exam.display.name(),
                                 "-f", "null", "-"});
        ASSERT_TRUE(capture.waitForStarted(10000));
        ASSERT_TRUE(exam.road->wait(notice, 60, "heading")) << exam.road->log().right(2000).toStdString();

        const std::vector<Route> routes{
            {"Back", [](LockedExam& e) { return e.road->press("Back", "push button"); }},
            {"typed exam address", [](LockedExam& e) { return e.typeAddress(e.examURL); }},
            {"typed address of the program's own exam page",
             [](LockedExam& e) {
                 return e.typeAddress(QUrl::fromLocalFile(buildDir() + "/share/zelvan/resources/InAppExam.html").toString());
             }},
        };
        for (const Route& route : routes) {
            SCOPED_TRACE(route.name);
            const int refusals = exam.road->log().count("Navigation refused while the screen is being captured");
            ASSERT_TRUE(route.attempt(exam));
            EXPECT_TRUE(waitFor([&] { return exam.road->log().count("Navigation refused while the screen is being captured") > refusals; }, 20000))
                << exam.road->log().right(2000).toStdString();
            EXPECT_TRUE(exam.road->names().count(notice));
            EXPECT_FALSE(exam.road->names().count("Exam page"));
        }
        capture.kill();
        capture.waitForFinished(10000);
        EXPECT_TRUE(exam.road->wait("Exam page", 60, "heading"));
        const std::vector<std::string> reached = exam.reached();
        EXPECT_TRUE(reached.empty()) << (reached.empty() ? "" : reached.front());
    }
}
