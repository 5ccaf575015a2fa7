#include "WaylandDesktopKinds.h"

#include <csignal>
#include <sys/prctl.h>

namespace zelvan::test {

QString WaylandDesktop::name(Kind kind) {
    switch (kind) {
    case Kind::Sway: return "sway";
    case Kind::Gnome: return "gnome-shell";
    case Kind::KWin: return "kwin";
    }
    return {};
}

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

std::optional<WaylandDesktop::Window> WaylandDesktop::focused() {
    for (const Window& w : windows())
        if (w.focused)
            return w;
    return std::nullopt;
}

namespace wayland {

void endWithTest(QProcess& process) {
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
    p.closeWriteChannel();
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
    return p.readAllStandardOutput();
}

void stopProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace wayland
}  // namespace zelvan::test
