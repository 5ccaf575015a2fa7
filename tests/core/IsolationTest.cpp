// Every test process runs in a world of its own (tests/support/Isolation.cpp): its own home,
// XDG folders, temporary and runtime folders, and a session bus that can start nothing of the
// machine's (a desktop's portals and sound servers are installed on many developers' machines).
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvan;

namespace {

// The names the bus at address could start on demand, or an error text.
QStringList activatable(const QString& address) {
    // Only the bus address differs from this process's environment, so dbus-send's --session query
    // reaches the bus under test rather than whatever bus this process itself names.
    QProcess send;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    send.setProcessEnvironment(env);
    send.start("dbus-send", {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.ListActivatableNames"});
    // A timeout or a nonzero exit gives a one-element list holding "error: " and dbus-send's
    // stderr, so any comparison with expected names fails and shows why.
    if (!send.waitForFinished(30000) || send.exitCode() != 0)
        return {"error: " + QString::fromUtf8(send.readAllStandardError())};
    QStringList names;
    // Each name in the reply arrives as a line like string "org.freedesktop.DBus"; section takes
    // the text between the first and second quote, and all other reply lines are skipped.
    for (const QString& line : QString::fromUtf8(send.readAllStandardOutput()).split('\n'))
        if (line.trimmed().startsWith("string \"")) names << line.trimmed().section('"', 1, 1);
    return names;
}

// Gives an empty string for an unset variable.
QString env(const char* name) { return qEnvironmentVariable(name); }

}  // namespace

TEST(Isolation, TheProcessHasItsOwnFoldersAndABusThatStartsNothingOfTheMachine) {
    const QString home = env("HOME");
    // The root is HOME's parent folder: with HOME at /tmp/zt-abc/home the root is /tmp/zt-abc,
    // whose name must begin with "zt-".
    const QString root = QFileInfo(home).absolutePath();
    EXPECT_TRUE(QFileInfo(root).fileName().startsWith("zt-")) << home.toStdString();
    // Without a password entry for the user this check is skipped.
    if (const passwd* user = ::getpwuid(::getuid())) EXPECT_NE(home, QString::fromLocal8Bit(user->pw_dir));
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR",
                             "XDG_RUNTIME_DIR"}) {
        SCOPED_TRACE(name);
        // The trailing "/" keeps a sibling such as /tmp/zt-abc2 from passing as inside
        // /tmp/zt-abc.
        EXPECT_TRUE(env(name).startsWith(root + "/")) << env(name).toStdString();
        EXPECT_TRUE(QFileInfo(env(name)).isDir());
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(env("XDG_RUNTIME_DIR")).constData(), &st), 0);
    // Only the permission bits are compared: everything for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Any of these set would point display or sound clients at the machine's own servers.
    for (const char* name : {"WAYLAND_DISPLAY", "PULSE_SERVER", "PIPEWIRE_REMOTE"})
        EXPECT_FALSE(qEnvironmentVariableIsSet(name)) << name;

    const QString address = env("DBUS_SESSION_BUS_ADDRESS");
    // The bus address must name the isolated runtime folder, so its socket lives inside the test's
    // world.
    EXPECT_TRUE(address.contains(env("XDG_RUNTIME_DIR"))) << address.toStdString();
    // Only the bus daemon's own name may be activatable; any service file of the machine would add
    // names here.
    EXPECT_EQ(activatable(address), QStringList{"org.freedesktop.DBus"});
}

TEST(Isolation, APrivateBusOfATestStartsOnlyTheServicesItWasGiven) {
    // The service file's Exec is /bin/false: the test only lists activatable names and never needs
    // the service to run.
    QTemporaryDir folder, services;
    test::writeFile(services.filePath("org.zelvan.TestService.service"),
                    "[D-BUS Service]\nName=org.zelvan.TestService\nExec=/bin/false\n");
    // The first pass gives no service folder, the second the folder holding the one service file.
    for (const QString& serviceDir : {QString(), services.path()}) {
        SCOPED_TRACE(serviceDir.isEmpty() ? "no services" : "one service");
        QProcess bus;
        bus.start("dbus-daemon", test::privateBusArguments(folder.path(), serviceDir));
        // The first line the daemon writes is read below as its address.
        ASSERT_TRUE(bus.waitForReadyRead(30000)) << bus.readAllStandardError().toStdString();
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        QStringList expected{"org.freedesktop.DBus"};
        if (!serviceDir.isEmpty()) expected << "org.zelvan.TestService";
        QStringList names = activatable(address);
        // The reply's order is not relied on; expected is already in sorted order.
        names.sort();
        EXPECT_EQ(names, expected);
        // Each pass stops its bus before the next one starts its own.
        bus.terminate();
        bus.waitForFinished();
    }
}
