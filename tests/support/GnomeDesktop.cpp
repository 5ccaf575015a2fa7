// Headless gnome-shell: virtual monitors, software rendering, on the test's session bus and a
// system bus of its own (the machine's has no login manager for it). What sway's IPC and tools
// give elsewhere comes from a small extension of the harness (gnome-shell/extension.js) served on
// the session bus: the windows and outputs as the shell knows them, keys through a virtual
// keyboard of the seat, pictures of the stage and the shell's own shortcut actions that ran.
// The extension and the settings it needs are in the desktop's private data and configuration
// folders before the shell starts; nothing of the machine's user settings is read.
#include "WaylandDesktopKinds.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

namespace zelvan::test::wayland {
namespace {

// The extension registers this bus name and object path. The name's appearance on the bus is how
// start() knows the shell is ready.
const QString kService = "org.zelvan.TestDesktop";
const QString kPath = "/org/zelvan/TestDesktop";
// The extension's UUID is also its folder name under extensions and its entry in
// enabled-extensions.
const QString kExtension = "test-desktop@zelvan";
const QString kPermissionStore = "org.freedesktop.impl.portal.PermissionStore";

// Key names as Clutter spells them.
QString keyName(const QString& key) {
    // Matching ignores case; any other name passes through unchanged. For example, "CTRL" becomes
    // "Control_L", while "Tab" stays "Tab".
    const QString k = key.toLower();
    if (k == "super" || k == "logo" || k == "meta") return "Super_L";
    if (k == "alt") return "Alt_L";
    if (k == "ctrl" || k == "control") return "Control_L";
    if (k == "shift") return "Shift_L";
    if (k == "esc") return "Escape";
    if (k == "enter") return "Return";
    return key;
}

// The extension sends rectangles as [x, y, width, height] arrays; missing elements read as 0.
QRect rectOf(const QJsonValue& v) {
    const QJsonArray r = v.toArray();
    return QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt());
}

class GnomeDesktop final : public WaylandDesktop {
public:
    explicit GnomeDesktop(const Options& options) : options_(options) {}

    // Order matters. The folders and system bus come first because the shell's environment points
    // at them, the permission store comes before the grant, and the shell comes last. Each failure
    // writes its reason into why and returns false.
    bool start(QString* why) {
        if (!folder_.isValid()) {
            *why = "no temporary folder";
            return false;
        }
        // Both tools must be found on PATH before anything is started.
        for (const char* tool : {"gnome-shell", "dbus-daemon"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                *why = QString("%1 is not installed").arg(tool);
                return false;
            }
        sessionAddress_ = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (sessionAddress_.isEmpty()) {
            *why = "the test has no session bus";
            return false;
        }
        // The UUID makes the connection name unique within the process. The destructor disconnects
        // by this name.
        bus_ = QDBusConnection::connectToBus(sessionAddress_, "zelvan-gnome-desktop-" +
                                                                  QUuid::createUuid().toString(QUuid::Id128));
        if (!bus_.isConnected()) {
            *why = "cannot reach the test's session bus: " + bus_.lastError().message();
            return false;
        }
        // Only one harness shell can own the service name on a bus, so a second one is refused.
        if (bus_.interface()->isServiceRegistered(kService)) {
            *why = "another gnome-shell of the harness is on the test's session bus";
            return false;
        }
        const QString root = folder_.path();
        runtime_ = root + "/run";
        for (const QString& d : {runtime_, root + "/home", root + "/data/applications", root + "/config"})
            QDir().mkpath(d);
        // The runtime folder is limited to its owner (mode 0700), as XDG_RUNTIME_DIR requires.
        QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!startSystemBus(why) || !prepareFolders(why))
            return false;
        if (!startPermissionStore(why) || (options_.allowShortcutsInhibitor && !grantShortcutsInhibitor(why)))
            return false;
        // The program runs on the test's bus here: the portal is started on it (it starts nothing).
        if (options_.portals && (!portals_.start(root, why) || !portals_.startOnBus(sessionAddress_, why)))
            return false;

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The outer session's display variables are removed, so the headless shell does not attach
        // to the machine's display.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WAYLAND_SOCKET"})
            env.remove(name);
        env.insert("HOME", root + "/home");
        env.insert("XDG_RUNTIME_DIR", runtime_);
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        // The keyfile backend reads the settings that prepareFolders() wrote under
        // config/glib-2.0/settings/keyfile.
        env.insert("GSETTINGS_BACKEND", "keyfile");
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", systemAddress_);
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("XDG_CURRENT_DESKTOP", "GNOME");
        shell_.setProcessEnvironment(env);
        // Output and errors go together into gnome-shell.log, which start() and logs() read back.
        shell_.setProcessChannelMode(QProcess::MergedChannels);
        shell_.setStandardOutputFile(root + "/gnome-shell.log");
        endWithTest(shell_);
        QStringList args{"--headless", "--wayland"};
        if (!options_.xwayland)
            args << "--no-x11";
        // There is always at least one virtual monitor, even when outputs is 0 or negative.
        for (int i = 0; i < std::max(1, options_.outputs); ++i)
            args << "--virtual-monitor" << "1280x800";
        shell_.start("gnome-shell", args);
        if (!shell_.waitForStarted(10000)) {
            *why = "gnome-shell did not start";
            return false;
        }
        // The extension serves once the shell has started and closed its overview.
        const bool up = waitFor([&] {
            // Stops waiting if the shell exits, so a crash is reported at once rather than after
            // the full 60 s.
            return shell_.state() == QProcess::NotRunning || bus_.interface()->isServiceRegistered(kService);
        }, 60000);
        if (!up || shell_.state() == QProcess::NotRunning) {
            *why = "gnome-shell did not come up: " + readFile(root + "/gnome-shell.log").right(3000);
            return false;
        }
        // The Wayland socket is expected as wayland-0 in the private runtime folder.
        display_ = runtime_ + "/wayland-0";
        if (options_.xwayland) {
            // Xwayland can come up after the extension, so the extension's Environment call is
            // polled for DISPLAY for up to 30 s, then read once more.
            waitFor([&] { return !call("Environment", {"DISPLAY"}).value(0).toString().isEmpty(); }, 30000);
            xdisplay_ = call("Environment", {"DISPLAY"}).value(0).toString();
            xauthority_ = call("Environment", {"XAUTHORITY"}).value(0).toString();
            if (xdisplay_.isEmpty()) {
                *why = "gnome-shell gave no X display";
                return false;
            }
        }
        return true;
    }

