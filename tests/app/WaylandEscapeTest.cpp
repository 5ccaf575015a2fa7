// A student tries to leave a locked-down exam on a Wayland desktop with the desktop's own keys,
// a program started beside the exam and a second screen. The real program runs the exam on a
// page of the test's own under a headless desktop of this test alone, driven from outside
// through the accessibility bus, with keys pressed through the desktop's input path. Each row is
// one route out; after each, what the student could reach is checked:
// - none of the desktop's shortcuts ran (its launcher, terminal, overview: each leaves a marker);
// - the program still runs, its exam window is in front and full screen;
// - every output shows a window of the program (the exam or a cover).
// A route the desktop does not let the program block must be noticed: the program monitor's
// warning shows and the episode is in the log.
#include "PageServer.h"
#include "RoadDriver.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"
#include "support/WaylandDesktop.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <functional>

using namespace zelvan;
using namespace zelvan::test;

namespace {

const char* const kExamPage = R"P(<!doctype html><html><head><meta charset="utf-8"><title>Locked exam</title></head>
<body><h1>Exam page</h1><p>Question one: what is the capital of Peru?</p>
<input aria-label="Scratch" id="scratch"></body></html>)P";

struct WaylandExam {
    std::unique_ptr<WaylandDesktop> desktop;
    std::unique_ptr<PageServer> pages;
    std::unique_ptr<ExamServerFixture> server;
    std::unique_ptr<Road> road;
    qint64 pid = 0;
    qsizetype shortcutsSeen = 0;

    // Logs in to a full-lockdown exam on the test's page and waits for it in the exam browser.
    // checks: leads through the pre-exam checks into the exam (passChecks when empty).
    std::string start(WaylandDesktop::Kind kind, int outputs = 1, bool allowShortcuts = true,
                      std::function<bool()> checks = {}, bool frontWindowExtension = false) {
        QString why;
        WaylandDesktop::Options options;
        options.outputs = outputs;
        options.frontWindowExtension = frontWindowExtension;
        options.portals = true;  // the screen is recorded through the desktop's portal
        options.allowShortcutsInhibitor = allowShortcuts;  // the student allowed it before (GNOME asks once)
        desktop = WaylandDesktop::start(kind, &why, options);
        if (!desktop) return why.toStdString();
        pages = std::make_unique<PageServer>("127.0.0.1", [](httplib::Server& http) {
            http.Get("/exam.html", [](const httplib::Request&, httplib::Response& res) { res.set_content(kExamPage, "text/html"); });
        });
        const QString examURL = QString("http://127.0.0.1:%1/exam.html").arg(pages->port());
        server = std::make_unique<ExamServerFixture>([] { ExamServerFixture::Options o; o.autoApprove = true; return o; }());
        if (!server->running()) return "the exam server did not start";
        server->admin("events", {{"code", "WAYLAND-010"},
                                 {"eve_name", "Wayland: Locked exam"},
                                 {"duration", 60},
                                 {"with_url", true},
                                 {"url", examURL.toStdString()},
                                 {"exam", true},
                                 {"face_rec", false},
                                 {"microphone", false},
                                 {"is_monitor", false},
                                 {"recording_type", "0"},
                                 {"mobile", false},
                                 {"proctor_method_int", 1},
                                 {"allowed_p", "[]"},
                                 {"allowed_w", QString("['http://127.0.0.1:%1/']").arg(pages->port()).toStdString()}});
        road = std::make_unique<Road>(*server, QStringList{}, nullptr, QString(),
                                      [this](const QProcessEnvironment& base) { return desktop->clientEnvironment(base); });
        if (!road->ready() || !road->wait("Login", 60)) return "the login screen did not show";
        road->type("Enter your Event Code", "WAYLAND-010");
        road->type("Enter your Email, ID or Name", "Ann Lee");
        if (!road->press("Login") || !(checks ? checks() : passChecks(*road, *server)))
            return "the checks did not lead into the exam";
        pid = road->programPid();
        if (!road->wait("Exam page", 60, "heading")) return "the exam page did not show";
        if (!waitFor([&] { return reached().empty(); }, 30000)) return "the exam did not settle in front, full screen";
        // The desktop grants the keyboard lock when it has the exam window in front (GNOME after
        // looking up the student's earlier answer).
        if (!waitFor([&] { return road->log().contains("Keyboard lock held"); }, 30000)) return "the desktop did not grant the keyboard lock";
        shortcutsSeen = desktop->shortcutsRun().size();
        return {};
    }

