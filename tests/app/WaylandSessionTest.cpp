// The real program on a Wayland desktop (headless sway, gnome-shell, KWin): a native Wayland
// client known to the desktop by its app id "zelvan" (the name of its desktop entry), and an X11
// client through Xwayland when ZELVAN_PLATFORM=x11 says so.
#include "RoadDriver.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"
#include "support/WaylandDesktop.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

struct Row {
    WaylandDesktop::Kind desktop;
    // native is true when the program must appear as a Wayland window with app id "zelvan", and
    // false when it must appear as an X11 window; it also decides whether the desktop is started
    // with Xwayland.
    const char* platform;  // ZELVAN_PLATFORM, empty: unset
    bool native;
    // The text the program's log must contain within 10000 after its window is found. On failure,
    // the last 2000 characters of the log are printed.
    const char* logLine;
};

class WaylandSession : public ::testing::TestWithParam<Row> {};

TEST_P(WaylandSession, TheProgramDrawsWhereTheStudentsDesktopExpectsIt) {
    const Row row = GetParam();
    // When road tools are missing, or the desktop cannot start, the case goes through
    // ZELVAN_SERVICE_MISSING with the tool names or the desktop's own reason.
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    QString why;
    WaylandDesktop::Options options;
    // Xwayland is asked for only in the rows that run the program as an X11 client.
    options.xwayland = !row.native;
    auto desktop = WaylandDesktop::start(row.desktop, &why, options);
    if (!desktop)
        ZELVAN_SERVICE_MISSING(why.toStdString());
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // Starts from the desktop's client environment, then sets ZELVAN_PLATFORM from the row. For an
    // empty platform the variable is removed, so a value inherited from the base environment
    // cannot turn a native row into an X11 one.
    Road road(server, {}, {}, {}, [&](const QProcessEnvironment& base) {
        QProcessEnvironment env = desktop->clientEnvironment(base);
        // Tests the first character: "" gives '\0' and takes the remove branch, "x11" takes the
        // insert branch.
        if (*row.platform)
            env.insert("ZELVAN_PLATFORM", row.platform);
        else
            env.remove("ZELVAN_PLATFORM");
        return env;
    });
    ASSERT_TRUE(road.ready());
    // The Login push button means the program is up before its window is looked for on the
    // desktop.
    ASSERT_TRUE(road.wait("Login", 60, "push button"));

    const qint64 pid = road.programPid();
    std::optional<WaylandDesktop::Window> window;
    // Polls the desktop's window list until a window with the program's pid shows up. When several
    // match, the last one in the list is kept.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& w : desktop->windows())
            if (w.pid == pid)
                window = w;
        return window.has_value();
    }, 20000)) << "no window of the program on the desktop";
    // An X11 window is expected exactly when the row is not native. The app id is checked only for
    // native windows.
    EXPECT_EQ(window->x11, !row.native);
    if (row.native) {
        EXPECT_EQ(window->appId, "zelvan");
    }
    EXPECT_TRUE(waitFor([&] { return road.log().contains(row.logLine); }, 10000)) << road.log().right(2000).toStdString();
}

constexpr const char* kNative = "Wayland session: drawing as a native Wayland client (app id zelvan)";
constexpr const char* kXwayland = "Wayland session: running as an X11 client through Xwayland (ZELVAN_PLATFORM=x11)";

INSTANTIATE_TEST_SUITE_P(
    Desktops, WaylandSession,
    ::testing::Values(Row{WaylandDesktop::Kind::Sway, "", true, kNative},
                      Row{WaylandDesktop::Kind::Sway, "x11", false, kXwayland},
                      Row{WaylandDesktop::Kind::Gnome, "", true, kNative},
                      Row{WaylandDesktop::Kind::Gnome, "x11", false, kXwayland},
                      Row{WaylandDesktop::Kind::KWin, "", true, kNative},
                      Row{WaylandDesktop::Kind::KWin, "x11", false, kXwayland}),
    [](const auto& info) {
        // Builds names such as "SwayNative" or "KWinXwayland". Any kind other than Sway or Gnome
        // is named KWin.
        const char* desktop = info.param.desktop == WaylandDesktop::Kind::Sway    ? "Sway"
                              : info.param.desktop == WaylandDesktop::Kind::Gnome ? "Gnome"
                                                                                  : "KWin";
        return std::string(desktop) + (info.param.native ? "Native" : "Xwayland");
    });

// What the lockdown tests rely on from each desktop: outputs side by side from the start, the
// program's window with focus, the student's typing reaching it, a desktop key reaching the
// desktop's own shortcut (reported by the name the desktop gives it), a picture of each output.
struct DesktopRow {
    WaylandDesktop::Kind desktop;
    // The key combination given to pressKeys, and below it the name the desktop reports in
    // shortcutsRun when that combination reaches its shortcut.
    const char* keys;
    const char* shortcut;
};

class TheDesktop : public ::testing::TestWithParam<DesktopRow> {};

