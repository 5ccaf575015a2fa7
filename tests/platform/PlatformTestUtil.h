#pragma once
// Event-loop helpers for tests that talk to real child processes.

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

namespace zelvan::test {

inline QCoreApplication& ensureApp() {
    static int argc = 1;
    static char arg0[] = "platform_tests";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
    (void)app;
}

// Collects a child's standard output line by line.
struct ChildLines {
    QProcess process;
    QStringList lines;
    QByteArray partial;
    ChildLines() {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            partial += process.readAllStandardOutput();
            int nl;
            while ((nl = partial.indexOf('\n')) >= 0) {
                lines << QString::fromUtf8(partial.left(nl));
                partial.remove(0, nl + 1);
            }
        });
    }
    ~ChildLines() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    bool waitForLine(const QString& line, int timeoutMs = 5000) {
        return waitFor([&] { return lines.contains(line); }, timeoutMs);
    }
};

// Points XDG_RUNTIME_DIR at a private folder for the life of the object: a new folder in the
// test's own runtime folder, whose short path leaves room for the sockets made in it.
struct PrivateRuntime {
    QTemporaryDir dir{qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")
                          ? QDir::tempPath() + "/rt-XXXXXX"
                          : qEnvironmentVariable("XDG_RUNTIME_DIR") + "/rt-XXXXXX"};
    QByteArray old = qgetenv("XDG_RUNTIME_DIR");
    bool hadOld = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    PrivateRuntime() { qputenv("XDG_RUNTIME_DIR", dir.path().toUtf8()); }
    ~PrivateRuntime() {
        if (hadOld) qputenv("XDG_RUNTIME_DIR", old);
        else qunsetenv("XDG_RUNTIME_DIR");
    }
};

// A real PipeWire daemon and its session manager in the private runtime folder. WirePlumber
// links a consumer to its target; it needs a session bus of its own.
struct PipeWireDaemons {
    QProcess pipewire;
    QProcess wireplumber;
    // Empty on success, else what failed.
    QString start(const PrivateRuntime& runtime) {
        // Without a session bus address the daemon's D-Bus client would start a bus of its own
        // through the X display, which outlives the test: keep the display from it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        pipewire.setProcessEnvironment(env);
        pipewire.start("pipewire", QStringList());
        if (!pipewire.waitForStarted(5000)) return "pipewire is not installed";
        if (!waitFor([&] { return QFileInfo::exists(runtime.dir.filePath("pipewire-0")); }, 10000))
            return "pipewire made no socket";
        // A bus that can start nothing of the machine's (its portals, its sound servers).
        wireplumber.start("dbus-run-session",
                          {"--config-file=" + privateBusConfig(runtime.dir.path()), "--", "wireplumber"});
        if (!wireplumber.waitForStarted(5000)) return "wireplumber cannot start";
        return {};
    }
    ~PipeWireDaemons() {
        // Ending PipeWire ends WirePlumber, and with it its private bus.
        if (pipewire.state() != QProcess::NotRunning) {
            pipewire.terminate();
            pipewire.waitForFinished(5000);
        }
        if (wireplumber.state() != QProcess::NotRunning && !wireplumber.waitForFinished(5000)) {
            wireplumber.kill();
            wireplumber.waitForFinished(3000);
        }
    }
};

}  // namespace zelvan::test