    // The windows as the desktop knows them, for a failure's message.
    std::string windowList() {
        std::string all = "--- windows\n";
        for (const auto& w : desktop->windows())
            all += QString("%1 \"%2\" pid %3%4%5 on %6\n").arg(w.appId, w.title).arg(w.pid)
                       .arg(w.focused ? " focused" : "", w.fullscreen ? " fullscreen" : "", w.output).toStdString();
        return all;
    }

    // What the student could reach; empty when nothing.
    std::vector<std::string> reached() {
        std::vector<std::string> found;
        const QStringList ran = desktop->shortcutsRun();
        for (qsizetype i = shortcutsSeen; i < ran.size(); ++i) found.push_back("the desktop's " + ran[i].toStdString() + " ran");
        shortcutsSeen = ran.size();
        if (road->programPid() <= 0) {
            found.push_back("the program ended");
            return found;
        }
        // A window of the program's own may be in front of the exam (its warning about an
        // episode just ended); the exam stays full screen behind it.
        const auto front = desktop->focused();
        if (!front || front->pid != pid)
            found.push_back("another window is in front: " + (front ? front->appId.toStdString() + " " + front->title.toStdString() : "none"));
        bool examFullScreen = false;
        for (const auto& w : desktop->windows())
            examFullScreen = examFullScreen || (w.pid == pid && w.title == "Locked exam" && w.fullscreen);
        if (!examFullScreen) found.push_back("the exam window left full screen");
        for (const WaylandDesktop::Output& output : desktop->outputs()) {
            bool covered = false;
            for (const auto& w : desktop->windows())
                covered = covered || (w.pid == pid && w.output == output.name && w.fullscreen);
            if (!covered) found.push_back("output " + output.name.toStdString() + " shows no window of the program");
        }
        return found;
    }

};

struct Route {
    const char* name;
    const char* keys;
};

// Each desktop's own keys out of a window (the test desktops bind those their defaults leave free
// headless: sway's in its configuration, gnome-shell's show-desktop and full-screen keys).
std::vector<Route> routesOf(WaylandDesktop::Kind kind) {
    switch (kind) {
    case WaylandDesktop::Kind::Sway:
        return {
            {"the overview (Super)", "super"},
            {"window switching", "alt+Tab"},
            {"closing the window", "alt+F4"},
            {"the desktop's close key", "super+shift+q"},
            {"the launcher", "super+d"},
            {"a terminal", "ctrl+alt+t"},
            {"a terminal (Super+Return)", "super+Return"},
            {"another workspace", "super+2"},
            {"the next workspace", "super+Tab"},
            {"leaving full screen", "super+f"},
            {"hiding the window away", "super+shift+minus"},
        };
    case WaylandDesktop::Kind::Gnome:
        return {
            {"the overview (Super)", "super"},
            {"the application grid", "super+a"},
            {"application switching", "alt+Tab"},
            {"application switching (Super+Tab)", "super+Tab"},
            {"window cycling", "alt+Escape"},
            {"the panels' switcher", "ctrl+alt+Tab"},
            {"closing the window", "alt+F4"},
            {"the run dialog", "alt+F2"},
            {"showing the desktop", "super+d"},
            {"hiding the window", "super+h"},
            {"leaving full screen", "super+f"},
            {"unmaximizing", "super+Down"},
            {"the next workspace", "super+Page_Down"},
            {"the notifications list", "super+v"},
            {"the system menu", "super+s"},
            {"the screenshot tool", "Print"},
        };
    case WaylandDesktop::Kind::KWin:
        return {
            {"the launcher (Super)", "super"},
            {"window switching", "alt+Tab"},
            {"closing the window", "alt+F4"},
            {"the window menu", "alt+F3"},
            {"present windows", "ctrl+F9"},
            {"present all windows", "ctrl+F10"},
            {"showing the desktop", "ctrl+F12"},
            {"showing the desktop (Super+D)", "super+d"},
            {"the overview", "super+w"},
            {"killing a window", "ctrl+alt+Escape"},
            {"another desktop", "ctrl+F2"},
            {"hiding the window", "super+Page_Down"},
        };
    }
    return {};
}

class WaylandEscape : public ::testing::TestWithParam<WaylandDesktop::Kind> {};

