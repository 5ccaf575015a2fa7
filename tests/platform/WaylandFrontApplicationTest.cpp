// The front application on real Wayland desktops (headless sway, gnome-shell, KWin): programs with
// a known app_id and titles take the focus, and the desktop's source names the one in front, its
// process and its windows' titles, as the program monitor reads them once a second.
#include "platform/FrontApplication.h"
#include "platform/GnomeShellExtension.h"
#include "support/TestSupport.h"
#include "support/WaylandDesktop.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QProcess>
#include <csignal>
// GLib names a structure field "signals", which Qt defines as a keyword.
#undef signals
#include <gio/gio.h>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::platform;
using namespace zelvan::test;

namespace {

enum class Way {
    Chosen,             // what makeFrontApplicationSource picks for the desktop
    SwayIpcAlone,       // sway without the foreign-toplevel protocol
    SwayToplevelsAlone  // the protocol without sway IPC: app_id and titles, no process
};

struct Row {
    WaylandDesktop::Kind kind;
    Way way;
    const char* name;
    // The second program is an X11 one through Xwayland, and this process has the X display too
    // (as the program has when it runs through Xwayland): the desktop's source still answers.
    bool x11 = false;
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

QString client() { return QStringLiteral(ZELVAN_BUILD_DIR "/tests/zelvan_wayland_test_client"); }
QString x11Client() { return QStringLiteral(ZELVAN_BUILD_DIR "/tests/zelvan_x11_test_client"); }

// This process becomes a client of the desktop, as the program is on a student's session.
void joinDesktop(const WaylandDesktop& desktop) {
    const QProcessEnvironment env = desktop.clientEnvironment();
    for (const char* name :
         {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK", "DISPLAY"}) {
        if (env.contains(name)) qputenv(name, env.value(name).toLocal8Bit());
        else qunsetenv(name);
    }
}

std::unique_ptr<FrontApplicationSource> makeSource(const Row& row, const WaylandDesktop& desktop) {
    const QProcessEnvironment env = desktop.clientEnvironment();
    switch (row.way) {
    case Way::SwayIpcAlone:
        return std::make_unique<SwayFrontApplicationSource>(QDir::tempPath() + "/no-such-display",
                                                            env.value("SWAYSOCK"));
    case Way::SwayToplevelsAlone:
        // Another wlroots desktop: no sway IPC socket.
        qunsetenv("SWAYSOCK");
        return std::make_unique<SwayFrontApplicationSource>(env.value("WAYLAND_DISPLAY"));
    case Way::Chosen: break;
    }
    return makeFrontApplicationSource();
}

std::string describe(const std::vector<WaylandDesktop::Window>& windows) {
    QStringList out;
    for (const auto& w : windows)
        out << QString("%1 \"%2\" pid %3%4")
                   .arg(w.appId, w.title)
                   .arg(w.pid)
                   .arg(w.focused ? " focused" : "");
    return out.join(", ").toStdString();
}

class WaylandFront : public ::testing::TestWithParam<Row> {};

TEST_P(WaylandFront, NamesTheProgramInFrontAndItsWindows) {
    const Row row = GetParam();
    if (row.kind == WaylandDesktop::Kind::Gnome) {
        // gnome-shell finds the extension where the installed package puts it: the build tree.
        qputenv(
            "XDG_DATA_DIRS",
            QByteArray(ZELVAN_BUILD_DIR "/share:") +
                qgetenv("XDG_DATA_DIRS")
                    .append(qEnvironmentVariableIsSet("XDG_DATA_DIRS") ? "" : "/usr/local/share:/usr/share"));
    }
    QString why;
    WaylandDesktop::Options options;
    options.xwayland = row.x11;
    auto desktop = WaylandDesktop::start(row.kind, &why, options);
    if (!desktop)
        ZELVAN_SERVICE_MISSING(WaylandDesktop::name(row.kind).toStdString() + ": " + why.toStdString());
    joinDesktop(*desktop);

    if (row.kind == WaylandDesktop::Kind::Gnome) {
        // Without the extension the source says why, and what is still noticed.
        {
            GnomeFrontApplicationSource off;
            EXPECT_TRUE(off.unavailableReason().contains(gnomeExtensionUuid))
                << off.unavailableReason().toStdString();
            EXPECT_TRUE(off.unavailableReason().contains("Only focus losses are noticed"));
            EXPECT_FALSE(off.frontApplication());
        }
        EXPECT_TRUE(gnomeExtensionStatus().installed) << gnomeExtensionStatus().detail.toStdString();
        QString error;
        ASSERT_TRUE(enableGnomeExtension(&error)) << error.toStdString();
        ASSERT_TRUE(waitFor([] { return gnomeExtensionStatus().running; }, 20000))
            << gnomeExtensionStatus().detail.toStdString();
    }

    auto source = makeSource(row, *desktop);
    ASSERT_TRUE(source->unavailableReason().isEmpty()) << source->unavailableReason().toStdString();
    if (row.way == Way::Chosen) {
        FrontApplicationSource* s = source.get();
        switch (row.kind) {
        case WaylandDesktop::Kind::Sway: EXPECT_TRUE(dynamic_cast<SwayFrontApplicationSource*>(s)); break;
        case WaylandDesktop::Kind::KWin: EXPECT_TRUE(dynamic_cast<KWinFrontApplicationSource*>(s)); break;
        case WaylandDesktop::Kind::Gnome: EXPECT_TRUE(dynamic_cast<GnomeFrontApplicationSource*>(s)); break;
        }
    }
    const bool knowsProcesses = row.way != Way::SwayToplevelsAlone;

    // Waits until the source names the program of this pid (0: its app_id alone) in front.
    std::optional<FrontApp> front;
    const auto inFront = [&](qint64 pid, const QString& appId) {
        return waitFor(
            [&] {
                front = source->frontApplication();
                return front && front->bundleIdentifier == appId && (!knowsProcesses || front->pid == pid);
            },
            20000);
    };
    const auto titles = [&](const FrontApp& app) {
        QString error;
        QStringList names = source->windowNames(app.pid, &error).value_or(QStringList{"failed: " + error});
        names.sort();
        return names.join(" | ").toStdString();
    };

    const qint64 notes = desktop->launch({client(), "org.example.Notes", "Notes one", "Notes two"});
    ASSERT_GT(notes, 0);
    ASSERT_TRUE(inFront(notes, "org.example.Notes"))
        << (front ? front->bundleIdentifier.toStdString() + " " + std::to_string(front->pid)
                  : "nothing in front")
        << "; the desktop's windows: " << describe(desktop->windows());
    EXPECT_EQ(front->localizedName, "org.example.Notes");
    EXPECT_EQ(front->pid, knowsProcesses ? notes : 0);
    // The desktop may tell of a program's second window after the first one took the focus.
    const auto titlesBecome = [&](const std::string& expected) {
        std::string seen;
        const bool ok = waitFor([&] { return (seen = titles(*front)) == expected; }, 20000);
        EXPECT_TRUE(ok) << "titles: " << seen << ", expected: " << expected;
    };
    titlesBecome("Notes one | Notes two");

    if (row.kind == WaylandDesktop::Kind::KWin) {
        // Another program on the bus cannot tell the source what is in front: only KWin can.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "spoofer");
        QDBusMessage spoof = QDBusMessage::createMethodCall(QDBusConnection::sessionBus().baseService(),
                                                            "/app/zelvan/KWinFrontWindow",
                                                            "app.zelvan.KWinFrontWindow", "report");
        spoof << R"({"active":{"pid":1,"caption":"Exam","resourceClass":"zelvan"},"windows":[]})";
        QDBusPendingCall call = other.asyncCall(spoof);
        ASSERT_TRUE(waitFor([&] { return call.isFinished(); }, 10000));
        EXPECT_TRUE(call.isError());
        EXPECT_EQ(call.error().type(), QDBusError::AccessDenied) << call.error().message().toStdString();
        front = source->frontApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, notes);
        QDBusConnection::disconnectFromBus("spoofer");
    }

    // Another program takes the focus; its windows, not the first program's, are named.
    const QString otherId = row.x11 ? "OtherX11" : "org.example.Other";
    const qint64 other = desktop->launch(row.x11 ? QStringList{x11Client(), otherId, "Other window"}
                                                 : QStringList{client(), otherId, "Other window"});
    ASSERT_GT(other, 0);
    ASSERT_TRUE(inFront(other, otherId))
        << (front ? front->bundleIdentifier.toStdString() : "nothing in front");
    titlesBecome("Other window");
    if (knowsProcesses) {
        QString error;
        QStringList first = source->windowNames(pid_t(notes), &error).value_or(QStringList{});
        first.sort();
        EXPECT_EQ(first.join(" | ").toStdString(), "Notes one | Notes two") << error.toStdString();
    }
    const auto compositor = desktop->focused();
    ASSERT_TRUE(compositor);
    EXPECT_EQ(compositor->title, "Other window");

    // It ends: the focus goes back to the first program, then to nothing.
    ASSERT_EQ(::kill(pid_t(other), SIGTERM), 0);
    ASSERT_TRUE(inFront(notes, "org.example.Notes"))
        << (front ? front->bundleIdentifier.toStdString() : "nothing in front");
    ASSERT_EQ(::kill(pid_t(notes), SIGTERM), 0);
    EXPECT_TRUE(waitFor([&] { return !source->frontApplication(); }, 20000))
        << source->frontApplication()->bundleIdentifier.toStdString();
}

// A program that takes the extension's bus name before gnome-shell does is not believed: the
// source reads only the name owned by gnome-shell's own connection.
TEST(GnomeFront, BelievesOnlyTheExtensionInsideGnomeShell) {
    QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor");
    ASSERT_TRUE(impostor.isConnected()) << "no private session bus";
    ASSERT_TRUE(impostor.registerService(gnomeFrontWindowService));
    GnomeFrontApplicationSource source;
    EXPECT_TRUE(source.unavailableReason().contains("owned by a program other than gnome-shell"))
        << source.unavailableReason().toStdString();
    EXPECT_FALSE(source.frontApplication());
    QString error;
    EXPECT_FALSE(source.windowNames(1, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(gnomeExtensionStatus().running);

    // The name released, the source says that the extension is missing, and what is still noticed.
    ASSERT_TRUE(impostor.unregisterService(gnomeFrontWindowService));
    EXPECT_TRUE(
        waitFor([&] { return source.unavailableReason().contains("Only focus losses are noticed"); }, 10000))
        << source.unavailableReason().toStdString();
    QDBusConnection::disconnectFromBus("impostor");
}

// This test program's settings in a file of its own HOME (GSettings' keyfile backend): gnome-shell's
// settings seen from outside it, as a user's settings tool sees them.
const bool keyfileSettings = [] {
    qputenv("GSETTINGS_BACKEND", "keyfile");
    return true;
}();

QStringList shellSetting(const char* key) {
    QProcess gsettings;
    gsettings.start("gsettings", {"get", "org.gnome.shell", key});
    gsettings.waitForFinished(10000);
    return QString::fromUtf8(gsettings.readAllStandardOutput()).split('\'', Qt::SkipEmptyParts);
}

// Without gnome-shell on the bus (it is not running yet, or it is not answering), the extension is
// enabled in the settings gnome-shell reads at its start, also after the user disabled it.
TEST(GnomeFront, EnablesTheExtensionInTheSettingsWhenGnomeShellIsNotRunning) {
    ASSERT_TRUE(keyfileSettings);
    qputenv("XDG_DATA_DIRS", ZELVAN_BUILD_DIR "/share:/usr/local/share:/usr/share");
    {
        GSettings* settings = g_settings_new("org.gnome.shell");
        const gchar* disabled[] = {"other@example.org", gnomeExtensionUuid, nullptr};
        ASSERT_TRUE(g_settings_set_strv(settings, "disabled-extensions", disabled));
        g_settings_sync();
        g_object_unref(settings);
    }
    EXPECT_FALSE(gnomeExtensionStatus().enabled);

    QString error;
    ASSERT_TRUE(enableGnomeExtension(&error)) << error.toStdString();
    EXPECT_TRUE(shellSetting("enabled-extensions").contains(gnomeExtensionUuid));
    EXPECT_FALSE(shellSetting("disabled-extensions").contains(gnomeExtensionUuid));
    EXPECT_TRUE(shellSetting("disabled-extensions").contains("other@example.org"));
    const GnomeExtensionStatus status = gnomeExtensionStatus();
    EXPECT_TRUE(status.installed);
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.running);
    EXPECT_TRUE(status.detail.contains("does not answer")) << status.detail.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, WaylandFront,
    ::testing::Values(Row{WaylandDesktop::Kind::Sway, Way::Chosen, "Sway"},
                      Row{WaylandDesktop::Kind::Sway, Way::Chosen, "SwayXwaylandProgram", true},
                      Row{WaylandDesktop::Kind::Sway, Way::SwayIpcAlone, "SwayIpcAlone"},
                      Row{WaylandDesktop::Kind::Sway, Way::SwayToplevelsAlone, "SwayToplevelsAlone"},
                      Row{WaylandDesktop::Kind::KWin, Way::Chosen, "KWin"},
                      Row{WaylandDesktop::Kind::Gnome, Way::Chosen, "Gnome"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