    ~GnomeDesktop() override {
        // The shell stops before the permission store and system bus it uses; the bus connection
        // is dropped last.
        stopLaunched();
        stopProcess(shell_);
        stopProcess(permissionStore_);
        stopProcess(systemBus_);
        QDBusConnection::disconnectFromBus(bus_.name());
    }

    Kind kind() const override { return Kind::Gnome; }

    QProcessEnvironment clientEnvironment(const QProcessEnvironment& base) const override {
        // Both X variables are removed first so a client never inherits the machine's X display.
        // They are set again only when this shell runs Xwayland.
        QProcessEnvironment env = base;
        env.remove("DISPLAY");
        env.remove("XAUTHORITY");
        if (!xdisplay_.isEmpty()) {
            env.insert("DISPLAY", xdisplay_);
            if (!xauthority_.isEmpty())
                env.insert("XAUTHORITY", xauthority_);
        }
        env.insert("WAYLAND_DISPLAY", display_);
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("XDG_CURRENT_DESKTOP", "GNOME");
        // The program talks to the shell over the shell's session bus.
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
        return env;
    }

    bool pressKeys(const QString& combo) override {
        // For example, "ctrl+alt+t" becomes Control_L, Alt_L, t. Empty parts from a doubled "+"
        // are skipped, and an empty combination returns false without a call.
        QStringList keys;
        for (const QString& part : combo.split('+', Qt::SkipEmptyParts))
            keys << keyName(part);
        // A failed call gives an empty list, whose value(0) converts to false.
        return !keys.isEmpty() && call("PressKeys", {keys}).value(0).toBool();
    }

    bool typeText(const QString& text) override { return call("TypeText", {text}).value(0).toBool(); }

    // gnome-shell takes its virtual monitors when it starts (Options::outputs); it adds none later
    // without a screen cast consumer of its own.
    QString addOutput() override { return {}; }

    std::vector<Output> outputs() override {
        std::vector<Output> result;
        for (const QJsonValue& v : json("Outputs").array())
            result.push_back({v["name"].toString(), rectOf(v["rect"])});
        return result;
    }

    std::vector<Window> windows() override {
        std::vector<Window> result;
        for (const QJsonValue& v : json("Windows").array()) {
            Window w;
            w.appId = v["appId"].toString();
            w.title = v["title"].toString();
            w.pid = v["pid"].toInteger();
            w.focused = v["focused"].toBool();
            w.fullscreen = v["fullscreen"].toBool();
            w.x11 = v["x11"].toBool();
            w.rect = rectOf(v["rect"]);
            w.output = v["output"].toString();
            result.push_back(w);
        }
        return result;
    }

