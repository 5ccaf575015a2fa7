#pragma once
// The application log: one plain-text file per day in Documents/Zelvan-Logs, one whole
// line per call ("HH:mm:ss/> message"), written at once, safe from any thread.

#include <QString>
#include <mutex>

namespace zelvan {

class Logger {
public:
    // The installed log, else a built-in one made on first use (the log of the Documents folder
    // at that time).
    static Logger& shared();
    // Installs the process's log (nullptr goes back to the built-in one); the crash handlers
    // write to the installed one. Tests install one for their own home.
    static void setShared(Logger* logger);

    // Opens today's file in the Documents folder.
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends one line. Never fails towards the caller.
    void log(const QString& message);

    // Full path of the current file; empty when there is no Documents folder.
    QString path() const;
    QString folder() const;

    // At start: when the log folder holds more than 2 files with the extension "log",
    // the whole folder goes; a fresh folder and today's file are opened again so that
    // the rest of the run is logged.
    void housekeeping();

    // Descriptor the crash handlers write to (-1 when none).
    int descriptor() const;

private:
    void open();
    mutable std::mutex mutex_;
    QString folder_;
    QString path_;
    int fd_ = -1;
};

// Installs the terminate handler (uncaught exceptions) and the handlers for SIGABRT,
// SIGSEGV, SIGBUS, SIGILL and SIGTRAP. Each writes its "[CRASH]" lines to the log.
void installCrashHandlers();


}  // namespace zelvan

#define ZLOG(msg) ::zelvan::Logger::shared().log(msg)
