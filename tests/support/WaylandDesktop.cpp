/*
 * Starts a Wayland desktop of a chosen kind and adds outputs until it has as many as requested,
 * launches client programs into it, stops them, and finds the focused window. The wayland helpers
 * run tools under time limits and tie each child to the test through a parent-death signal.
 * DesktopPortals brings up pipewire, a private session bus for wireplumber, wireplumber and a
 * video peer that reports its node, in that order. Only after start has set folder_ and node_ can
 * serviceFiles or startOnBus use them, and the destructor stops the processes in reverse order.
 */
#include "WaylandDesktopKinds.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <sys/prctl.h>

namespace zelvan::test {

// An unknown value gives an empty name; the name prefixes the reason returned by start.
QString WaylandDesktop::name(Kind kind) {
    switch (kind) {
    case Kind::Sway: return "sway";
    case Kind::Gnome: return "gnome-shell";
    case Kind::KWin: return "kwin";
    }
    return {};
}

// The why pointer is optional; on success it is left untouched.
std::unique_ptr<WaylandDesktop> WaylandDesktop::start(Kind kind, QString* why, Options options) {
    QString reason;
    std::unique_ptr<WaylandDesktop> desktop;
    switch (kind) {
    case Kind::Sway: desktop = wayland::startSway(&reason, options); break;
    case Kind::Gnome: desktop = wayland::startGnome(&reason, options); break;
    case Kind::KWin: desktop = wayland::startKWin(&reason, options); break;
    }
    // Desktops that cannot start with several outputs get the others added.
    while (desktop && int(desktop->outputs().size()) < options.outputs)
        if (desktop->addOutput().isEmpty()) {
            reason = "no output could be added";
            desktop.reset();
        }
    if (!desktop && why)
        *why = name(kind) + ": " + reason;
    return desktop;
}

// Returns 0 for an empty argv or a program that does not start within 10 s; the unstarted QProcess
// is then destroyed. Otherwise the process is kept in launched_ until stopLaunched.
qint64 WaylandDesktop::launch(const QStringList& argv) {
    if (argv.isEmpty())
        return 0;
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(clientEnvironment(QProcessEnvironment::systemEnvironment()));
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    // The modifier runs in the child before exec, so it has to be set before start.
    wayland::endWithTest(*p);
    p->start(argv.first(), argv.mid(1));
    if (!p->waitForStarted(10000))
        return 0;
    const qint64 pid = p->processId();
    launched_.push_back(std::move(p));
    return pid;
}

// Stops each process in launch order, then clears the list, which destroys the QProcess objects.
void WaylandDesktop::stopLaunched() {
    for (auto& p : launched_)
        wayland::stopProcess(*p);
    launched_.clear();
}

// Returns the first focused window in the order windows() gives, or nothing when no window has
// focus.
std::optional<WaylandDesktop::Window> WaylandDesktop::focused() {
    for (const Window& w : windows())
        if (w.focused)
            return w;
    return std::nullopt;
}

namespace wayland {

void endWithTest(QProcess& process) {
    // The child gets SIGTERM when its parent ends, so it does not outlive a test that dies without
    // stopping it.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

std::optional<QByteArray> runTool(const QString& program, const QStringList& args,
                                  const QProcessEnvironment& env, int limitMs, QString* error) {
    QProcess p;
    p.setProcessEnvironment(env);
    endWithTest(p);
    p.start(program, args);
    if (!p.waitForStarted(limitMs)) {
        if (error)
            *error = program + " did not start: " + p.errorString();
        return std::nullopt;
    }
    // Closing stdin lets a tool that reads input see end of file instead of waiting.
    p.closeWriteChannel();
    // limitMs applies separately to starting and to finishing; a tool that overruns is killed and
    // reported as not ending.
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished(5000);
        if (error)
            *error = program + " did not end";
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + " " + args.join(' ') + " failed (" + QString::number(p.exitCode()) +
                     "): " + QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
        return std::nullopt;
    }
    // Standard output is returned only on a normal exit with code 0; otherwise the error holds the
    // exit code and the trimmed standard error.
    return p.readAllStandardOutput();
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGTERM first; SIGKILL follows only if the process is still running after 10 s.
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

DesktopPortals::~DesktopPortals() {
    // The reverse of the start order: the portal first, pipewire last.
    stopProcess(portal_);
    stopProcess(screen_);
    stopProcess(wireplumber_);
    stopProcess(mediaBus_);
    stopProcess(pipewire_);
}

bool DesktopPortals::start(const QString& folder, QString* why) {
    folder_ = folder;
    media_ = folder + "/media";
    QDir().mkpath(media_);
    // Owner-only access; the folder serves as XDG_RUNTIME_DIR for the media processes, so pipewire
    // makes its pipewire-0 socket there, and the socket's appearance is taken as readiness.
    QFile::setPermissions(media_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("XDG_RUNTIME_DIR", media_);
    pipewire_.setProcessEnvironment(env);
    pipewire_.setStandardOutputFile(folder + "/pipewire.log");
    pipewire_.setStandardErrorFile(folder + "/pipewire.log");
    endWithTest(pipewire_);
    pipewire_.start("pipewire", {});
    if (!pipewire_.waitForStarted(5000) || !waitFor([&] { return QFile::exists(media_ + "/pipewire-0"); }, 10000)) {
        *why = "pipewire did not start";
        return false;
    }
    // WirePlumber's own session bus, ended with the test (dbus-run-session's bus outlives it).
    QDir().mkpath(folder + "/wireplumber-bus");
    endWithTest(mediaBus_);
    mediaBus_.start("dbus-daemon", privateBusArguments(folder + "/wireplumber-bus"));
    // Reads until one whole line, the bus address, is buffered, or until 10 s pass with no new
    // output.
    if (mediaBus_.waitForStarted(10000))
        while (!mediaBus_.canReadLine() && mediaBus_.waitForReadyRead(10000)) {
        }
    if (!mediaBus_.canReadLine()) {
        *why = "wireplumber's bus did not start";
        return false;
    }
    // The address goes into env, so wireplumber and the screen peer share this bus.
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromLocal8Bit(mediaBus_.readLine()).trimmed());
    wireplumber_.setProcessEnvironment(env);
    wireplumber_.setStandardOutputFile(folder + "/wireplumber.log");
    wireplumber_.setStandardErrorFile(folder + "/wireplumber.log");
    endWithTest(wireplumber_);
    wireplumber_.start("wireplumber", {});
    if (!wireplumber_.waitForStarted(5000)) {
        *why = "wireplumber did not start";
        return false;
    }
    screen_.setProcessEnvironment(env);
    endWithTest(screen_);
    screen_.setStandardErrorFile(folder + "/screen.log");
    screen_.start(buildDir() + "/tests/zelvan_pipewire_video_peer", {"source", "zelvan-desktop-screen", "Video/Source", "3366cc"});
    // Each pass reads any lines the peer has printed and keeps the text after "NODE "; the wait
    // ends when a node has been seen or the peer has exited.
    const bool streaming = waitFor([&] {
        screen_.waitForReadyRead(100);
        while (screen_.canReadLine()) {
            const QString line = QString::fromUtf8(screen_.readLine()).trimmed();
            if (line.startsWith("NODE ")) node_ = line.mid(5);
        }
        return !node_.isEmpty() || screen_.state() == QProcess::NotRunning;
    }, 10000);
    if (!streaming || node_.isEmpty()) {
        *why = "the desktop's screen stream did not start: " + readFile(folder + "/screen.log");
        return false;
    }
    return true;
}

QString DesktopPortals::portalCommand() const {
    // One space-separated string serves both as the shell Exec line of the service file and, split
    // on spaces, as the program and arguments in startOnBus.
    return QString("%1/tests/zelvan_portal_stand_in --answer grant --node %2 --pipewire %3/pipewire-0")
        .arg(buildDir(), node_, media_);
}

QString DesktopPortals::serviceFiles() {
    const QString services = folder_ + "/bus-services";
    QDir().mkpath(services);
    const QString log = folder_ + "/portals.log";
    const struct {
        const char* name;
        QString exec;
    } files[] = {
        {"org.freedesktop.portal.Desktop", portalCommand()},
        {"org.freedesktop.impl.portal.PermissionStore", "/usr/libexec/xdg-permission-store"},
    };
    // Each service runs its program through /bin/sh with exec, so the bus-started process replaces
    // the shell, and appends its output to portals.log; the returned folder is what
    // privateBusArguments takes as serviceDir.
    for (const auto& f : files)
        writeFile(services + "/" + f.name + ".service",
                  QString("[D-BUS Service]\nName=%1\nExec=/bin/sh -c 'exec %2 >>%3 2>&1'\n").arg(f.name, f.exec, log).toUtf8());
    return services;
}

bool DesktopPortals::startOnBus(const QString& address, QString* why) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    const QString log = folder_ + "/portals.log";
    portal_.setProcessEnvironment(env);
    portal_.setStandardOutputFile(log, QIODevice::Append);
    portal_.setStandardErrorFile(log, QIODevice::Append);
    endWithTest(portal_);
    const QStringList command = portalCommand().split(' ');
    portal_.start(command.first(), command.mid(1));
    // The portal is ready once its log holds READY; FAILED or an exit ends the wait early, and the
    // failure message carries the last 1000 characters of the log.
    const bool ready = portal_.waitForStarted(10000) && waitFor([&] {
        const QString text = readFile(log);
        return text.contains("READY") || text.contains("FAILED") || portal_.state() == QProcess::NotRunning;
    }, 20000);
    if (!ready || !readFile(log).contains("READY")) {
        *why = "the desktop's portal did not start: " + readFile(log).right(1000);
        return false;
    }
    return true;
}

QString DesktopPortals::logs() const {
    QString all;
    // Only logs that exist are included, each under a "--- name" header and cut to its last 4000
    // characters.
    for (const char* name : {"portals.log", "pipewire.log", "wireplumber.log", "screen.log"})
        if (QFile::exists(folder_ + "/" + name))
            all += QString("--- %1\n").arg(name) + readFile(folder_ + "/" + name).right(4000) + "\n";
    return all;
}

}  // namespace wayland
}  // namespace zelvan::test