    bool answerDialog(const QString& button) override { return call("AnswerDialog", {button}).value(0).toBool(); }

    bool grantShortcutsPermission() override {
        QString why;
        return grantShortcutsInhibitor(&why);
    }

    // The process id goes over the bus as an int.
    bool focusWindowOf(qint64 pid) override { return call("Focus", {int(pid)}).value(0).toBool(); }

    // An empty output name picks the first output; an unknown name gives a null image.
    QImage screenshot(const QString& output) override {
        const std::vector<Output> all = outputs();
        for (const Output& o : all) {
            if (!output.isEmpty() && o.name != output)
                continue;
            // Each picture gets a new numbered file, which is removed once loaded, so names never
            // collide.
            const QString file = folder_.path() + "/screenshot-" + QString::number(++pictures_) + ".png";
            if (!call("Screenshot", {o.rect.x(), o.rect.y(), o.rect.width(), o.rect.height(), file}).value(0).toBool())
                return {};
            QImage picture(file);
            QFile::remove(file);
            return picture;
        }
        return {};
    }

    QStringList shortcutsRun() override { return call("Shortcuts").value(0).toStringList(); }

    // Only the last 6000 characters of the shell's log are included, followed by the portals'
    // logs.
    QString logs() override {
        return "--- gnome-shell.log\n" + readFile(folder_.path() + "/gnome-shell.log").right(6000) + "\n" + portals_.logs();
    }

private:
    // A system bus that lets everything: the shell asks it for services it does without.
    bool startSystemBus(QString* why) {
        // The bus listens inside the private folder and allows any name to be owned and any
        // message to be sent. Its service directory is an empty folder, so it activates nothing.
        const QString config = folder_.path() + "/system-bus.conf";
        writeFile(config, QString(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1/no-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)").arg(folder_.path()).toUtf8());
        QDir().mkpath(folder_.path() + "/no-services");
        endWithTest(systemBus_);
        // --print-address=1 writes the bus address as one line on standard output, which is read
        // below.
        systemBus_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
        // Waits until a whole line is available, or until a 30 s wait for output fails.
        if (systemBus_.waitForStarted(10000))
            while (!systemBus_.canReadLine() && systemBus_.waitForReadyRead(30000)) {
            }
        if (!systemBus_.canReadLine()) {
            *why = "the desktop's system bus did not start: " + QString::fromLocal8Bit(systemBus_.readAllStandardError());
            return false;
        }
        // The first line is the address the shell's environment uses as DBUS_SYSTEM_BUS_ADDRESS.
        systemAddress_ = QString::fromLocal8Bit(systemBus_.readLine()).trimmed();
        return true;
    }

    // The extension enabled, the welcome tour already seen, no blank screen when idle, keys for
    // showing the desktop and leaving full screen (unbound by default), and the
    // program's desktop entry (the shell knows the program's windows by it).
    bool prepareFolders(QString* why) {
        // The harness extension's two files are copied from the source tree into the private data
        // folder.
        const QString source = sourceDir() + "/tests/support/gnome-shell";
        const QString target = folder_.path() + "/data/gnome-shell/extensions/" + kExtension;
        QDir().mkpath(target);
        for (const char* file : {"metadata.json", "extension.js"})
            if (!QFile::copy(source + "/" + file, target + "/" + file)) {
                *why = QString("cannot install the harness extension's %1").arg(file);
                return false;
            }
        if (options_.frontWindowExtension) {
            const QString uuid = "front-window@zelvan.app";
            const QString from = sourceDir() + "/resources/gnome-shell/" + uuid;
            const QString to = folder_.path() + "/data/gnome-shell/extensions/" + uuid;
            QDir().mkpath(to);
            for (const char* file : {"metadata.json", "extension.js"})
                if (!QFile::copy(from + "/" + file, to + "/" + file)) {
                    *why = QString("cannot install the program's extension's %1").arg(file);
                    return false;
                }
        }
        // The entry names the program by its path: the shell passes over entries whose program is
        // not on the PATH.
        QString entry = readFile(sourceDir() + "/resources/zelvan.desktop");
        // The replacement below needs "Exec=zelvan" at the start of a line, so an entry without it
        // fails the setup.
        if (!entry.contains("\nExec=zelvan")) {
            *why = "the program's desktop entry has no Exec=zelvan";
            return false;
        }
        // "Exec=zelvan" becomes "Exec=<build dir>/bin/zelvan"; anything after it on the line is
        // kept.
        entry.replace("\nExec=zelvan", "\nExec=" + buildDir() + "/bin/zelvan");
        writeFile(folder_.path() + "/data/applications/zelvan.desktop", entry.toUtf8());
        writeFile(folder_.path() + "/config/glib-2.0/settings/keyfile",
                  QString("[org/gnome/shell]\nenabled-extensions=['%1']\nwelcome-dialog-last-shown-version='999'\n"
                          "[org/gnome/desktop/session]\nidle-delay=uint32 0\n"
                          "[org/gnome/desktop/wm/keybindings]\nshow-desktop=['<Super>d']\n"
                          "toggle-fullscreen=['<Super>f']\n")
                      .arg(kExtension)
                      .toUtf8());
        return true;
    }

    // The permission store the shell keeps the student's answers in (a GNOME session starts it on
    // demand): started here when nothing on the bus serves it.
    bool startPermissionStore(QString* why) {
        // A permission store already serving the test's bus is reused.
        if (!bus_.interface()->isServiceRegistered(kPermissionStore)) {
            const QString program = "/usr/libexec/xdg-permission-store";
            if (!QFile::exists(program)) {
                *why = "xdg-permission-store is not installed";
                return false;
            }
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
            env.insert("XDG_DATA_HOME", folder_.path() + "/data");
            permissionStore_.setProcessEnvironment(env);
            permissionStore_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            endWithTest(permissionStore_);
            // --replace lets it take over the bus name.
            permissionStore_.start(program, {"--replace"});
            if (!permissionStore_.waitForStarted(10000) ||
                !waitFor([&] {
                    return permissionStore_.state() == QProcess::NotRunning ||
                           bus_.interface()->isServiceRegistered(kPermissionStore);
                }, 30000) ||
                permissionStore_.state() == QProcess::NotRunning) {
                *why = "xdg-permission-store did not come up";
                return false;
            }
        }
        return true;
    }

    // The answer the shell keeps after a student's "Allow" for the program's desktop entry.
    bool grantShortcutsInhibitor(QString* why) {
        // The permission store's SetPermission arguments are: table "gnome", create true, id
        // "shortcuts-inhibitor", app "zelvan.desktop", permissions GRANTED.
        QDBusMessage set = QDBusMessage::createMethodCall(kPermissionStore, "/org/freedesktop/impl/portal/PermissionStore",
                                                          kPermissionStore, "SetPermission");
        set << QString("gnome") << true << QString("shortcuts-inhibitor") << QString("zelvan.desktop")
            << QStringList{"GRANTED"};
        // Blocks for up to 30 s; an error reply carries the store's message.
        const QDBusMessage reply = bus_.call(set, QDBus::Block, 30000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            *why = "the permission store refused the grant: " + reply.errorMessage();
            return false;
        }
        return true;
    }

    // An error or timeout gives an empty list. Callers read value(0), which is then an invalid
    // QVariant, so they get false, an empty string or an empty list.
    QList<QVariant> call(const QString& method, const QList<QVariant>& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, method);
        m.setArguments(args);
        const QDBusMessage reply = bus_.call(m, QDBus::Block, 30000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {};
        return reply.arguments();
    }

    // The extension returns JSON as a string. Text that does not parse gives a null document,
    // whose array() is empty.
    QJsonDocument json(const QString& method) {
        return QJsonDocument::fromJson(call(method).value(0).toString().toUtf8());
    }

    const Options options_;
    // Under /tmp: socket paths stay short.
    QTemporaryDir folder_{"/tmp/zelvan-gnome-XXXXXX"};
    QString runtime_, display_, xdisplay_, xauthority_, sessionAddress_, systemAddress_;
    // A connection with an empty name until start() connects to the session bus.
    QDBusConnection bus_{QString()};
    QProcess shell_, systemBus_, permissionStore_;
    DesktopPortals portals_;
    // A counter that numbers the screenshot files.
    int pictures_ = 0;
};

}  // namespace

// Returns null when start() fails, with the reason in why.
std::unique_ptr<WaylandDesktop> startGnome(QString* why, const WaylandDesktop::Options& options) {
    auto desktop = std::make_unique<GnomeDesktop>(options);
    if (!desktop->start(why))
        return nullptr;
    return desktop;
}

}  // namespace zelvan::test::wayland
