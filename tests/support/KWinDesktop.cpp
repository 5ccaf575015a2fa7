// Headless KWin: its virtual backend (software OpenGL), on the test's session bus. Keys through
// KWin's fake input protocol (a trusted client's keyboard: the path KWin's own tools take, its
// shortcuts and their inhibition included), windows through a KWin script run over D-Bus that
// prints them to KWin's log, outputs from its support information, pictures through its
// screenshot interface, and the global shortcuts that ran as KWin announces them on the bus.
// The binary runs from a copy: the installed one carries file capabilities a container refuses.
#include "WaylandDesktopKinds.h"
#include "TestSupport.h"

#include "fake-input-client-protocol.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUuid>
#include <cstring>
#include <linux/input-event-codes.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace zelvan::test::wayland {
namespace {

// Used both as the bus name KWin owns and as the interface of its /KWin object; start() refuses to
// run if this name is already registered, then waits until the KWin it launched takes it.
const QString kKWin = "org.kde.KWin";

// Lists the windows as KWin knows them on one line of its log, after the marker.
const char* kWindowsScript = R"(const list = workspace.clientList().filter(c => c.normalWindow || c.dialog || c.utility)
    .map(c => ({appId: String(c.desktopFileName || c.resourceClass), title: c.caption, pid: c.pid,
                focused: c === workspace.activeClient, fullscreen: c.fullScreen,
                x11: c.windowId !== undefined && c.windowId > 0,
                rect: [c.x, c.y, c.width, c.height], screen: c.screen}));
print("%1 " + JSON.stringify(list));
)";

// Holds a Wayland connection to KWin bound to its fake input global, plus an xkb keymap that turns
// keysyms into evdev codes. connect() must succeed before code(), named() or press() is used,
// because they use keymap_ and input_ directly.
class FakeKeyboard {
public:
    // Tears down in reverse of acquisition: the bound fake input and the registry before the
    // display they belong to, then the keymap before its context. Each is checked because
    // connect() may have stopped partway.
    ~FakeKeyboard() {
        if (input_)
            org_kde_kwin_fake_input_destroy(input_);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_)
            wl_display_disconnect(display_);
        if (keymap_)
            xkb_keymap_unref(keymap_);
        if (context_)
            xkb_context_unref(context_);
    }

    // Connects, binds fake input through a registry round trip, authenticates, then compiles the
    // default keymap. A second round trip makes KWin receive the authentication before any key. On
    // failure it fills *why and returns false, and the destructor releases whatever was made.
    bool connect(const QString& socket, QString* why) {
        display_ = wl_display_connect(QFile::encodeName(socket).constData());
        if (!display_) {
            *why = "cannot connect to KWin's Wayland socket";
            return false;
        }
        static const wl_registry_listener listener{
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
                auto* self = static_cast<FakeKeyboard*>(data);
                if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
                    self->input_ = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
            },
            [](void*, wl_registry*, uint32_t) {}};
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &listener, this);
        // The round trip delivers the registry's globals to the listener above, so input_ still
        // null afterwards means KWin offers no fake input at version 4 or higher.
        if (wl_display_roundtrip(display_) < 0 || !input_) {
            *why = "KWin offers no keyboard of its fake input";
            return false;
        }
        org_kde_kwin_fake_input_authenticate(input_, "zelvan-tests", "the student's keys in tests");
        // The keys' codes in KWin's default keymap.
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // Null names ask xkbcommon for its default rules, model and layout.
        keymap_ = context_ ? xkb_keymap_new_from_names(context_, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
        if (!keymap_) {
            *why = "no keymap";
            return false;
        }
        // Makes sure KWin has received the authenticate request before connect() reports success.
        return wl_display_roundtrip(display_) >= 0;
    }

    // The evdev code of a key and whether it needs shift.
    std::optional<std::pair<uint32_t, bool>> code(xkb_keysym_t sym) const {
        // Scans every keycode of the first layout, at levels 0 and 1 only, and takes the first key
        // whose level holds exactly this keysym. xkb keycodes are evdev codes plus 8, so xkb
        // keycode 38 gives evdev 30 (KEY_A). Level 1 means shift is needed, as for an uppercase
        // letter.
        for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap_); k <= xkb_keymap_max_keycode(keymap_); ++k)
            for (xkb_level_index_t level = 0; level < 2 && level < xkb_keymap_num_levels_for_key(keymap_, k, 0); ++level) {
                const xkb_keysym_t* syms = nullptr;
                // A level that produces several keysyms is skipped; only a single keysym equal to
                // sym counts.
                if (xkb_keymap_key_get_syms_by_level(keymap_, k, 0, level, &syms) == 1 && syms[0] == sym)
                    return std::make_pair(uint32_t(k - 8), level == 1);
            }
        // No key in levels 0 and 1 produces the keysym, for example a character the default layout
        // lacks or reaches only through another modifier.
        return std::nullopt;
    }

    // Maps one part of a combo to an evdev code. Modifier names map to their left-hand keys;
    // anything else is looked up as an xkb keysym name. The shift flag from code() is dropped, so
    // "A" gives the same key as "a" and no shift is added.
    std::optional<uint32_t> named(const QString& name) const {
        const QString n = name.toLower();
        if (n == "super" || n == "logo" || n == "meta") return KEY_LEFTMETA;
        if (n == "alt") return KEY_LEFTALT;
        if (n == "ctrl" || n == "control") return KEY_LEFTCTRL;
        if (n == "shift") return KEY_LEFTSHIFT;
        const QByteArray bytes = name.toUtf8();
        // Names such as "Return" or "F4" resolve here; "return" resolves only through the
        // case-insensitive lookup below.
        xkb_keysym_t sym = xkb_keysym_from_name(bytes.constData(), XKB_KEYSYM_NO_FLAGS);
        if (sym == XKB_KEY_NoSymbol)
            sym = xkb_keysym_from_name(bytes.constData(), XKB_KEYSYM_CASE_INSENSITIVE);
        const auto found = code(sym);
        if (!found)
            return std::nullopt;
        return found->first;
    }

    // Pressed in order, released in the reverse order.
    bool press(const std::vector<uint32_t>& keys) {
        // Every key goes down before any comes up, so "ctrl+alt+t" sends ctrl, alt, t down, then
        // t, alt, ctrl up. The whole combo is held together.
        for (uint32_t k : keys)
            org_kde_kwin_fake_input_keyboard_key(input_, k, 1);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            org_kde_kwin_fake_input_keyboard_key(input_, *it, 0);
        // The round trip returns only after KWin has processed every queued key event, and
        // shortcutsRun() relies on this ordering.
        return wl_display_roundtrip(display_) >= 0;
    }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
};

