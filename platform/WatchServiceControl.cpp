#include "WatchServiceControl.h"

#include "PeerIdentity.h"
#include "ProcessCapture.h"
#include "core/GlobalConstants.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <cerrno>
#include <algorithm>
#include <csignal>
#include <poll.h>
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
// check after opening it cannot be fooled by the pid being reused in between. A killed copy's
// pidfd is kept in *ending (when the kernel has pidfds) so that the caller can wait for its end.
bool killIfService(pid_t pid, const QString& installed, std::vector<int>* ending) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno != ENOSYS) return false;  // gone already
        return PeerIdentity::executableOf(pid) == installed && ::kill(pid, SIGKILL) == 0;
    }
    bool done = false;
    if (PeerIdentity::executableOf(pid) == installed)
        done = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    if (done) ending->push_back(fd);
    else ::close(fd);
    return done;
}

}  // namespace

int stopWatchService(const QString& servicePath) {
    const QString installed = PeerIdentity::canonicalPath(servicePath);
    int signalled = 0;
    std::vector<int> ending;
    for (pid_t pid : runningCopies(servicePath))
        if (killIfService(pid, installed, &ending)) ++signalled;
    // SIGKILL is delivered at once, but the process ends a moment later. Its pidfd turns readable
    // once it has ended; its executable link goes earlier, while the kernel still tears it down,
    // so the process list alone would report it gone too soon.
    QElapsedTimer t;
    t.start();
    for (int fd : ending) {
        pollfd p{fd, POLLIN, 0};
        const qint64 left = std::max<qint64>(0, 1000 - t.elapsed());
        while (::poll(&p, 1, int(left)) < 0 && errno == EINTR) {
        }
        ::close(fd);
    }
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
