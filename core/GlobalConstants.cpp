/*
 * Supplies build identity, folder paths, install-layout paths, fixed lists and settings driven by
 * the environment. The temporary exam root is chosen once under a mutex, in up to three stages,
 * and kept in file-level state until the testing reset. tempExamRoot creates and re-checks that
 * root on each call, and every event-folder helper goes through it and then through
 * ensureDirectory. Install paths are derived from the /proc link of the running executable.
 * Settings read ZELVAN_* variables and treat empty ones as unset.
 */
#include "GlobalConstants.h"

#include "Files.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZELVAN_APP_VERSION
// Each default applies only when the build does not define the macro; every one except the version
// can still be overridden by an environment variable at run time.
#define ZELVAN_APP_VERSION "1.0"
#endif
#ifndef ZELVAN_DEFAULT_SERVICE_URL
#define ZELVAN_DEFAULT_SERVICE_URL "http://127.0.0.1:8765/"
#endif
#ifndef ZELVAN_DEFAULT_MQTT_HOST
#define ZELVAN_DEFAULT_MQTT_HOST "127.0.0.1"
#endif
#ifndef ZELVAN_DEFAULT_MQTT_PORT
#define ZELVAN_DEFAULT_MQTT_PORT "8883"
#endif
#ifndef ZELVAN_DEFAULT_MQTT_PASSPHRASE
#define ZELVAN_DEFAULT_MQTT_PASSPHRASE ""
#endif
#ifndef ZELVAN_DEFAULT_DOWNLOAD_PAGE
#define ZELVAN_DEFAULT_DOWNLOAD_PAGE ""
#endif
#ifndef ZELVAN_DEFAULT_SCRAMBLE_MASK
#define ZELVAN_DEFAULT_SCRAMBLE_MASK "0x5A"
#endif

namespace zelvan::GlobalConstants {

QString appVersion() { return QStringLiteral(ZELVAN_APP_VERSION); }

QString userAgent() {
    // Example with version 1.0: "macOS_M1_1.0_2". The second arg call fills %3 after the first has
    // filled %1 and %2.
    return QStringLiteral("macOS_%1_%2_%3").arg(buildVariant, appVersion()).arg(releaseNumber);
}

namespace {

std::mutex g_rootMutex;
QString g_root;   // the chosen root, with a final "/"; empty until chosen
int g_rootStage;  // 0: "Zelvan Exam", 1: "Zelvan Exam-<uid>", 2: a fresh mkdtemp folder

// cleanPath drops the final "/". With that slash present, lstat would resolve a symbolic link to a
// folder and see the folder instead of the link.
QByteArray withoutSlash(const QString& root) { return QFile::encodeName(QDir::cleanPath(root)); }

// The checks for a root: a real folder (never a link), ours, mode exactly 0700.
bool isPrivateRoot(const QByteArray& path, QString* why) {
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *why = QStringLiteral("it is a symbolic link");
    } else if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("it is not a folder");
    } else if (st.st_uid != ::getuid()) {
        *why = QStringLiteral("it belongs to uid %1").arg(st.st_uid);
    } else if ((st.st_mode & 07777) != 0700) {
        *why = QStringLiteral("its mode is %1, not 0700").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    } else {
        return true;
    }
    return false;
}

// Stages 0 and 1 only name a folder. Stage 2 creates one with mkdtemp, which gives it a unique
// suffix and mode 0700; an empty result means mkdtemp failed.
QString rootOfStage(int stage) {
    const QDir base(QDir::tempPath());
    if (stage == 0) return base.filePath("Zelvan Exam") + "/";
    if (stage == 1) return base.filePath(QStringLiteral("Zelvan Exam-%1").arg(::getuid())) + "/";
    QByteArray tmpl =
        QFile::encodeName(base.filePath(QStringLiteral("Zelvan Exam-%1-XXXXXX").arg(::getuid())));
    if (!::mkdtemp(tmpl.data())) {
        ZLOG("Cannot make a temporary exam root: " + QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }
    return QFile::decodeName(tmpl) + "/";
}

// Moves to the next name after `why` ruled out the current one. False when none is left.
bool nextRoot(const QString& why) {
    if (g_rootStage >= 2) return false;
    const QString next = rootOfStage(++g_rootStage);
    if (next.isEmpty()) return false;
    ZLOG("Temporary exam root " + g_root + " cannot be used (" + why + "); using " + next);
    g_root = next;
    return true;
}

// A name that exists is kept only when it passes the checks; a missing one is made later.
void chooseRoot() {
    // The choice is made once per process, or once after each testing reset; later calls reuse the
    // cached name.
    if (!g_root.isEmpty()) return;
    g_rootStage = 0;
    g_root = rootOfStage(0);
    for (;;) {
        const QByteArray path = withoutSlash(g_root);
        struct stat st;
        QString why;
        // lstat failing for any reason, not only because the name is missing, ends the search with
        // the current name.
        if (::lstat(path.constData(), &st) != 0 || isPrivateRoot(path, &why)) return;
        if (!nextRoot(why)) return;
    }
}

}  // namespace

