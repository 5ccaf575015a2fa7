#pragma once
// Event-loop helpers for tests that talk to real child processes.

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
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

}  // namespace zelvan::test