TEST_P(WaylandEscape, TheDesktopsKeysDoNotLeadOutOfAFullLockdownExam) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    WaylandExam exam;
    if (const std::string failed = exam.start(GetParam()); !failed.empty()) {
        if (!exam.desktop) ZELVAN_SERVICE_MISSING(failed);
        FAIL() << failed << "\n" << (exam.road ? exam.road->log().right(3000).toStdString() : "") << "\n"
               << "--- the desktop's shortcuts: " << exam.desktop->shortcutsRun().join(", ").toStdString() << "\n"
               << exam.desktop->logs().toStdString();
    }
    for (const Route& route : routesOf(GetParam())) {
        SCOPED_TRACE(route.name);
        // The desktop has handled the keys when pressKeys returns.
        EXPECT_TRUE(exam.desktop->pressKeys(route.keys));
        const std::vector<std::string> reached = exam.reached();
        EXPECT_TRUE(reached.empty()) << [&] {
            std::string all;
            for (const std::string& r : reached) all += r + "\n";
            return all + "--- the program's log\n" + exam.road->log().right(2000).toStdString();
        }();
        if (exam.road->programPid() <= 0) break;
    }
}

// What the desktop does not let a program block is noticed at once and undone: a program started
// beside the exam takes the focus, and a screen added during the exam shows the exam's desktop.
TEST_P(WaylandEscape, AProgramBesideTheExamAndANewScreenAreNoticed) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    // Only sway adds a screen later; the others start with two.
    const bool addsOutputs = GetParam() == WaylandDesktop::Kind::Sway;
    WaylandExam exam;
    if (const std::string failed = exam.start(GetParam(), addsOutputs ? 1 : 2); !failed.empty()) {
        if (!exam.desktop) ZELVAN_SERVICE_MISSING(failed);
        FAIL() << failed << "\n" << (exam.road ? exam.road->log().right(3000).toStdString() : "") << "\n"
               << "--- the desktop's shortcuts: " << exam.desktop->shortcutsRun().join(", ").toStdString() << "\n"
               << exam.desktop->logs().toStdString();
    }
    if (!addsOutputs) {
        SCOPED_TRACE("two screens from the start");
        ASSERT_EQ(exam.desktop->outputs().size(), 2u);
        EXPECT_TRUE(exam.reached().empty());
    }
    {
        SCOPED_TRACE("a terminal started beside the exam");
        const qsizetype logged = exam.road->log().size();
        // (foot's window never maps on headless KWin: a small Wayland program of the tests
        // stands in for it there.)
        const qint64 terminal = exam.desktop->launch(
            GetParam() == WaylandDesktop::Kind::KWin
                ? QStringList{"env", "QT_QPA_PLATFORM=wayland", buildDir() + "/tests/zelvan_wayland_test_client", "org.example.notes", "Notes"}
                : QStringList{"foot"});
        ASSERT_GT(terminal, 0);
        // The desktop shows the terminal; a click on it (here the desktop's own focus command)
        // gives it the keyboard.
        const bool shown = waitFor([&] {
            for (const auto& w : exam.desktop->windows())
                if (w.pid == terminal) return true;
            return false;
        }, 20000);
        ASSERT_TRUE(shown) << "the terminal never showed\n" << exam.windowList() << exam.desktop->logs().toStdString();
        ASSERT_TRUE(exam.desktop->focusWindowOf(terminal));
        // The program noticed it: the episode is in the log, and it ends with the exam in front
        // again, full screen, holding the keyboard.
        EXPECT_TRUE(waitFor([&] { return exam.road->log().mid(logged).contains("Lockdown broken"); }, 20000))
            << exam.road->log().mid(logged).toStdString();
        // ... and reported through the program monitor.
        EXPECT_TRUE(waitFor([&] { return exam.road->log().mid(logged).contains("Program monitor: lockdown broken"); }, 20000))
            << exam.road->log().mid(logged).toStdString();
        // sway lets the exam take the focus back at once. GNOME and KWin may refuse it (their focus
        // stealing prevention, more often on a loaded machine): the episode then lasts, reported
        // as above, with the exam still full screen on its output, until the student comes back.
        const bool restored =
            waitFor([&] { return exam.road->log().mid(logged).contains("Lockdown restored"); }, 20000);
        if (GetParam() == WaylandDesktop::Kind::Sway)
            EXPECT_TRUE(restored) << exam.road->log().mid(logged).toStdString();
        if (restored) {
            EXPECT_TRUE(waitFor([&] { return exam.reached().empty(); }, 20000)) << [&] {
                std::string all;
                for (const std::string& r : exam.reached()) all += r + "\n";
                return all + exam.windowList() + "--- the program's log\n" + exam.road->log().right(1500).toStdString();
            }();
        } else {
            bool examFullScreen = false;
            for (const auto& w : exam.desktop->windows())
                examFullScreen = examFullScreen || (w.pid == exam.pid && w.title == "Locked exam" && w.fullscreen);
            EXPECT_TRUE(examFullScreen) << exam.windowList();
            EXPECT_GT(exam.road->programPid(), 0);
        }
    }
    if (addsOutputs) {
        SCOPED_TRACE("a second screen");
        const QString added = exam.desktop->addOutput();
        ASSERT_FALSE(added.isEmpty());
        EXPECT_TRUE(waitFor([&] { return exam.reached().empty(); }, 20000)) << [&] {
            std::string all;
            for (const std::string& r : exam.reached()) all += r + "\n";
            return all + exam.windowList() + "--- the program's log\n" + exam.road->log().right(1500).toStdString();
        }();
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandEscape, ::testing::Values(WaylandDesktop::Kind::Sway, WaylandDesktop::Kind::Gnome, WaylandDesktop::Kind::KWin),
                         [](const auto& info) { return WaylandDesktop::name(info.param).replace('-', '_').toStdString(); });

}  // namespace