QString tempExamRootPath() {
    std::lock_guard lock(g_rootMutex);
    chooseRoot();
    return g_root;
}

QString tempExamRoot() {
    std::lock_guard lock(g_rootMutex);
    chooseRoot();
    // Example: <temp>/Zelvan Exam owned by another uid fails the checks, so stage 1 moves to
    // <temp>/Zelvan Exam-1000, which mkdir makes with mode 0700 and which then passes.
    for (;;) {
        const QByteArray path = withoutSlash(g_root);
        // mkdir never follows a link and fails on any existing name; a folder made now is set
        // to exactly 0700 whatever the umask left.
        if (::mkdir(path.constData(), 0700) == 0) ::chmod(path.constData(), 0700);
        QString why;
        // A folder that fails the checks moves the choice to the next stage, and the loop then
        // creates and checks that one. When no stage is left, the current root is returned
        // unchanged.
        if (isPrivateRoot(path, &why) || !nextRoot(why)) return g_root;
    }
}

void resetTempExamRootForTesting() {
    std::lock_guard lock(g_rootMutex);
    g_root.clear();
    g_rootStage = 0;
}

// Unlike the temporary root, this folder gets no ownership or mode checks; ensureDirectory only
// creates it.
QString homeExamRoot() { return ensureDirectory(QDir(QDir::homePath()).filePath("Zelvan Exam")); }

QString eventFolder(const QString& eventName) {
    // Each call runs tempExamRoot again, so the root is re-made and re-checked before the event
    // folder is built. The event name is sanitised so that it stays a single path piece under the
    // root.
    return ensureDirectory(QDir(tempExamRoot()).filePath(sanitizePathPiece(eventName)));
}
// Example: recordingsFolder("Math 1") gives <root>/Math 1/recordings, and each level is created on
// the way.
static QString sub(const QString& eventName, const char* name) {
    return ensureDirectory(QDir(eventFolder(eventName)).filePath(name));
}
QString mobileFolder(const QString& e) { return sub(e, "mobile"); }
QString recordingsFolder(const QString& e) { return sub(e, "recordings"); }
QString monitorFolder(const QString& e) { return sub(e, "monitor"); }
QString tempFolder(const QString& e) { return sub(e, "temp"); }
QString answersFolder(const QString& e) { return sub(e, "recordingsAnswers"); }

QString documentsFolder() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }
QString logFolder() { return ensureDirectory(QDir(documentsFolder()).filePath("Zelvan-Logs")); }
QString systemInfoPath() { return QDir(documentsFolder()).filePath("system_info.txt"); }

static QString executablePath() {
    // The target of /proc/self/exe is the path of the running binary. An empty target makes
    // installPrefixOf return an empty prefix.
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

QString installPrefixOf(const QString& executable) {
    if (executable.isEmpty())
        return QString();
    // Example: /usr/libexec/zelvan/helper gives /usr, while /usr/bin/zelvan gives the folder above
    // bin, which is also /usr.
    const QString folder = QDir::cleanPath(QFileInfo(executable).absolutePath());
    if (folder.endsWith(QLatin1String("/libexec/zelvan")))
        return QDir::cleanPath(folder + "/../..");
    return QDir::cleanPath(folder + "/..");
}

QString installPrefix() {
    return installPrefixOf(executablePath());
}

QString applicationPathFor(const QString& executable) {
    const QString prefix = installPrefixOf(executable);
    return prefix.isEmpty() ? QString() : prefix + "/bin/zelvan";
}

QString applicationPath() {
    return applicationPathFor(executablePath());
}

QString resourcesFolder() {
    // A non-empty ZELVAN_RESOURCES_DIR replaces the install layout entirely, with no check that
    // the folder exists.
    if (const char* env = std::getenv("ZELVAN_RESOURCES_DIR"); env && *env) return QString::fromLocal8Bit(env);
    return QDir::cleanPath(installPrefix() + "/share/zelvan/resources");
}

QString resourcePath(const QString& name, const QString& type) {
    QString p = QDir(resourcesFolder()).filePath(name + "." + type);
    // A missing file yields an empty path rather than a path that does not exist.
    return QFileInfo::exists(p) ? p : QString();
}

QString libexecFolder() {
    return QDir::cleanPath(installPrefix() + "/libexec/zelvan");
}
QString watchServicePath() { return QDir(libexecFolder()).filePath("Zelvan-Dadozivi-Service"); }

static std::mutex g_lastFileMutex;
static std::optional<std::chrono::steady_clock::time_point> g_lastFileOpened;

std::optional<std::chrono::steady_clock::time_point> lastFileOpened() {
    std::lock_guard lock(g_lastFileMutex);
    return g_lastFileOpened;
}

void setLastFileOpened(std::optional<std::chrono::steady_clock::time_point> when) {
    std::lock_guard lock(g_lastFileMutex);
    g_lastFileOpened = when;
}

const QStringList& webResourceExtensions() {
    static const QStringList l{"css", "js", "ttf", "woff", "png", "svg", "jpg", "jpeg", "ico"};
    return l;
}
const QStringList& pageExtensions() {
    static const QStringList l{"pdf",  "mp4", "mp3",  "aac", "gif", "jpg", "jpeg", "json",  "text", "css",  "php",
                               "bmp",  "png", "htm",  "html", "asp", "php", "jsp",  "asax", "scss", "khtml", "php4"};
    return l;
}
bool isPageExtension(const QString& ext) { return pageExtensions().contains(ext.toLower()); }
const QStringList& officeApplications() {
    // The document applications of a Linux desktop, by their desktop ids.
    static const QStringList l{"org.libreoffice.script", "libreoffice-writer", "libreoffice-calc",
                               "libreoffice-startcenter", "com.microsoft.word", "com.microsoft.excel"};
    return l;
}
const QStringList& systemNotificationApplications() {
    static const QStringList l{"UserNotificationCenter"};
    return l;
}

}  // namespace zelvan::GlobalConstants