// A WaylandDesktop backed by a kwin_wayland child on the test's session bus. start() must succeed
// before any other member is used, because outputs, keys, scripts and screenshots all go through
// the process, bus connection and keyboard it sets up.
class KWinDesktop final : public WaylandDesktop {
public:
    explicit KWinDesktop(const Options& options) : options_(options) {}

    // Checks the tools and the bus, prepares private HOME and XDG folders and a copied binary, and
    // starts the shortcut monitor and optional portals before KWin. It then launches KWin and
    // waits for its socket, its bus name and at least one output before it connects the keyboard.
    bool start(QString* why) {
        if (!folder_.isValid()) {
            *why = "no temporary folder";
            return false;
        }
        const QString installed = QStandardPaths::findExecutable("kwin_wayland");
        if (installed.isEmpty() || QStandardPaths::findExecutable("dbus-monitor").isEmpty()) {
            *why = installed.isEmpty() ? "kwin_wayland is not installed" : "dbus-monitor is not installed";
            return false;
        }
        // This is the bus set up for this test. KWin, the monitor and the program under test are
        // all placed on it.
        sessionAddress_ = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (sessionAddress_.isEmpty()) {
            *why = "the test has no session bus";
            return false;
        }
        // The connection is named and given a random suffix, so it is separate from the default
        // session connection. Two KWinDesktops in one process never share a connection name.
        bus_ = QDBusConnection::connectToBus(sessionAddress_, "zelvan-kwin-desktop-" +
                                                                  QUuid::createUuid().toString(QUuid::Id128));
        // An already registered KWin name would answer the calls meant for the KWin started here.
        if (!bus_.isConnected() || bus_.interface()->isServiceRegistered(kKWin)) {
            *why = bus_.isConnected() ? "another KWin is on the test's session bus"
                                      : "cannot reach the test's session bus: " + bus_.lastError().message();
            return false;
        }
        const QString root = folder_.path();
        runtime_ = root + "/run";
        for (const QString& d : {runtime_, root + "/home", root + "/config", root + "/data", root + "/cache"})
            QDir().mkpath(d);
        // The runtime folder becomes owner-only (0700), as the XDG base directory rules require of
        // XDG_RUNTIME_DIR.
        QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString binary = root + "/kwin_wayland";
        if (!QFile::copy(installed, binary)) {
            *why = "cannot copy kwin_wayland";
            return false;
        }
        // The monitor starts before KWin, so every shortcut announcement after that point lands in
        // shortcuts.log.
        if (!watchShortcuts(why))
            return false;
        // The program runs on the test's bus here: the portal is started on it (it starts nothing).
        if (options_.portals && (!portals_.start(root, why) || !portals_.startOnBus(sessionAddress_, why)))
            return false;

        // The outer session's display and Qt platform variables are dropped, so KWin takes none of
        // them from the test's environment.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM"})
            env.remove(name);
        env.insert("HOME", root + "/home");
        env.insert("XDG_RUNTIME_DIR", runtime_);
        env.insert("XDG_CONFIG_HOME", root + "/config");
        env.insert("XDG_DATA_HOME", root + "/data");
        env.insert("XDG_CACHE_HOME", root + "/cache");
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
        // Both variables lift KWin's own checks on its restricted interfaces. Screenshots and fake
        // input from test clients depend on them.
        env.insert("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
        env.insert("KWIN_SCREENSHOT_NO_PERMISSION_CHECKS", "1");
        kwin_.setProcessEnvironment(env);
        kwin_.setProcessChannelMode(QProcess::MergedChannels);
        // Standard output and errors both go to kwin.log. runScript() also searches this log for
        // the lines its scripts print.
        kwin_.setStandardOutputFile(log());
        endWithTest(kwin_);
        // Gives at least one virtual output of 1280x800 even when Options::outputs is zero or
        // negative. The socket name fixes the path display_ is set to below.
        QStringList args{"--virtual", "--no-lockscreen", "--width", "1280", "--height", "800",
                         "--output-count", QString::number(std::max(1, options_.outputs)), "--socket", "wayland-0"};
        const QString xfile = root + "/xdisplay";
        if (options_.xwayland) {
            // Started by KWin once Xwayland runs, with the environment KWin gives X11 clients.
            const QString script = root + "/xdisplay.sh";
            // Writes DISPLAY and XAUTHORITY on two lines to a .part file and then renames it, so
            // the polling below never reads a half-written file.
            writeFile(script, QString("printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > %1.part && mv %1.part %1\n")
                                  .arg(xfile).toUtf8());
            args << "--xwayland" << "sh " + script;
        }
        kwin_.start(binary, args);
        if (!kwin_.waitForStarted(10000)) {
            *why = "KWin did not start";
            return false;
        }
        display_ = runtime_ + "/wayland-0";
        // An exit of KWin ends the wait at once. Otherwise KWin is ready when the socket file
        // exists, the bus name is registered and supportInformation lists a screen; this is polled
        // for up to 60 s.
        const bool up = waitFor([&] {
            return kwin_.state() == QProcess::NotRunning ||
                   (QFile::exists(display_) && bus_.interface()->isServiceRegistered(kKWin) && !outputs().empty());
        }, 60000);
        if (!up || kwin_.state() == QProcess::NotRunning) {
            *why = "KWin did not come up: " + readFile(log()).right(3000);
            return false;
        }
        if (!keyboard_->connect(display_, why))
            return false;
        if (options_.xwayland) {
            // The wait may end by timeout or by KWin exiting. In both cases an empty first line in
            // the file is the failure handled below.
            waitFor([&] { return kwin_.state() == QProcess::NotRunning || QFile::exists(xfile); }, 30000);
            // value() gives an empty string for a missing line, so a missing or empty file reads
            // as no display.
            const QStringList lines = readFile(xfile).split('\n');
            xdisplay_ = lines.value(0).trimmed();
            xauthority_ = lines.value(1).trimmed();
            if (xdisplay_.isEmpty()) {
                *why = "KWin gave no X display: " + readFile(log()).right(2000);
                return false;
            }
        }
        return true;
    }

    // Launched clients stop first. The keyboard then disconnects while KWin still runs, then KWin
    // and the monitor stop, and the named bus connection is released last.
    ~KWinDesktop() override {
        stopLaunched();
        keyboard_.reset();
        stopProcess(kwin_);
        stopProcess(monitor_);
        QDBusConnection::disconnectFromBus(bus_.name());
    }

    Kind kind() const override { return Kind::KWin; }

    // Clears any inherited X display and sets one only when Xwayland was started. WAYLAND_DISPLAY
    // holds a full socket path, which libwayland accepts as it is.
    QProcessEnvironment clientEnvironment(const QProcessEnvironment& base) const override {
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
        env.insert("XDG_CURRENT_DESKTOP", "KDE");
        env.insert("KDE_FULL_SESSION", "true");
        env.insert("KDE_SESSION_VERSION", "5");
        // The program talks to KWin over KWin's session bus.
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
        return env;
    }

    // Splits on '+'. For example, "ctrl+alt+t" becomes KEY_LEFTCTRL, KEY_LEFTALT and the code of
    // keysym t, all pressed together. An unknown part, or a combo with no parts, returns false and
    // sends nothing.
    bool pressKeys(const QString& combo) override {
        std::vector<uint32_t> keys;
        for (const QString& part : combo.split('+', Qt::SkipEmptyParts)) {
            const auto k = keyboard_->named(part);
            if (!k)
                return false;
            keys.push_back(*k);
        }
        return !keys.empty() && keyboard_->press(keys);
    }

    // Sends each character separately. Its UTF-32 value becomes a keysym, and a key needing level
    // 1 gets left shift held around it, so "A" sends shift down, a down, a up, shift up. The first
    // character with no key stops typing and returns false; earlier characters have already been
    // sent.
    bool typeText(const QString& text) override {
        for (const uint c : text.toUcs4()) {
            const auto k = keyboard_->code(xkb_utf32_to_keysym(c));
            if (!k)
                return false;
            std::vector<uint32_t> keys;
            if (k->second)
                keys.push_back(KEY_LEFTSHIFT);
            keys.push_back(k->first);
            if (!keyboard_->press(keys))
                return false;
        }
        return true;
    }

    // KWin's virtual backend takes its outputs when it starts (Options::outputs).
    QString addOutput() override { return {}; }

    // Parses the free text of supportInformation. An error reply or no matching block gives an
    // empty list, which start() treats as KWin not being up yet.
    std::vector<Output> outputs() override {
        QDBusMessage m = QDBusMessage::createMethodCall(kKWin, "/KWin", kKWin, "supportInformation");
        const QDBusMessage reply = bus_.call(m, QDBus::Block, 30000);
        std::vector<Output> result;
        if (reply.type() != QDBusMessage::ReplyMessage)
            return result;
        // "Screen 0:" ... "Name: Virtual-0" ... "Geometry: 0,0,1280x800"
        static const QRegularExpression screen(
            R"(^Screen \d+:\n-+\nName: (\S+)\n(?:.*\n)*?Geometry: (-?\d+),(-?\d+),(\d+)x(\d+))",
            QRegularExpression::MultilineOption);
        // Each match is one screen: its name, then lazily the first Geometry line after it. For
        // example, "Geometry: 0,0,1280x800" gives QRect(0, 0, 1280, 800).
        auto it = screen.globalMatch(reply.arguments().value(0).toString());
        while (it.hasNext()) {
            const auto m = it.next();
            result.push_back({m.captured(1), QRect(m.captured(2).toInt(), m.captured(3).toInt(),
                                                   m.captured(4).toInt(), m.captured(5).toInt())});
        }
        return result;
    }

    // Runs a KWin script that prints one line after the marker %1; that line.
    QString runScript(const QString& text) {
        // The marker is unique for each call, so a line printed by an earlier script, still in the
        // log, cannot be taken for this one. The text's %1 is replaced with the marker.
        const QString marker = "zelvan-script-" + QUuid::createUuid().toString(QUuid::Id128);
        const QString script = folder_.path() + "/" + marker + ".js";
        writeFile(script, QString(text).arg(marker).toUtf8());
        // The file is loaded under the marker as its name, and unloadScript below uses that name.
        if (!scripting("loadScript", {script, marker}) || !scripting("start", {}))
            return {};
        // The search looks for "js: " followed by the marker and a space, and takes the rest of
        // that line.
        const QString line = "js: " + marker + " ";
        QString found;
        waitFor([&] {
            const QString text = readFile(log());
            const qsizetype at = text.indexOf(line);
            if (at >= 0)
                found = text.mid(at + line.size()).section('\n', 0, 0);
            // A KWin exit also ends the wait. A timeout or an exit leaves found empty.
            return at >= 0 || kwin_.state() == QProcess::NotRunning;
        }, 30000);
        // The script is unloaded and its file deleted whether or not its line appeared.
        scripting("unloadScript", {marker});
        QFile::remove(script);
        return found;
    }

    bool focusWindowOf(qint64 pid) override {
        // arg(pid) fills %1, then arg("%1") turns %2 back into %1 so runScript can put its marker
        // there. The result is true only when the script printed "yes", meaning a normal window or
        // dialog of that pid was made active.
        return runScript(QString("const c = workspace.clientList().find(c => c.pid === %1 && (c.normalWindow || c.dialog));\n"
                                 "if (c) workspace.activeClient = c;\n"
                                 "print(\"%2 \" + (c ? \"yes\" : \"no\"));\n").arg(pid).arg("%1")) == "yes";
    }

    std::vector<Window> windows() override {
        std::vector<Window> result;
        // Screen indexes from the script are turned into names through outputs(), taken in KWin's
        // order.
        const QString found = runScript(kWindowsScript);
        const std::vector<Output> all = outputs();
        // An empty or unparsable line gives an empty array, and so no windows.
        for (const QJsonValue& v : QJsonDocument::fromJson(found.toUtf8()).array()) {
            Window w;
            w.appId = v["appId"].toString();
            w.title = v["title"].toString();
            w.pid = v["pid"].toInteger();
            w.focused = v["focused"].toBool();
            w.fullscreen = v["fullscreen"].toBool();
            w.x11 = v["x11"].toBool();
            const QJsonArray r = v["rect"].toArray();
            // The script's rect is x, y, width, height.
            w.rect = QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt());
            const int screen = v["screen"].toInt();
            // With outputs Virtual-0 and Virtual-1, screen 1 gives "Virtual-1". Screen 5 falls
            // outside the list and gives "5".
            w.output = screen >= 0 && screen < int(all.size()) ? all[screen].name : QString::number(screen);
            result.push_back(w);
        }
        return result;
    }

