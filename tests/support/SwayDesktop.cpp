// Headless sway: the wlroots headless backend with software rendering, run as an unprivileged
// user when the test runs as root (sway refuses root). Keys through wtype (a virtual keyboard),
// windows and outputs through its IPC (swaymsg), pictures through grim.
#include "WaylandDesktopKinds.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <functional>
#include <unistd.h>

namespace zelvan::test::wayland {
namespace {

// sway and its folders run under this uid and gid when the test runs as root; the setpriv
// arguments below spell out the same number.
constexpr uid_t kUnprivileged = 65534;  // nobody

// Key names as wtype takes them.
QString modifierName(const QString& m) {
    // Expects a name already lowercased. Any name other than these gives an empty string, which
    // pressKeys treats as an unknown combo.
    if (m == "super" || m == "logo" || m == "meta") return "logo";
    if (m == "alt") return "alt";
    if (m == "ctrl" || m == "control") return "ctrl";
    if (m == "shift") return "shift";
    return {};
}

// A WaylandDesktop backed by a sway child. Every query and every input goes through a separate
// tool process pointed at the IPC socket and Wayland socket that start() finds, so start() must
// succeed first.
class SwayDesktop final : public WaylandDesktop {
public:
    explicit SwayDesktop(const Options& options) : options_(options) {}