namespace zelvan::Settings {

// An unset variable and an empty one both give the fallback.
static QString env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return QString::fromLocal8Bit(v && *v ? v : fallback);
}

QString serviceURL() {
    QString u = env("ZELVAN_SERVICE_URL", ZELVAN_DEFAULT_SERVICE_URL);
    if (!u.endsWith('/')) u += '/';
    return u;
}
QString mqttHost() { return env("ZELVAN_MQTT_HOST", ZELVAN_DEFAULT_MQTT_HOST); }
int mqttPort() {
    bool ok = false;
    int p = env("ZELVAN_MQTT_PORT", ZELVAN_DEFAULT_MQTT_PORT).toInt(&ok);
    // A value that is not a whole number, such as "abc", falls back to 8883.
    return ok ? p : 8883;
}
QString mqttIdentity() {
    QString v = env("ZELVAN_MQTT_IDENTITY", "");
    return v.isEmpty() ? GlobalConstants::resourcePath("Certificate", "p12") : v;
}
QString mqttPassphrase() { return env("ZELVAN_MQTT_PASSPHRASE", ZELVAN_DEFAULT_MQTT_PASSPHRASE); }
QString mqttRootCA() {
    QString v = env("ZELVAN_MQTT_ROOT_CA", "");
    return v.isEmpty() ? GlobalConstants::resourcePath("Amazon-root-CA-1", "pem") : v;
}
QString serviceRootCA() { return env("ZELVAN_SERVICE_ROOT_CA", ""); }

bool trustServiceRootCA() {
    static std::mutex mutex;
    static std::optional<QSslConfiguration> original;  // the configuration before any change of ours
    std::lock_guard lock(mutex);
    const QString file = serviceRootCA();
    // Nothing has been changed yet and no file is set, so the default configuration is left
    // untouched.
    if (file.isEmpty() && !original) return true;  // Qt keeps loading the system's roots on demand
    // Saved once, before the first change. Each call rebuilds from this copy, so repeated calls
    // never stack roots, and clearing the variable later restores the saved configuration.
    if (!original) original = QSslConfiguration::defaultConfiguration();
    QSslConfiguration config = *original;
    bool ok = true;
    if (!file.isEmpty()) {
        const QList<QSslCertificate> roots = QSslCertificate::fromPath(file, QSsl::Pem);
        // A file with no PEM certificate still leads to installing the saved configuration, so
        // roots added by earlier calls are dropped and false is returned.
        if (roots.isEmpty()) {
            qWarning("ZELVAN_SERVICE_ROOT_CA: no certificate in %s", qPrintable(file));
            ok = false;
        } else {
            // The extra roots are added to the system's list rather than replacing it.
            config.setCaCertificates(QSslConfiguration::systemCaCertificates() + roots);
        }
    }
    QSslConfiguration::setDefaultConfiguration(config);
    return ok;
}

static void trustServiceRootCAAtStart() { trustServiceRootCA(); }
Q_COREAPP_STARTUP_FUNCTION(trustServiceRootCAAtStart)

QString downloadPage() { return env("ZELVAN_DOWNLOAD_PAGE", ZELVAN_DEFAULT_DOWNLOAD_PAGE); }
QString camera() { return env("ZELVAN_CAMERA", ""); }
QString microphone() { return env("ZELVAN_MICROPHONE", ""); }
QString ffmpegProgram() {
    QString v = env("ZELVAN_FFMPEG", "");
    if (!v.isEmpty()) return v;
    QString found = QStandardPaths::findExecutable("ffmpeg");
    return found.isEmpty() ? QStringLiteral("ffmpeg") : found;
}
unsigned char scrambleMask() {
    bool ok = false;
    // Base 0 accepts decimal, octal with a leading 0, and hex with 0x. An unparsable value falls
    // back to 0x5A, and only the low byte is kept, so 0x15A becomes 0x5A.
    uint v = env("ZELVAN_SCRAMBLE_MASK", ZELVAN_DEFAULT_SCRAMBLE_MASK).toUInt(&ok, 0);
    return static_cast<unsigned char>(ok ? v : 0x5A);
}

}  // namespace zelvan::Settings