    // KWin writes the picture's pixels into the file handed with the call.
    QImage screenshot(const QString& output) override {
        // An empty name picks the first output. If there is no output, the empty name is sent as
        // it is.
        const std::vector<Output> all = outputs();
        const QString name = output.isEmpty() && !all.empty() ? all.front().name : output;
        // pictures_ gives each call a new file name.
        const QString path = folder_.path() + "/screenshot-" + QString::number(++pictures_) + ".raw";
        QVariantMap results;
        {
            // The file stays open only for the call. Its descriptor goes over the bus, and KWin
            // writes the raw pixels into it.
            QFile file(path);
            if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate))
                return {};
            QDBusMessage m = QDBusMessage::createMethodCall(kKWin, "/org/kde/KWin/ScreenShot2",
                                                            "org.kde.KWin.ScreenShot2", "CaptureScreen");
            m << name << QVariantMap{} << QVariant::fromValue(QDBusUnixFileDescriptor(file.handle()));
            const QDBusMessage reply = bus_.call(m, QDBus::Block, 30000);
            if (reply.type() != QDBusMessage::ReplyMessage)
                return {};
            // The reply's first argument is a map holding width, height, stride and a
            // QImage::Format number.
            results = qdbus_cast<QVariantMap>(reply.arguments().value(0));
        }
        const int width = results.value("width").toInt(), height = results.value("height").toInt();
        const int stride = results.value("stride").toInt();
        const auto format = QImage::Format(results.value("format").toInt());
        // Pixels may arrive after the reply, so the wait polls until stride × height bytes exist.
        // For example, a stride of 5120 and 800 rows need 4096000 bytes.
        const qint64 size = qint64(stride) * height;
        if (width <= 0 || height <= 0 || !waitFor([&] { return QFileInfo(path).size() >= size; }, 30000))
            return {};
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray pixels = file.read(size);
        file.close();
        QFile::remove(path);
        // copy() gives the image its own pixels; the QImage built here only points into pixels,
        // which ends with this function.
        return QImage(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride, format).copy();
    }

    // Up to date with the keys pressed so far: KWin handled them before pressKeys returned and
    // announced their shortcuts before it answers a call made after that; a marker sent once it
    // has answered reaches the bus's monitor after those announcements.
    QStringList shortcutsRun() override {
        QStringList names;
        const QString marker = QUuid::createUuid().toString(QUuid::Id128);
        // Any call answered by KWin would do here. Only the ordering matters, and the reply is
        // ignored.
        bus_.call(QDBusMessage::createMethodCall(kKWin, "/KWin", kKWin, "currentDesktop"), QDBus::Block, 30000);
        // Sent from this connection after that reply, the signal matches the monitor's third rule.
        // Once it shows in the log, the earlier announcements are there too.
        QDBusMessage signal = QDBusMessage::createSignal("/org/zelvan/TestDesktop", "org.zelvan.TestDesktop", "Marker");
        signal << marker;
        bus_.send(signal);
        waitFor([&] { return readFile(folder_.path() + "/shortcuts.log").contains(marker); }, 30000);
        const QStringList lines = readFile(folder_.path() + "/shortcuts.log").split('\n');
        // dbus-monitor prints each argument on its own line, for example `   string "Overview"`
        // gives Overview.
        static const QRegularExpression string(R"re(^\s*string "(.*)"$)re");
        for (int i = 0; i < lines.size(); ++i) {
            // Takes the string on the second line after a globalShortcutPressed header, which is
            // the signal's second argument. The log is never cleared, so the result covers every
            // press since start, duplicates and log order kept.
            if (lines[i].contains("member=globalShortcutPressed") && i + 2 < lines.size()) {
                const auto m = string.match(lines[i + 2]);
                if (m.hasMatch())
                    names << m.captured(1);
            } else if (lines[i].contains("destination=org.kde.plasmashell") && lines[i].contains("member=")) {
                names << lines[i].section("member=", 1).trimmed();
            }
        }
        return names;
    }

    // Gives only the tails: the last 6000 characters of KWin's log and the last 2000 of the
    // monitor's, followed by the portals' logs.
    QString logs() override {
        return "--- kwin.log\n" + readFile(log()).right(6000) + "\n--- shortcuts.log\n" +
               readFile(folder_.path() + "/shortcuts.log").right(2000) + "\n" + portals_.logs();
    }

