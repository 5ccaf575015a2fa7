#include "WatchServiceControl.h"

#include "PeerIdentity.h"
#include "ProcessCapture.h"
#include "core/GlobalConstants.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelvan::WatchServiceControl {

std::vector<pid_t> runningCopies(const QString& servicePath) {
    std::vector<pid_t> out;
    const QString installed = PeerIdentity::canonicalPath(servicePath);
    if (installed.isEmpty()) return out;
    for (const ProcessCapture::ProcessEntry& p : ProcessCapture::listProcesses()) {
        if (p.pid == ::getpid() || p.uid != ::getuid()) continue;
        if (p.exePath == installed) out.push_back(p.pid);
    }
    return out;
}

namespace {

// Kills pid only if it still runs the installed service. The pidfd pins the process, so the
// check after opening it cannot be fooled by the pid being reused in between.
bool killIfService(pid_t pid, const QString& installed) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno != ENOSYS) return false;  // gone already
        return PeerIdentity::executableOf(pid) == installed && ::kill(pid, SIGKILL) == 0;
    }
    bool done = false;
    if (PeerIdentity::executableOf(pid) == installed)
        done = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(fd);
    return done;
}

}  // namespace

int stopWatchService(const QString& servicePath) {
    const QString installed = PeerIdentity::canonicalPath(servicePath);
    int signalled = 0;
    for (pid_t pid : runningCopies(servicePath))
        if (killIfService(pid, installed)) ++signalled;
    // SIGKILL is delivered at once, but the process table entry goes a moment later.
    QElapsedTimer t;
    t.start();
    while (!runningCopies(servicePath).empty() && t.elapsed() < 1000) QThread::msleep(10);
    return signalled;
}

int stopWatchService() { return stopWatchService(GlobalConstants::watchServicePath()); }

std::optional<QString> startWatchService(const QString& servicePath, pid_t* startedPid) {
    stopWatchService(servicePath);
    const QFileInfo info(servicePath);
    if (!info.exists()) return QStringLiteral("The application “%1” could not be found.").arg(servicePath);
    if (!info.isFile() || !info.isExecutable())
        return QStringLiteral("The application “%1” cannot be opened.").arg(servicePath);
    QProcess process;
    process.setProgram(servicePath);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) return process.errorString();
    if (startedPid) *startedPid = pid_t(pid);
    return std::nullopt;
}

std::optional<QString> startWatchService() { return startWatchService(GlobalConstants::watchServicePath()); }

}  // namespace zelvan::WatchServiceControl
