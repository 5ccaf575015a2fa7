// Screen pictures and the front application on a real X display (Xvfb + openbox), with a
// small X11 client whose class, title and colour each test chooses.

#include "PlatformTestUtil.h"
#include "platform/DesktopPermissions.h"
#include "platform/FrontApplication.h"
#include "platform/ScreenGrabber.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::platform;

namespace {

QString testDisplay() { return qEnvironmentVariable("ZELVAN_TEST_DISPLAY"); }

// One running test client; closed with the object.
struct TestClient {
    test::ChildLines child;
    unsigned window = 0;
    explicit TestClient(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        child.process.setProcessEnvironment(env);
        child.process.start(test::buildDir() + "/tests/zelvan_x11_test_client", args);
        const bool ready = test::waitFor([&] { return !child.lines.isEmpty(); }, 5000);
        if (ready && child.lines.first().startsWith("ready ")) window = child.lines.first().mid(6).toUInt();
    }
    pid_t pid() const { return pid_t(child.process.processId()); }
};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureApp();
        if (testDisplay().isEmpty()) GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    }
};

}  // namespace

TEST_F(DesktopTest, SharedMemoryGrabHoldsTheColoursOnScreen) {
    TestClient red({"grabtest", "Red", "--at", "40", "60", "100", "80", "ff0000"});
    TestClient blue({"grabtest", "Blue", "--at", "300", "200", "50", "50", "0000ff"});
    ASSERT_NE(red.window, 0u);
    ASSERT_NE(blue.window, 0u);
    X11ScreenGrabber grabber(testDisplay());
    ASSERT_TRUE(grabber.unavailableReason().isEmpty()) << grabber.unavailableReason().toStdString();
    EXPECT_TRUE(grabber.usesSharedMemory());
    QImage shot;
    // The server paints the background once the map is processed.
    ASSERT_TRUE(test::waitFor(
        [&] {
            shot = grabber.grab();
            return !shot.isNull() && shot.pixel(90, 100) == qRgb(255, 0, 0);
        },
        3000));
    EXPECT_EQ(shot.size(), QSize(1280, 800));
    EXPECT_EQ(shot.pixel(40, 60), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(139, 139), qRgb(255, 0, 0));
    EXPECT_NE(shot.pixel(140, 140), qRgb(255, 0, 0));
    EXPECT_EQ(shot.pixel(325, 225), qRgb(0, 0, 255));
    // A second grab reuses the segment and still sees the screen.
    EXPECT_EQ(grabber.grab().pixel(325, 225), qRgb(0, 0, 255));
    // Read in place, the picture is the same.
    QImage view;
    EXPECT_TRUE(grabber.withGrab([&](const QImage& picture) { view = picture.copy(); }));
    EXPECT_EQ(view, grabber.grab());
}

TEST_F(DesktopTest, UnreachableDisplayMakesTheGrabberUnavailable) {
    X11ScreenGrabber grabber(":4999");
    EXPECT_FALSE(grabber.unavailableReason().isEmpty());
    EXPECT_TRUE(grabber.grab().isNull());
}

TEST_F(DesktopTest, FrontApplicationIsTheActiveWindowsProcess) {
    X11FrontApplicationSource source(testDisplay());
    ASSERT_TRUE(source.unavailableReason().isEmpty());
    TestClient editor({"Mousepad", "notes.txt - Mousepad"});
    ASSERT_NE(editor.window, 0u);
    std::optional<FrontApp> front;
    // The window's class names the application; on a loaded display the window manager can report
    // the new window active a moment before its class can be read, so the name settles within the wait.
    ASSERT_TRUE(test::waitFor(
        [&] {
            front = source.frontApplication();
            return front && front->pid == editor.pid() && front->bundleIdentifier == "Mousepad";
        },
        5000))
        << (front ? front->bundleIdentifier.toStdString() : std::string("no front application"));
    EXPECT_EQ(front->localizedName, "Mousepad");
    // The window manager lists a new window in _NET_CLIENT_LIST shortly after it may be active.
    QString error;
    std::optional<QStringList> names;
    EXPECT_TRUE(test::waitFor(
        [&] {
            names = source.windowNames(editor.pid(), &error);
            return names && !names->isEmpty();
        },
        3000));
    EXPECT_EQ(names, QStringList{"notes.txt - Mousepad"});

    // A window without _NET_WM_PID is traced to its process through X-Resource.
    TestClient bare({"Barewin", "No pid here", "--no-pid"});
    ASSERT_NE(bare.window, 0u);
    EXPECT_EQ(source.windowPid(bare.window), bare.pid());
    ASSERT_TRUE(test::waitFor(
        [&] {
            front = source.frontApplication();
            return front && front->pid == bare.pid();
        },
        3000));
    EXPECT_EQ(front->bundleIdentifier, "Barewin");
}

TEST(FrontApplicationRules, IdentifierAndNameFollowTheLaunchFacts) {
    struct Case {
        const char* what;
        ProcessFacts facts;
        QString id, name;
    };
    const Case cases[] = {
        {"flatpak first",
         {1, "org.libreoffice.LibreOffice", "snapx", "/x/a.desktop", true, "soffice", "bwrap", "LibreOffice"},
         "org.libreoffice.LibreOffice",
         "LibreOffice"},
        {"snap", {1, "", "obs-studio", "", false, "obs", "obs", ""}, "obs-studio", "obs"},
        {"launched desktop file",
         {1, "", "", "/usr/share/applications/libreoffice-writer.desktop", true, "libreoffice-writer",
          "soffice.bin", "LibreOffice Writer"},
         "libreoffice-writer",
         "LibreOffice Writer"},
        {"inherited launch file ignored",
         {1, "", "", "/usr/share/applications/other.desktop", false, "Gedit", "gedit", ""},
         "Gedit",
         "Gedit"},
        {"executable last", {1, "", "", "", false, "", "xterm", ""}, "xterm", "xterm"},
    };
    for (const Case& c : cases) {
        const FrontApp app = identify(c.facts);
        EXPECT_EQ(app.bundleIdentifier, c.id) << c.what;
        EXPECT_EQ(app.localizedName, c.name) << c.what;
    }
}

