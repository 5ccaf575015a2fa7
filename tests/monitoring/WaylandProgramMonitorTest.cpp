// The program monitor on real Wayland desktops (headless sway, gnome-shell with this application's
// extension, KWin): the monitor makes the desktop's own source, as it does on a student's session,
// and judges the program in front by the exam's rules.
#include "MonitoringTestSupport.h"
#include "monitoring/SystemMonitor.h"
#include "platform/FrontApplication.h"
#include "platform/GnomeShellExtension.h"
#include "support/TestSupport.h"
#include "support/WaylandDesktop.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// The helper client takes an app_id followed by one title per window it opens.
QString client() { return QStringLiteral(ZELVAN_BUILD_DIR "/tests/zelvan_wayland_test_client"); }

// The test runs once for each desktop kind listed below.
class WaylandProgramMonitor : public ::testing::TestWithParam<WaylandDesktop::Kind> {};

TEST_P(WaylandProgramMonitor, JudgesTheProgramInFront) {
    const WaylandDesktop::Kind kind = GetParam();
    // For Gnome, the build tree's share directory is put first in XDG_DATA_DIRS before the desktop
    // starts.
    if (kind == WaylandDesktop::Kind::Gnome)
        qputenv("XDG_DATA_DIRS", ZELVAN_BUILD_DIR "/share:/usr/local/share:/usr/share");
    QString why;
    auto desktop = WaylandDesktop::start(kind, &why);
    // If the desktop cannot start, the macro is given the desktop's name and the reason.
    if (!desktop) ZELVAN_SERVICE_MISSING(WaylandDesktop::name(kind).toStdString() + ": " + why.toStdString());
    // This process is a client of the desktop, as the program is on the student's session.
    const QProcessEnvironment env = desktop->clientEnvironment();
    // Only these four variables are copied from the desktop's client environment. Any that the
    // desktop does not set are removed, so values from the surrounding session never reach the
    // monitor.
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK"}) {
        if (env.contains(name)) qputenv(name, env.value(name).toLocal8Bit());
        else qunsetenv(name);
    }
    // The extension is enabled only after the desktop runs and this process uses its environment.
    if (kind == WaylandDesktop::Kind::Gnome) {
        QString error;
        ASSERT_TRUE(platform::enableGnomeExtension(&error)) << error.toStdString();
    }

    // Only org.example.Allowed is permitted, and "essay" is the student's document.
    Response::Event& event = useEvent("Program Exam");
    event.allowedPrograms = {"org.example.Allowed"};
    event.proctorMethod = 1;
    Response::shared().userDocuments = {"essay"};
    Monitor::System monitor;
    // An empty unavailable reason means the monitor found a working front-application source.
    ASSERT_TRUE(monitor.frontApplicationSource().unavailableReason().isEmpty())
        << monitor.frontApplicationSource().unavailableReason().toStdString();

    struct Case {
        const char* what;
        QStringList program;  // app_id, titles
        std::optional<QString> forbidden;
    };
    // Writer is not allowed, but one of its titles names the document "essay", so no program is
    // expected to be reported as forbidden.
    const Case cases[] = {
        {"an allowed program", {"org.example.Allowed", "Allowed window"}, {}},
        {"a forbidden program", {"org.example.Notes", "notes.txt - Notes"}, "org.example.Notes"},
        {"the student's document in a title",
         {"org.example.Writer", "essay.odt - Writer", "Other.odt - Writer"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The remembered app and window are cleared so that each case is judged on its own.
        monitor.previouslyActiveApp.reset();
        monitor.previouslyActiveWindow.reset();
        const qint64 pid = desktop->launch(QStringList{client()} + c.program);
        ASSERT_GT(pid, 0);
        // The desktop tells of the program and of each of its windows.
        ASSERT_TRUE(waitFor(
            [&] {
                // The wait ends when the launched pid is in front and the desktop reports one
                // window per title. For example, the Writer case has 3 entries, so 2 windows are
                // expected. The wait gives up after 20000.
                const auto front = monitor.frontApplicationSource().frontApplication();
                QString error;
                return front && front->pid == pid &&
                       monitor.frontApplicationSource()
                               .windowNames(pid_t(pid), &error)
                               .value_or(QStringList{})
                               .size() == c.program.size() - 1;
            },
            20000));
        // Each verdict must carry no error, and its name must be the expected forbidden app_id or
        // nothing.
        const auto verdict = monitor.forbiddenFrontProgram();
        EXPECT_FALSE(verdict.error) << verdict.error->toStdString();
        EXPECT_EQ(verdict.name, c.forbidden);
        ::kill(pid_t(pid), SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandProgramMonitor,
                         ::testing::Values(WaylandDesktop::Kind::Sway, WaylandDesktop::Kind::KWin,
                                           WaylandDesktop::Kind::Gnome),
                         [](const auto& info) {
                             // Gives each instantiation a readable name suffix. "Unknown" covers
                             // any value outside the listed kinds.
                             switch (info.param) {
                             case WaylandDesktop::Kind::Sway: return std::string("Sway");
                             case WaylandDesktop::Kind::KWin: return std::string("KWin");
                             case WaylandDesktop::Kind::Gnome: return std::string("Gnome");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