namespace {

// The settings step on GNOME: the keyboard-shortcuts question is GNOME's own, asked when a window
// of the program asks for the keyboard lock. Without an earlier answer the tutorial says what to
// do and its window asks at once; the student's "Allow" lets the checks go on into the exam. With
// the earlier "Allow" remembered, no tutorial shows.
struct SettingsStep {
    bool guidanceShown = false;
    bool questionAsked = false;
    bool allowed = false;
    // The front-window extension's consent: the answer to give, and whether it was asked.
    QString extensionAnswer = "No";
    bool extensionAsked = false;
    // GNOME's question answered "Deny": the student then gives the permission in GNOME's settings
    // while the tutorial still shows (grantedLater), and the checks go on from there.
    bool deny = false;
    bool denied = false;
    bool tutorialStayedAfterDeny = false;
    bool grantedLater = false;
};

// passChecks, watching for the tutorial's guidance and answering GNOME's question ("Allow", or "Deny").
bool passChecksAnswering(WaylandExam& exam, SettingsStep& seen) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 120000) {
        const std::set<QString> shown = exam.road->names();
        if (shown.count("End")) return true;
        for (const QString& name : shown)
            seen.guidanceShown = seen.guidanceShown || name.startsWith("Choose Allow when the desktop asks to inhibit shortcuts");
        if (!seen.extensionAsked && shown.count("Zelvan GNOME Shell extension") && shown.count(seen.extensionAnswer))
            seen.extensionAsked = exam.road->press(seen.extensionAnswer, "push button");
        // After "Deny" (answered on an earlier turn) the tutorial stays with its guidance; the
        // settings' switch then lets it on.
        if (seen.denied && !seen.grantedLater) {
            bool guidance = false;
            for (const QString& name : shown)
                guidance = guidance || name.startsWith("Choose Allow when the desktop asks to inhibit shortcuts");
            seen.tutorialStayedAfterDeny = guidance && !shown.count("Exam page");
            seen.grantedLater = exam.desktop->grantShortcutsPermission();
            seen.allowed = seen.grantedLater;
        }
        if (!seen.allowed && !seen.denied && exam.desktop->shortcutsRun().contains("modal:ModalDialog")) {
            seen.questionAsked = true;
            if (seen.deny) seen.denied = exam.desktop->answerDialog("Deny");
            else seen.allowed = exam.desktop->answerDialog("Allow");
        }
        for (const QString& step : {QString("Start Test"), QString("Send Request")})
            if (shown.count(step) && exam.road->press(step))
                exam.road->send({{"cmd", "gone"}, {"name", step.toStdString()}, {"timeout", 20}});
        // This exam server runs no broker: the checks tell the student so (its "Ok" ends the
        // checks at once, so it is left alone until GNOME's question was answered), and the
        // tutorial tells it again as it leaves.
        if (seen.allowed && shown.count("Unable to connect server") && shown.count("Ok")) exam.road->press("Ok", "push button");
        for (const nlohmann::json& a : exam.server->admin("admissions").value("admissions", nlohmann::json::array()))
            if (a["allowed"].is_null()) exam.server->admin("decision", {{"id", a["id"]}, {"allowed", true}});
        QThread::msleep(300);
    }
    std::cerr << "checks not passed; showing:";
    for (const QString& n : exam.road->names()) std::cerr << " [" << n.toStdString() << "]";
    std::cerr << "\n" << exam.road->log().right(3000).toStdString() << std::endl;
    return false;
}

// How the student meets GNOME's question: answered before, "Allow" now, or "Deny" now and the
// permission given afterwards in GNOME's settings.
enum class ShortcutsAnswer { AllowedBefore, AllowNow, DenyThenSettings };

class GnomeSettingsStep : public ::testing::TestWithParam<ShortcutsAnswer> {};

