/*
 * Points the process at a throwaway home by saving HOME, the XDG folders and TMPDIR, redirecting
 * them into a temporary folder and putting them back on destruction; homes may nest, and a depth
 * counter decides which log follows. Waiting is done by polling: waitFor pumps Qt events and a
 * virtual scheduler's posted work until a predicate holds, and settle builds on it by queueing
 * markers behind pending work. The rest writes private session-bus configurations, finds the
 * shared, source and build folders, reads and writes whole files, and makes a self-signed
 * certificate by running openssl.
 */
#include "TestSupport.h"
#include "FreshServices.h"
#include "SessionBus.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <memory>

namespace zelvan::test {

// Gives a null QByteArray for an unset variable but an empty non-null one for a variable set to
// "", so restore can tell the two apart.
static QByteArray getenvBytes(const char* name) {
    const char* v = std::getenv(name);
    return v ? QByteArray(v) : QByteArray();
}

// Homes open inside one another: the log follows the innermost.
static int g_homeDepth = 0;

// A null value means the variable was unset before and is unset again; any other value, even an
// empty one, is put back as it was.
static void restore(const char* name, const QByteArray& v) {
    if (v.isNull())
        ::unsetenv(name);
    else
        ::setenv(name, v.constData(), 1);
}

// The five old values are saved before any change so the destructor can restore them; dir_ already
// exists here because members are built before the body runs.
TempHome::TempHome() {
    oldHome_ = getenvBytes("HOME");
    oldXdgConfig_ = getenvBytes("XDG_CONFIG_HOME");
    oldXdgData_ = getenvBytes("XDG_DATA_HOME");
    oldXdgCache_ = getenvBytes("XDG_CACHE_HOME");
    oldTmpDir_ = getenvBytes("TMPDIR");
    QByteArray home = QFile::encodeName(dir_.path());
    ::setenv("HOME", home.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").constData(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    // The temporary exam root lives under TMPDIR and code under test removes it: it must be ours.
    QDir().mkpath(dir_.path() + "/tmp");
    ::setenv("TMPDIR", (home + "/tmp").constData(), 1);
    // Runs only after TMPDIR points into this home, and again in the destructor after TMPDIR is
    // restored, so the two calls bracket the home.
    GlobalConstants::resetTempExamRootForTesting();
    // With test mode off, writableLocation follows the HOME and XDG variables set above, which
    // documents() relies on.
    QStandardPaths::setTestModeEnabled(false);
    QDir().mkpath(dir_.path() + "/Documents");
    // The log of this home.
    ++g_homeDepth;
    fresh<Logger>();
}

// Restores the same five variables that the constructor saved, then drops the depth by one.
TempHome::~TempHome() {
    restore("HOME", oldHome_);
    restore("XDG_CONFIG_HOME", oldXdgConfig_);
    restore("XDG_DATA_HOME", oldXdgData_);
    restore("XDG_CACHE_HOME", oldXdgCache_);
    restore("TMPDIR", oldTmpDir_);
    GlobalConstants::resetTempExamRootForTesting();
    // The log of the home around this one, or the built-in log of the process's own home.
    if (--g_homeDepth > 0)
        fresh<Logger>();
    else
        dropFresh<Logger>();
}

QString TempHome::documents() const { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

// The predicate is checked before the clock, so it gets at least one look even with limitMs 0;
// each round gives Qt events up to 10 ms, and the 2 ms sleep keeps the loop from spinning.
bool waitFor(const std::function<bool()>& pred, int limitMs, VirtualScheduler* virt) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (virt) virt->runPending();
        if (pred()) return true;
        if (clock.elapsed() > limitMs) return false;
        QThread::msleep(2);
    }
}

void settle(VirtualScheduler* virt) {
    for (int round = 0; round < 2; ++round) {
        // The flags live in shared_ptrs so a marker that runs after waitFor has given up still
        // writes to live storage; a queue that is absent counts as done from the start.
        auto virtualDone = std::make_shared<bool>(virt == nullptr);
        auto qtDone = std::make_shared<bool>(QCoreApplication::instance() == nullptr);
        if (virt) virt->post([virtualDone] { *virtualDone = true; });
        if (!*qtDone)
            QMetaObject::invokeMethod(QCoreApplication::instance(), [qtDone] { *qtDone = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(waitFor([&] { return *virtualDone && *qtDone; }, 60000, virt)) << "the main queue did not run";
    }
}

bool servicesRequired() { return qEnvironmentVariableIsSet("ZELVAN_REQUIRE_SERVICES"); }

QString privateBusConfig(const QString& folder, const QString& serviceDir) {
    // An empty serviceDir is replaced by an empty "no-services" folder, so the configuration
    // always names a folder that exists.
    const QString services = serviceDir.isEmpty() ? folder + "/no-services" : serviceDir;
    QDir().mkpath(services);
    const QString config = folder + "/session-bus.conf";
    // The socket in the runtime folder, whose path is short (a socket's path has at most 107 bytes).
    const QString sockets = qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") ? folder : qEnvironmentVariable("XDG_RUNTIME_DIR");
    writeFile(config, QByteArray::fromStdString(sessionBusConfigText(QFile::encodeName(sockets).toStdString(),
                                                                     QFile::encodeName(services).toStdString())));
    return config;
}

QStringList privateBusArguments(const QString& folder, const QString& serviceDir) {
    // --print-address=1 writes the bus address to file descriptor 1, the daemon's standard output.
    return {"--config-file=" + privateBusConfig(folder, serviceDir), "--nofork", "--nopidfile", "--print-address=1"};
}

QString sharedDir() {
    // The environment variable overrides the built-in path only when it is set and non-empty.
    if (const char* env = std::getenv("ZELVAN_SHARED_DIR"); env && *env) return QString::fromLocal8Bit(env);
    return QStringLiteral(ZELVAN_SHARED_DIR);
}
QString testMedia(const QString& relative) { return QDir(sharedDir()).filePath("test-media/" + relative); }
QString buildDir() { return QStringLiteral(ZELVAN_BUILD_DIR); }
QString sourceDir() { return QStringLiteral(ZELVAN_SOURCE_DIR); }

QString readFile(const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives the same empty string as an empty file.
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
}

void writeFile(const QString& path, const QByteArray& data) {
    // Parent folders are made first; if the open fails, nothing is written and nothing is
    // reported.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

// Both out-parameters are set before openssl runs, so they hold the paths even when the function
// returns false.
bool makeSelfSignedCertificate(const QString& folder, QString* keyFile, QString* certFile) {
    *keyFile = folder + "/key.pem";
    *certFile = folder + "/cert.pem";
    QProcess openssl;
    openssl.setStandardOutputFile(QProcess::nullDevice());
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", *keyFile, "-out",
                              *certFile, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    // True only when openssl exits normally with code 0 within 60 s; its output is discarded, so
    // the cause of a failure is not kept.
    return openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
           openssl.exitCode() == 0;
}

}  // namespace zelvan::test
