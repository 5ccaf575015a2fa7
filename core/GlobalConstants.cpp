#include "GlobalConstants.h"

#include "Files.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZELVAN_APP_VERSION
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
    return QStringLiteral("macOS_%1_%2_%3").arg(buildVariant, appVersion()).arg(releaseNumber);
}

QString tempExamRootPath() {
    static QString chosen;
    if (!chosen.isEmpty()) return chosen;
    const QString base = QDir::tempPath();
    const QString plain = QDir(base).filePath("Zelvan Exam") + "/";
    QByteArray p = QFile::encodeName(QDir(base).filePath("Zelvan Exam"));
    struct stat st;
    if (::lstat(p.constData(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != ::getuid() || !S_ISDIR(st.st_mode))) {
        chosen = QDir(base).filePath(QStringLiteral("Zelvan Exam-%1").arg(::getuid())) + "/";
        ZLOG("Temporary exam root " + plain + " is not ours; using " + chosen);
        return chosen;
    }
    return plain;
}

QString tempExamRoot() {
    QString root = tempExamRootPath();
    QByteArray p = QFile::encodeName(root);
    ::mkdir(p.constData(), 0700);  // private to this user; an existing folder stays as it is
    return root;
}

QString homeExamRoot() { return ensureDirectory(QDir(QDir::homePath()).filePath("Zelvan Exam")); }

QString eventFolder(const QString& eventName) {
    return ensureDirectory(QDir(tempExamRoot()).filePath(sanitizePathPiece(eventName)));
}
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

static QString executableDir() {
    QFileInfo exe(QStringLiteral("/proc/self/exe"));
    return exe.symLinkTarget().isEmpty() ? QString() : QFileInfo(exe.symLinkTarget()).absolutePath();
}

QString resourcesFolder() {
    if (const char* env = std::getenv("ZELVAN_RESOURCES_DIR"); env && *env) return QString::fromLocal8Bit(env);
    return QDir::cleanPath(executableDir() + "/../share/zelvan/resources");
}

QString resourcePath(const QString& name, const QString& type) {
    QString p = QDir(resourcesFolder()).filePath(name + "." + type);
    return QFileInfo::exists(p) ? p : QString();
}

QString libexecFolder() { return QDir::cleanPath(executableDir() + "/../libexec/zelvan"); }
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
    uint v = env("ZELVAN_SCRAMBLE_MASK", ZELVAN_DEFAULT_SCRAMBLE_MASK).toUInt(&ok, 0);
    return static_cast<unsigned char>(ok ? v : 0x5A);
}

}  // namespace zelvan::Settings