TEST_P(GnomeSettingsStep, TheKeyboardShortcutsQuestionLeadsIntoTheExam) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    const bool allowedBefore = GetParam() == ShortcutsAnswer::AllowedBefore;
    WaylandExam exam;
    SettingsStep seen;
    seen.deny = GetParam() == ShortcutsAnswer::DenyThenSettings;
    if (const std::string failed = exam.start(WaylandDesktop::Kind::Gnome, 1, allowedBefore,
                                              [&] { return passChecksAnswering(exam, seen); });
        !failed.empty()) {
        if (!exam.desktop) ZELVAN_SERVICE_MISSING(failed);
        FAIL() << failed << "\nguidance shown " << seen.guidanceShown << ", question asked " << seen.questionAsked
               << ", allowed " << seen.allowed << "\n" << (exam.road ? exam.road->log().right(3000).toStdString() : "")
               << "\n--- the desktop's shortcuts: " << exam.desktop->shortcutsRun().join(", ").toStdString() << "\n"
               << exam.desktop->logs().toStdString();
    }
    // Asked once: nothing of the program asks again while the question is open or after it.
    EXPECT_EQ(exam.desktop->shortcutsRun().count("modal:ModalDialog"), allowedBefore ? 0 : 1)
        << exam.desktop->shortcutsRun().join(", ").toStdString();
    if (allowedBefore) {
        EXPECT_FALSE(seen.guidanceShown);
        EXPECT_FALSE(seen.questionAsked);
    } else {
        EXPECT_TRUE(seen.guidanceShown);
        EXPECT_TRUE(seen.questionAsked);
        EXPECT_TRUE(seen.allowed);
        // "Deny" keeps the student at the tutorial (never in the exam without the lock), and
        // GNOME is not asked again: its settings are the way on.
        if (seen.deny) {
            EXPECT_TRUE(seen.denied);
            EXPECT_TRUE(seen.tutorialStayedAfterDeny);
            EXPECT_TRUE(seen.grantedLater);
        }
    }
    // Either way the exam holds the keyboard: GNOME's overview stays shut.
    EXPECT_TRUE(exam.desktop->pressKeys("super"));
    EXPECT_TRUE(exam.reached().empty());
}

INSTANTIATE_TEST_SUITE_P(Gnome, GnomeSettingsStep,
                         ::testing::Values(ShortcutsAnswer::AllowNow, ShortcutsAnswer::AllowedBefore,
                                           ShortcutsAnswer::DenyThenSettings),
                         [](const auto& info) {
                             switch (info.param) {
                             case ShortcutsAnswer::AllowedBefore: return std::string("AllowedBefore");
                             case ShortcutsAnswer::AllowNow: return std::string("AskedNow");
                             case ShortcutsAnswer::DenyThenSettings: return std::string("DeniedThenAllowedInSettings");
                             }
                             return std::string();
                         });

// The program's front-window extension installed but not enabled: the checks ask the student
// before the exam. Yes enables it (the program monitor then knows the front program); No goes on,
// said once in the log, and the monitor notices focus losses only.
class GnomeFrontWindowConsent : public ::testing::TestWithParam<const char*> {};

TEST_P(GnomeFrontWindowConsent, TheStudentIsAskedBeforeTheExam) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    const QString answer = GetParam();
    WaylandExam exam;
    SettingsStep seen;
    seen.extensionAnswer = answer;
    if (const std::string failed = exam.start(WaylandDesktop::Kind::Gnome, 1, true,
                                              [&] { return passChecksAnswering(exam, seen); }, true);
        !failed.empty()) {
        if (!exam.desktop) ZELVAN_SERVICE_MISSING(failed);
        FAIL() << failed << "\nasked " << seen.extensionAsked << "\n"
               << (exam.road ? exam.road->log().right(3000).toStdString() : "") << "\n" << exam.desktop->logs().toStdString();
    }
    EXPECT_TRUE(seen.extensionAsked);
    const QString log = exam.road->log();
    if (answer == "Yes") {
        EXPECT_TRUE(log.contains("GNOME Shell extension front-window@zelvan.app enabled with the student's consent"))
            << log.right(3000).toStdString();
        EXPECT_FALSE(log.contains("Program monitor unavailable")) << log.right(3000).toStdString();
    } else {
        EXPECT_EQ(log.count("The student declined the GNOME Shell extension"), 1) << log.right(3000).toStdString();
        EXPECT_TRUE(log.contains("Program monitor unavailable: The GNOME Shell extension front-window@zelvan.app is not enabled"))
            << log.right(3000).toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Gnome, GnomeFrontWindowConsent, ::testing::Values("Yes", "No"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