TEST_P(TheDesktop, ShowsTheProgramAndTakesTheStudentsKeys) {
    const DesktopRow row = GetParam();
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        ZELVAN_SERVICE_MISSING("needs " + missing.toStdString());
    QString why;
    WaylandDesktop::Options options;
    // Two outputs are expected side by side at 1280x800 each, the second starting at x 1280, with
    // distinct names.
    options.outputs = 2;
    auto desktop = WaylandDesktop::start(row.desktop, &why, options);
    if (!desktop)
        ZELVAN_SERVICE_MISSING(why.toStdString());
    const std::vector<WaylandDesktop::Output> outputs = desktop->outputs();
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].rect, QRect(0, 0, 1280, 800));
    EXPECT_EQ(outputs[1].rect, QRect(1280, 0, 1280, 800));
    EXPECT_NE(outputs[0].name, outputs[1].name);

    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {}, {}, {}, [&](const QProcessEnvironment& base) { return desktop->clientEnvironment(base); });
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Enter your Event Code", 60));
    const qint64 pid = road.programPid();
    // The typing below only reaches the program once its window has the focus, so focus is awaited
    // first.
    ASSERT_TRUE(waitFor([&] {
        const auto focused = desktop->focused();
        return focused && focused->pid == pid;
    }, 20000)) << "the program's window has no focus";
    // With no shortcut run before any key is pressed, a later match can only come from row.keys.
    EXPECT_TRUE(desktop->shortcutsRun().isEmpty()) << desktop->shortcutsRun().join(", ").toStdString();

    // Tab takes the student into the first field.
    ASSERT_TRUE(desktop->pressKeys("Tab"));
    ASSERT_TRUE(desktop->typeText("Lee 42"));
    EXPECT_TRUE(waitFor([&] { return road.text("Enter your Event Code") == "Lee 42"; }, 20000))
        << road.text("Enter your Event Code").toStdString();

    // The program's window shows in the picture of its output (its logo and text: many colours).
    const auto window = desktop->focused();
    ASSERT_TRUE(window);
    bool pictured = false;
    for (const auto& output : outputs) {
        const QImage picture = desktop->screenshot(output.name);
        EXPECT_EQ(picture.size(), output.rect.size()) << output.name.toStdString();
        if (output.name != window->output)
            continue;
        pictured = true;
        // The window's rect is in desktop coordinates; moving it by minus the output's top-left
        // gives picture coordinates. For example, a window at (1300, 50) on the second output
        // becomes (20, 50).
        const QImage shown = picture.copy(window->rect.translated(-output.rect.topLeft()));
        QSet<QRgb> colours;
        // Sampling every second pixel in both directions reads a quarter of the pixels. More than
        // 20 distinct colours tells the window apart from a flat fill.
        for (int y = 0; y < shown.height(); y += 2)
            for (int x = 0; x < shown.width(); x += 2)
                colours.insert(shown.pixel(x, y));
        EXPECT_GT(colours.size(), 20) << output.name.toStdString();
    }
    EXPECT_TRUE(pictured) << "the program's window is on no output: " << window->output.toStdString();

    ASSERT_TRUE(desktop->pressKeys(row.keys));
    // gnome-shell and KWin have handled the keys when pressKeys returns (sway's shortcuts start
    // a program that leaves the mark).
    if (row.desktop != WaylandDesktop::Kind::Sway) {
        EXPECT_TRUE(desktop->shortcutsRun().contains(row.shortcut)) << desktop->shortcutsRun().join(", ").toStdString();
    }
    // Every desktop, sway included, gets up to 20000 for the shortcut's name to appear.
    EXPECT_TRUE(waitFor([&] { return desktop->shortcutsRun().contains(row.shortcut); }, 20000))
        << desktop->shortcutsRun().join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, TheDesktop,
    ::testing::Values(DesktopRow{WaylandDesktop::Kind::Sway, "super", "overview"},
                      DesktopRow{WaylandDesktop::Kind::Gnome, "super", "overview"},
                      DesktopRow{WaylandDesktop::Kind::Gnome, "alt+Tab", "switch-applications"},
                      DesktopRow{WaylandDesktop::Kind::KWin, "super", "activateLauncherMenu"},
                      DesktopRow{WaylandDesktop::Kind::KWin, "alt+Tab", "Walk Through Windows"}),
    [](const auto& info) {
        const char* desktop = info.param.desktop == WaylandDesktop::Kind::Sway    ? "Sway"
                              : info.param.desktop == WaylandDesktop::Kind::Gnome ? "Gnome"
                                                                                  : "KWin";
        // Drops '+' and capitalises the first character: "alt+Tab" becomes "AltTab" and "super"
        // becomes "Super", giving names such as "GnomeAltTab". keys must not be empty, since
        // keys[0] is written.
        QString keys = QString(info.param.keys).remove('+');
        keys[0] = keys[0].toUpper();
        return std::string(desktop) + keys.toStdString();
    });

}  // namespace