private:
    QString log() const { return folder_.path() + "/kwin.log"; }

    // KWin's global shortcuts announce themselves on the bus; the launcher key calls the shell.
    bool watchShortcuts(QString* why) {
        // The monitor runs on the test's bus with three match rules: shortcut announcements, calls
        // to plasmashell, and this class's own marker signal.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", sessionAddress_);
        monitor_.setProcessEnvironment(env);
        monitor_.setStandardOutputFile(folder_.path() + "/shortcuts.log");
        endWithTest(monitor_);
        monitor_.start("dbus-monitor", {"--session",
                                        "type='signal',interface='org.kde.kglobalaccel.Component',member='globalShortcutPressed'",
                                        "type='method_call',destination='org.kde.plasmashell'",
                                        "type='signal',interface='org.zelvan.TestDesktop',member='Marker'"});
        // It says when it has become a monitor (its own name taken and given up).
        if (!monitor_.waitForStarted(10000) ||
            !waitFor([&] {
                // An exit of the monitor also ends the wait, and the check after it treats that
                // like a timeout.
                return monitor_.state() == QProcess::NotRunning || readFile(folder_.path() + "/shortcuts.log").contains("NameLost");
            }, 30000) ||
            monitor_.state() == QProcess::NotRunning) {
            *why = "dbus-monitor did not start";
            return false;
        }
        return true;
    }

    // Calls a method of KWin's /Scripting object with a 30 s limit. Any answer other than a reply,
    // errors included, gives false, and the reply's value is discarded.
    bool scripting(const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(kKWin, "/Scripting", "org.kde.kwin.Scripting", method);
        m.setArguments(args);
        return bus_.call(m, QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
    }

    const Options options_;
    // Under /tmp: socket paths stay short.
    QTemporaryDir folder_{"/tmp/zelvan-kwin-XXXXXX"};
    QString runtime_, display_, xdisplay_, xauthority_, sessionAddress_;
    // Starts unconnected; start() replaces it with the named connection.
    QDBusConnection bus_{QString()};
    QProcess kwin_, monitor_;
    DesktopPortals portals_;
    // Created together with the object so that start() can connect it. The destructor resets it
    // before KWin stops.
    std::unique_ptr<FakeKeyboard> keyboard_ = std::make_unique<FakeKeyboard>();
    // Only ever increases, so screenshot files of one desktop never share a name.
    int pictures_ = 0;
};

}  // namespace

// Returns null with *why set when start() fails. The partly started desktop is destroyed then,
// which stops whatever it had launched.
std::unique_ptr<WaylandDesktop> startKWin(QString* why, const WaylandDesktop::Options& options) {
    auto desktop = std::make_unique<KWinDesktop>(options);
    if (!desktop->start(why))
        return nullptr;
    return desktop;
}

}  // namespace zelvan::test::wayland