TEST(FrontApplicationRules, DesktopEntryNameIsReadFromItsGroup) {
    QTemporaryDir dir;
    const QString file = dir.filePath("app.desktop");
    test::writeFile(file, "[Other]\nName=Wrong\n[Desktop Entry]\nType=Application\nName=Text "
                          "Editor\nExec=x\n[Desktop Action new]\nName=New Window\n");
    EXPECT_EQ(desktopEntryName(file), "Text Editor");
    EXPECT_EQ(desktopEntryName(dir.filePath("missing.desktop")), "");
}

TEST_F(DesktopTest, PermissionsFollowTheSession) {
    struct Case {
        const char* what;
        QByteArray display, wayland, sessionType;
        bool granted;
    };
    // The Wayland case has no portal to ask here (its conversation has tests of its own).
    const Case cases[] = {
        {"X11 grants screen recording", testDisplay().toLocal8Bit(), "", "", true},
        {"a Wayland session needs the portal", testDisplay().toLocal8Bit(), "wayland-0", "", false},
        {"the session type says Wayland", testDisplay().toLocal8Bit(), "", "wayland", false},
        {"the session type says X11", testDisplay().toLocal8Bit(), "wayland-0", "x11", true},
        {"no display at all", ":4999", "", "", false},
    };
    const QByteArray oldDisplay = qgetenv("DISPLAY"), oldWayland = qgetenv("WAYLAND_DISPLAY"),
                     oldType = qgetenv("XDG_SESSION_TYPE"), oldBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qputenv("DISPLAY", c.display);
        for (const auto& [name, value] :
             {std::pair{"WAYLAND_DISPLAY", c.wayland}, {"XDG_SESSION_TYPE", c.sessionType}})
            if (value.isEmpty()) qunsetenv(name);
            else qputenv(name, value);
        EXPECT_EQ(!screenRecordingCheck().has_value(), c.granted);
        EXPECT_EQ(screenCaptureProbe(), c.granted);
        EXPECT_TRUE(accessibilityGranted());
    }
    qputenv("DISPLAY", oldDisplay);
    for (const auto& [name, value] : {std::pair{"WAYLAND_DISPLAY", oldWayland},
                                      {"XDG_SESSION_TYPE", oldType},
                                      {"DBUS_SESSION_BUS_ADDRESS", oldBus}})
        if (value.isEmpty()) qunsetenv(name);
        else qputenv(name, value);
}

TEST(KeyboardShortcutsAccess, AskedOnlyOfANativeClientOnGnome) {
    struct Case {
        bool native;
        const char* desktop;
        AccessKind kind;
    };
    const Case cases[] = {
        {true, "GNOME", AccessKind::keyboardShortcuts},
        {true, "ubuntu:GNOME", AccessKind::keyboardShortcuts},
        {false, "GNOME", AccessKind::accessibility},  // through Xwayland GNOME is never asked
        {true, "sway", AccessKind::accessibility},
        {true, "KDE", AccessKind::accessibility},
        {true, "", AccessKind::accessibility},
    };
    for (const Case& c : cases)
        EXPECT_EQ(accessKindFor(c.native, c.desktop), c.kind) << c.native << " " << c.desktop;
}

// GNOME's remembered answer, read from the desktop's own permission store on the test's bus.
TEST(KeyboardShortcutsAccess, GnomesRememberedAnswerIsReadForTheProgramsDesktopEntry) {
    test::ensureApp();
    test::ChildLines store;
    store.process.start("/usr/libexec/xdg-permission-store", {"--replace"});
    if (!store.process.waitForStarted(5000))
        ZELVAN_SERVICE_MISSING("xdg-permission-store does not start");
    // Ready once it owns its name on the bus.
    const auto owned = [] {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "NameHasOwner");
        call << QStringLiteral("org.freedesktop.impl.portal.PermissionStore");
        const QDBusMessage r = QDBusConnection::sessionBus().call(call);
        return !r.arguments().isEmpty() && r.arguments().first().toBool();
    };
    ASSERT_TRUE(test::waitFor(owned, 10000));
    EXPECT_EQ(gnomeShortcutsPermission(), ShortcutsPermission::notAsked);

    const auto set = [](const QString& app, const QString& answer) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
            "org.freedesktop.impl.portal.PermissionStore", "SetPermission");
        call << QStringLiteral("gnome") << true << QStringLiteral("shortcuts-inhibitor") << app << QStringList{answer};
        const QDBusMessage r = QDBusConnection::sessionBus().call(call);
        ASSERT_NE(r.type(), QDBusMessage::ErrorMessage) << r.errorMessage().toStdString();
    };
    set("other.desktop", "GRANTED");  // another program's answer is not this one's
    EXPECT_EQ(gnomeShortcutsPermission(), ShortcutsPermission::notAsked);
    set("zelvan.desktop", "DENIED");
    EXPECT_EQ(gnomeShortcutsPermission(), ShortcutsPermission::denied);
    set("zelvan.desktop", "GRANTED");
    EXPECT_EQ(gnomeShortcutsPermission(), ShortcutsPermission::granted);
}
