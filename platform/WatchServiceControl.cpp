#include "WatchServiceControl.h"

#include "PeerIdentity.h"
#include "ProcessCapture.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>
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

// ------------------------------------------------------------------ keeper

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::milliseconds kFirstRetry = 1s;
constexpr std::chrono::milliseconds kLongestRetry = 60s;
constexpr auto kSteadyRun = 60s;  // a copy that ran this long had no trouble
}  // namespace

Keeper::Keeper(QString servicePath) : path_(std::move(servicePath)) {}

Keeper::~Keeper() {
    wanted_ = false;
    if (retry_) Scheduler::shared().cancel(retry_);
    forget();
}

std::optional<QString> Keeper::start() {
    if (retry_) Scheduler::shared().cancel(retry_);
    retry_ = 0;
    forget();  // the copy about to be replaced ends on our request
    troubled_ = failing_ = false;
    delay_ = kFirstRetry;
    const std::optional<QString> error = launch();
    wanted_ = !error;
    return error;
}

std::optional<QString> Keeper::launch() {
    const QString path = path_.isEmpty() ? GlobalConstants::watchServicePath() : path_;
    pid_t pid = 0;
    const std::optional<QString> error = startWatchService(path, &pid);
    if (error) return error;
    startedAt_ = Scheduler::shared().now();
    watch(pid);
    return std::nullopt;
}

void Keeper::watch(pid_t pid) {
    pid_ = pid;
    pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ < 0) {
        if (errno == ESRCH) {
            // Ended before it could be watched.
            Scheduler::shared().post([this] { ended(); });
        } else {
            ZLOG(QStringLiteral("The watch service cannot be watched: ") + QString::fromLocal8Bit(strerror(errno)));
        }
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { ended(); });
}

void Keeper::forget() {
    if (notifier_) {
        notifier_->setEnabled(false);
        notifier_.release()->deleteLater();  // may be inside its own signal
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = 0;
}

void Keeper::ended() {
    forget();
    if (!wanted_ || retry_) return;
    const bool steady = Scheduler::shared().now() - startedAt_ >= kSteadyRun;
    if (!troubled_ || steady) {
        ZLOG("The watch service ended unexpectedly; it is started again");
        troubled_ = true;
        delay_ = kFirstRetry;
    } else {
        delay_ = std::min(delay_ * 2, kLongestRetry);
    }
    retry_ = Scheduler::shared().after(delay_, [this] {
        retry_ = 0;
        tryAgain();
    });
}

void Keeper::tryAgain() {
    if (!wanted_) return;
    const std::optional<QString> error = launch();
    if (!error) {
        if (failing_) ZLOG("The watch service runs again");
        failing_ = false;
        return;
    }
    if (!failing_) ZLOG("The watch service could not be started again: " + *error);
    failing_ = true;
    delay_ = std::min(delay_ * 2, kLongestRetry);
    retry_ = Scheduler::shared().after(delay_, [this] {
        retry_ = 0;
        tryAgain();
    });
}

void Keeper::stop() {
    wanted_ = false;
    if (retry_) Scheduler::shared().cancel(retry_);
    retry_ = 0;
    if (pidfd_ >= 0) {
        const QString installed =
            PeerIdentity::canonicalPath(path_.isEmpty() ? GlobalConstants::watchServicePath() : path_);
        // The pidfd pins the process: the check cannot be fooled by a reused pid.
        if (PeerIdentity::executableOf(pid_) == installed &&
            ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0) {
            pollfd p{pidfd_, POLLIN, 0};
            while (::poll(&p, 1, 1000) < 0 && errno == EINTR) {
            }
        }
    }
    forget();
}

}  // namespace zelvan::WatchServiceControl
