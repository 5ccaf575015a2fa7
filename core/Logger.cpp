/*
 * Appends timestamped lines to a per-day file through a raw append-mode descriptor guarded by a
 * mutex, and records crashes into the same descriptor. The process-wide logger is either the one
 * installed through setShared or a built-in one made on demand. Whichever is current publishes its
 * descriptor in g_crashFd. The signal handler reads only that descriptor and the UTC offset stored
 * by each log call, so it formats a time without locks. The terminate handler instead goes through
 * the normal log call and then aborts.
 */
#include "Logger.h"

#include "Files.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QStringList>
#include <QTime>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace zelvan {

namespace {
// The descriptor the signal handler writes to; -1 means crash lines are dropped.
std::atomic<int> g_crashFd{-1};
std::atomic<long> g_utcOffset{0};  // seconds east of UTC, kept fresh by every log call
Logger* g_instance = nullptr;   // built on first use when none is installed
Logger* g_installed = nullptr;
std::mutex g_instanceMutex;
}  // namespace

Logger& Logger::shared() {
    std::lock_guard lock(g_instanceMutex);
    // An installed logger wins; the built-in one is created once and never deleted.
    if (g_installed) return *g_installed;
    if (!g_instance) g_instance = new Logger();
    return *g_instance;
}

void Logger::setShared(Logger* logger) {
    std::lock_guard lock(g_instanceMutex);
    g_installed = logger;
    Logger* current = logger ? logger : g_instance;
    // The crash descriptor follows whichever logger is now current. This takes that logger's mutex
    // while the instance mutex is held.
    g_crashFd.store(current ? current->descriptor() : -1);
}

Logger::Logger() { open(); }

Logger::~Logger() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    int fd = fd_;
    // Clears the crash descriptor only if it still holds this logger's descriptor, so destroying
    // one logger leaves another's in place.
    g_crashFd.compare_exchange_strong(fd, -1);
    ::close(fd_);
    fd_ = -1;
}

void Logger::open() {
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Without a Documents folder no file is opened, and every log call returns at once.
    if (docs.isEmpty()) {
        path_.clear();
        folder_.clear();
        fd_ = -1;
        return;
    }
    folder_ = QDir(docs).filePath("Zelvan-Logs");
    ensureDirectory(folder_);
    path_ = QDir(folder_).filePath(QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    QByteArray p = QFile::encodeName(path_);
    // O_APPEND puts each write at the file's end. The name is fixed when the file is opened, so a
    // run past midnight keeps writing to that file.
    fd_ = ::open(p.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    g_crashFd.store(fd_);
}

QString Logger::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

QString Logger::folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

int Logger::descriptor() const {
    std::lock_guard lock(mutex_);
    return fd_;
}

void Logger::log(const QString& message) {
    QDateTime now = QDateTime::currentDateTime();
    g_utcOffset.store(now.offsetFromUtc());
    // The line is formatted before the lock is taken, so the mutex covers only the write.
    QByteArray line = (now.time().toString("HH:mm:ss") + "/> " + message + "\n").toUtf8();
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    const char* data = line.constData();
    qsizetype left = line.size();
    // Loops because write may take fewer bytes than asked, or may be interrupted.
    while (left > 0) {
        ssize_t n = ::write(fd_, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the line is lost; logging never fails towards the caller
        }
        data += n;
        left -= n;
    }
}

void Logger::housekeeping() {
    // folder() locks on its own, so it is read before the lock below is taken. open() there runs
    // under mutex_ and takes no lock itself.
    QString folder = this->folder();
    if (folder.isEmpty()) return;
    if (countFiles("log", folder) <= 2) return;
    removeIfExists(folder);  // may itself log "Unable to delete: ..."
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        g_crashFd.store(-1);
        // open() republishes the new descriptor, or -1 when the Documents folder is gone.
        open();
    }
}

// ------------------------------------------------------------------ crash capture


namespace {

void writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Async-signal-safe: only time(), arithmetic and write().
void signalHandler(int sig) {
    int fd = g_crashFd.load();
    if (fd >= 0) {
        char buf[96];
        size_t i = 0;
        // Local time is the wall clock plus the last offset a log call stored; no time-zone lookup
        // runs here.
        long t = static_cast<long>(::time(nullptr)) + g_utcOffset.load();
        // Seconds into the day, kept non-negative for times before the epoch. For example, t =
        // 3725 gives 01:02:05.
        long day = ((t % 86400) + 86400) % 86400;
        int hh = static_cast<int>(day / 3600), mm = static_cast<int>(day / 60 % 60), ss = static_cast<int>(day % 60);
        buf[i++] = char('0' + hh / 10);
        buf[i++] = char('0' + hh % 10);
        buf[i++] = ':';
        buf[i++] = char('0' + mm / 10);
        buf[i++] = char('0' + mm % 10);
        buf[i++] = ':';
        buf[i++] = char('0' + ss / 10);
        buf[i++] = char('0' + ss % 10);
        const char* text = "/> [CRASH] Signal received: ";
        for (const char* p = text; *p; ++p) buf[i++] = *p;
        // Digits come out lowest first and are copied back in reverse. The line needs at most 8 +
        // 28 + 11 + 1 = 48 of the 96 bytes.
        char digits[12];
        int nd = 0;
        int v = sig;
        do {
            digits[nd++] = char('0' + v % 10);
            v /= 10;
        } while (v > 0 && nd < 11);
        while (nd > 0) buf[i++] = digits[--nd];
        buf[i++] = '\n';
        writeAll(fd, buf, i);
    }
    // Restore the default action and raise again so the process ends as it would have.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    ::raise(sig);
}

QString demangle(const char* name) {
    int status = 0;
    // On failure d is null and the mangled name is kept; free(nullptr) does nothing.
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString out = QString::fromUtf8(status == 0 && d ? d : name);
    std::free(d);
    return out;
}

void terminateHandler() {
    QString name = "unknown";
    QString reason = "none";
    if (std::exception_ptr ep = std::current_exception()) {
        if (auto* type = abi::__cxa_current_exception_type()) name = demangle(type->name());
        try {
            // Rethrowing is the only way to reach what(). An exception not derived from
            // std::exception keeps the reason 'none'.
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            if (e.what() && *e.what()) reason = QString::fromUtf8(e.what());
        } catch (...) {
        }
    } else {
        name = "std::terminate";
    }
    void* frames[64];
    // At most 64 frames are taken. If backtrace_symbols fails, the stack is logged empty.
    int n = ::backtrace(frames, 64);
    QStringList stack;
    if (char** symbols = ::backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) stack << QString::fromUtf8(symbols[i]);
        std::free(symbols);
    }
    Logger& log = Logger::shared();
    log.log("[CRASH] Uncaught exception: " + name);
    log.log("[CRASH] Reason: " + reason);
    log.log("[CRASH] Call stack:\n" + stack.join("\n"));
    // The uncaught exception has been recorded; end without a second, signal line.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGABRT, &sa, nullptr);
    std::abort();
}

}  // namespace

void installCrashHandlers() {
    Logger::shared();  // open the file now, so the signal path never allocates
    std::set_terminate(terminateHandler);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = signalHandler;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action as the handler starts, so a second arrival of the
    // same signal during handling ends the process.
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace zelvan