    // Writes a config with fixed bindings and launches sway, through setpriv when running as root.
    // It waits for the IPC socket and an answered get_outputs, then starts a long-lived wtype, the
    // optional portals and the lookup of Xwayland's display.
    bool start(QString* why) {
        if (!folder_.isValid()) {
            *why = "no temporary folder";
            return false;
        }
        for (const char* tool : {"sway", "swaymsg", "wtype", "grim"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) {
                *why = QString("%1 is not installed").arg(tool);
                return false;
            }
        const QString root = folder_.path();
        runtime_ = root + "/run";
        markers_ = root + "/shortcuts";
        for (const QString& d : {runtime_, markers_, root + "/home"})
            QDir().mkpath(d);
        QFile::setPermissions(runtime_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const bool asRoot = ::geteuid() == 0;
        // As root, each folder sway writes to is first handed to that user, because root created
        // the folders and sway runs as the other user.
        if (asRoot)
            for (const QString& d : {root, runtime_, markers_, root + "/home"})
                if (::chown(QFile::encodeName(d).constData(), kUnprivileged, kUnprivileged) != 0) {
                    *why = "cannot hand " + d + " to the unprivileged user";
                    return false;
                }
        // A student's usual shortcuts; those that start something leave a marker when they run.
        const auto mark = [this](const char* name) { return QString("exec touch %1/%2").arg(markers_, name); };
        // %5 turns Xwayland on or off. Only the bindings with a marker show in shortcutsRun(); the
        // others (kill, focus, workspaces, fullscreen, scratchpad) act on windows only.
        const QString config = QString(R"(output HEADLESS-1 resolution 1280x800 position 0 0
default_border none
xwayland %5
focus_on_window_activation focus
bindsym --release Super_L %1
bindsym Mod4+Return %2
bindsym Mod4+d %3
bindsym Mod4+Shift+q kill
bindsym Mod1+F4 kill
bindsym Mod1+Tab focus next
bindsym Mod4+Tab workspace next_on_output
bindsym Mod4+2 workspace number 2
bindsym Mod4+1 workspace number 1
bindsym Mod4+f fullscreen toggle
bindsym Mod4+Shift+space floating toggle
bindsym Mod4+Shift+minus move scratchpad
bindsym Mod4+minus scratchpad show
bindsym Ctrl+Alt+t %4
)").arg(mark("overview"), mark("terminal"), mark("launcher"), mark("terminal-ctrl-alt-t"),
                                          options_.xwayland ? "enable" : "disable");
        writeFile(root + "/sway.conf", config.toUtf8());

        // A fresh environment, not the test's: only PATH, HOME, the runtime folder and the wlroots
        // settings. These choose the headless backend, software rendering, one output and no need
        // for input devices.
        QProcessEnvironment env;
        env.insert("PATH", qEnvironmentVariable("PATH", "/usr/bin:/bin"));
        env.insert("HOME", root + "/home");
        env.insert("XDG_RUNTIME_DIR", runtime_);
        env.insert("WLR_BACKENDS", "headless");
        env.insert("WLR_RENDERER", "pixman");
        env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
        env.insert("WLR_HEADLESS_OUTPUTS", "1");
        sway_.setProcessEnvironment(env);
        sway_.setProcessChannelMode(QProcess::MergedChannels);
        sway_.setStandardOutputFile(root + "/sway.log");
        endWithTest(sway_);
        if (asRoot)
            sway_.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "sway", "-c", root + "/sway.conf"});
        else
            sway_.start("sway", {"-c", root + "/sway.conf"});
        if (!sway_.waitForStarted(10000)) {
            *why = "sway did not start";
            return false;
        }
        // An exit of sway ends the wait as failure. Otherwise sway is ready once an IPC socket and
        // wayland-1 exist and swaymsg get_outputs succeeds; the first socket matching the pattern
        // is used.
        const bool up = waitFor([&] {
            if (sway_.state() == QProcess::NotRunning)
                return true;
            const QStringList ipc = QDir(runtime_).entryList({"sway-ipc.*.sock"}, QDir::System);
            if (ipc.isEmpty() || !QFile::exists(runtime_ + "/wayland-1"))
                return false;
            ipcSocket_ = runtime_ + "/" + ipc.first();
            return bool(runTool("swaymsg", {"-s", ipcSocket_, "-t", "get_outputs"}, toolEnvironment()));
        }, 30000);
        if (!up || sway_.state() == QProcess::NotRunning) {
            *why = "sway did not come up: " + readFile(root + "/sway.log").right(2000);
            return false;
        }
        display_ = runtime_ + "/wayland-1";
        // A keyboard that stays: each wtype run adds and removes a virtual keyboard, and a client
        // can miss a key sent while the seat's keyboard changes under it.
        anchor_.setProcessEnvironment(toolEnvironment());
        endWithTest(anchor_);
        // -s 86400000 sleeps for 86400 s, one day, so its virtual keyboard stays present for the
        // whole test.
        anchor_.start("wtype", {"-s", "86400000"});
        if (!anchor_.waitForStarted(10000)) {
            *why = "wtype did not start";
            return false;
        }
        if (options_.portals && !startPortals(why))
            return false;
        if (options_.xwayland) {
            // The X display sway gives its X11 clients, as its own children see it; Xwayland lets
            // in only its own user, so the test's user is let in too.
            const QString file = folder_.path() + "/display";
            const QString script = folder_.path() + "/xdisplay.sh";
            // %1 is the test's numeric uid, turned into a user name through getent for xhost. The
            // display is written to a .part file and renamed, so polling never reads half a line.
            writeFile(script, QString("xhost +si:localuser:$(getent passwd %1 | cut -d: -f1) >/dev/null\n"
                                      "echo \"$DISPLAY\" > %2.part && mv %2.part %2\n")
                                  .arg(::geteuid()).arg(file).toUtf8());
            runTool("swaymsg", {"-s", ipcSocket_, "exec", "sh " + script}, toolEnvironment());
            // A file still missing or empty after 10 s leaves xdisplay_ empty, which is the
            // failure handled below.
            waitFor([&] { return !readFile(file).trimmed().isEmpty(); }, 10000);
            xdisplay_ = readFile(file).trimmed();
            if (xdisplay_.isEmpty()) {
                *why = "sway gave no X display";
                return false;
            }
        }
        return true;
    }

    // Launched clients stop first, then the anchoring keyboard, then sway itself.
    ~SwayDesktop() override {
        stopLaunched();
        stopProcess(anchor_);
        stopProcess(sway_);
    }

    Kind kind() const override { return Kind::Sway; }

    // SWAYSOCK gives clients sway's IPC socket. ZELVAN_TEST_BUS_SERVICES is set only when portals
    // were started.
    QProcessEnvironment clientEnvironment(const QProcessEnvironment& base) const override {
        QProcessEnvironment env = base;
        env.remove("DISPLAY");
        if (!xdisplay_.isEmpty())
            env.insert("DISPLAY", xdisplay_);
        env.insert("WAYLAND_DISPLAY", display_);
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("XDG_CURRENT_DESKTOP", "sway");
        env.insert("SWAYSOCK", ipcSocket_);
        if (!services_.isEmpty())
            env.insert("ZELVAN_TEST_BUS_SERVICES", services_);
        return env;
    }

    // Every part but the last must be a modifier. Modifiers are held with -M, the last part is
    // tapped with -k, and the modifiers are released in reverse with -m. For example,
    // "super+shift+q" gives -M logo -M shift -k q -m shift -m logo.
    bool pressKeys(const QString& combo) override {
        const QStringList parts = combo.split('+', Qt::SkipEmptyParts);
        if (parts.isEmpty())
            return false;
        QStringList args;
        QStringList mods;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            const QString m = modifierName(parts[i].toLower());
            if (m.isEmpty())
                return false;
            mods << m;
            args << "-M" << m;
        }
        QString key = parts.last();
        // A lone "super" becomes the keysym name Super_L, which the --release binding in the
        // config listens for.
        if (key.toLower() == "super")
            key = "Super_L";
        args << "-k" << key;
        for (auto it = mods.rbegin(); it != mods.rend(); ++it)
            args << "-m" << *it;
        if (!runTool("wtype", args, toolEnvironment()))
            return false;
        // wtype ends after a round trip: sway has handled the keys, and a binding's command has
        // been started. A command sway starts after them ends after theirs (each only touches a
        // file): once its file is there, the keys' own markers are too.
        const QString settled = QString("%1/settled-%2").arg(folder_.path()).arg(++settles_);
        if (!runTool("swaymsg", {"-s", ipcSocket_, "exec", "touch " + settled}, toolEnvironment()))
            return false;
        return waitFor([&] { return QFile::exists(settled); }, 10000);
    }

    bool typeText(const QString& text) override {
        // -d 10 puts 10 ms between keys.
        return bool(runTool("wtype", {"-d", "10", text}, toolEnvironment()));
    }

    // create_output adds a headless output. The new one is whichever name was not there before,
    // and it is then placed right of all the earlier outputs. For example, one output at 0,0 that
    // is 1280 wide gives right = 1280, so the new one sits at 1280,0.
    QString addOutput() override {
        std::vector<Output> before = outputs();
        if (!runTool("swaymsg", {"-s", ipcSocket_, "create_output"}, toolEnvironment()))
            return {};
        int right = 0;
        for (const Output& o : before)
            right = std::max(right, o.rect.right() + 1);
        QString added;
        waitFor([&] {
            for (const Output& o : outputs()) {
                bool known = false;
                for (const Output& b : before)
                    known = known || b.name == o.name;
                if (!known)
                    added = o.name;
            }
            return !added.isEmpty();
        }, 10000);
        if (added.isEmpty())
            return {};
        runTool("swaymsg", {"-s", ipcSocket_, "output", added, "resolution", "1280x800", "position",
                            QString::number(right), "0"}, toolEnvironment());
        return added;
    }

    // Inactive outputs are skipped, and an output with no "active" field counts as active. A
    // failed swaymsg gives an empty list.
    std::vector<Output> outputs() override {
        std::vector<Output> result;
        const QJsonArray all = ipcJson("get_outputs").array();
        for (const QJsonValue& v : all) {
            const QJsonObject o = v.toObject();
            if (!o.value("active").toBool(true))
                continue;
            result.push_back({o.value("name").toString(), rect(o.value("rect").toObject())});
        }
        return result;
    }

    std::vector<Window> windows() override {
        std::vector<Window> result;
        // Walks the tree depth first through tiled and floating children, carrying the name of the
        // nearest output above. A container counts as a window only with an app_id or X11
        // properties and a positive pid, so workspaces and split containers are left out.
        std::function<void(const QJsonObject&, const QString&)> walk = [&](const QJsonObject& node, QString output) {
            if (node.value("type").toString() == "output")
                output = node.value("name").toString();
            const bool view = node.value("type").toString() == "con" || node.value("type").toString() == "floating_con";
            if (view && (node.contains("app_id") || node.contains("window_properties")) && node.value("pid").toInt() > 0) {
                Window w;
                w.appId = node.value("app_id").toString();
                // X11 windows have no app_id, so their window class is used instead.
                if (w.appId.isEmpty())
                    w.appId = node.value("window_properties").toObject().value("class").toString();
                w.title = node.value("name").toString();
                w.pid = node.value("pid").toInteger();
                w.focused = node.value("focused").toBool();
                w.fullscreen = node.value("fullscreen_mode").toInt() != 0;
                w.x11 = node.value("shell").toString() == "xwayland";
                w.rect = rect(node.value("rect").toObject());
                w.output = output;
                result.push_back(w);
            }
            for (const char* key : {"nodes", "floating_nodes"})
                for (const QJsonValue& c : node.value(key).toArray())
                    walk(c.toObject(), output);
        };
        walk(ipcJson("get_tree").object(), {});
        return result;
    }

    bool focusWindowOf(qint64 pid) override {
        // Uses sway's [pid=N] criteria; the result is whether swaymsg succeeded.
        return bool(runTool("swaymsg", {"-s", ipcSocket_, QString("[pid=%1] focus").arg(pid)}, toolEnvironment()));
    }

    QImage screenshot(const QString& output) override {
        QStringList args;
        // An empty name picks the first output. With no outputs, grim runs without -o.
        const QString name = output.isEmpty() && !outputs().empty() ? outputs().front().name : output;
        if (!name.isEmpty())
            args << "-o" << name;
        // "-" makes grim write the PNG to its standard output, which comes back as the bytes
        // decoded below.
        args << "-t" << "png" << "-";
        const auto png = runTool("grim", args, toolEnvironment());
        return png ? QImage::fromData(*png, "PNG") : QImage();
    }

    QStringList shortcutsRun() override {
        QStringList names;
        // Lists marker names oldest first by modification time. Each marker is a single file that
        // touch refreshes, so a shortcut run twice appears once, placed by its latest run.
        for (const QFileInfo& f : QDir(markers_).entryInfoList(QDir::Files, QDir::Time | QDir::Reversed))
            names << f.fileName();
        return names;
    }

    QString logs() override {
        return "--- sway.log\n" + readFile(folder_.path() + "/sway.log").right(4000) + "\n" + portals_.logs();
    }

    // sway's IPC, for tests that need more than the interface.
    QString ipcSocket() const { return ipcSocket_; }

private:
    // The portal and the permission store start on a client's own bus, from service files.
    bool startPortals(QString* why) {
        if (!portals_.start(folder_.path(), why))
            return false;
        services_ = portals_.serviceFiles();
        return true;
    }

    QProcessEnvironment toolEnvironment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        // Before display_ is set during start(), the socket path is built from runtime_ directly.
        env.insert("WAYLAND_DISPLAY", display_.isEmpty() ? runtime_ + "/wayland-1" : display_);
        env.insert("XDG_RUNTIME_DIR", runtime_);
        return env;
    }

    QJsonDocument ipcJson(const QString& type) {
        // -r asks for raw JSON. A failed run gives an empty document, whose array() and object()
        // are both empty.
        const auto out = runTool("swaymsg", {"-s", ipcSocket_, "-r", "-t", type}, toolEnvironment());
        return out ? QJsonDocument::fromJson(*out) : QJsonDocument();
    }

    static QRect rect(const QJsonObject& r) {
        return QRect(r.value("x").toInt(), r.value("y").toInt(), r.value("width").toInt(), r.value("height").toInt());
    }

    const Options options_;
    // Under /tmp: the unprivileged user must reach it (the test's own folders are private).
    QTemporaryDir folder_{"/tmp/zelvan-desktop-XXXXXX"};
    QString xdisplay_;
    QString runtime_, markers_, display_, ipcSocket_;
    QProcess sway_, anchor_;
    DesktopPortals portals_;
    QString services_;
    int settles_ = 0;
};

}  // namespace

// Returns null with *why set when start() fails. The partly started desktop is destroyed then,
// which stops whatever it had launched.
std::unique_ptr<WaylandDesktop> startSway(QString* why, const WaylandDesktop::Options& options) {
    auto desktop = std::make_unique<SwayDesktop>(options);
    if (!desktop->start(why))
        return nullptr;
    return desktop;
}

}  // namespace zelvan::test::wayland
