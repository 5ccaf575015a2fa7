#pragma once
// Build identity, folders, fixed lists and deployment settings.

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace zelvan::GlobalConstants {

QString appVersion();                 // the application version text, e.g. "1.0"
constexpr int releaseNumber = 2;
inline const char* buildVariant = "M1";
QString userAgent();                  // "macOS_M1_" + version + "_" + release (servers branch on it)

// Folders. Every helper creates the folder before returning it.
// The temporary exam root: <temp>/Zelvan Exam/, else <temp>/Zelvan Exam-<uid>/, else a fresh
// mkdtemp folder <temp>/Zelvan Exam-<uid>-XXXXXX/. A name is used only while it is a real
// folder of ours with mode 0700; a name that exists otherwise (a link, another user's folder,
// a folder open to others) is never followed, used or removed: one log line, next name.
QString tempExamRoot();               // the root, made (mode 0700) and checked at every call
QString tempExamRootPath();           // the root chosen so far, without making it
void resetTempExamRootForTesting();   // forget the choice (tests change TMPDIR)
QString homeExamRoot();               // <home>/Zelvan Exam
QString eventFolder(const QString& eventName);  // temp root + sanitised event name
QString mobileFolder(const QString& eventName);
QString recordingsFolder(const QString& eventName);
QString monitorFolder(const QString& eventName);
QString tempFolder(const QString& eventName);
QString answersFolder(const QString& eventName);
QString documentsFolder();
QString logFolder();
QString systemInfoPath();

// The install layout: <prefix>/bin/zelvan, helpers in <prefix>/libexec/zelvan, data in
// <prefix>/share/zelvan (the build tree has the same shape). The prefix follows from where an
// executable of the layout lies: <prefix>/libexec/zelvan/<helper>, else <prefix>/<folder>/<program>.
QString installPrefixOf(const QString& executable);
QString installPrefix();                               // of the running program
QString applicationPathFor(const QString& executable); // <prefix>/bin/zelvan
QString applicationPath(); // the main application of the running program's install

// Application resources: <prefix>/share/zelvan/resources/<name>.<type>; empty when missing.
QString resourcesFolder();
QString resourcePath(const QString& name, const QString& type);
// Helper programs installed beside the application (<prefix>/libexec/zelvan).
QString libexecFolder();
QString watchServicePath();

// Fixed lists (lower case).
const QStringList& webResourceExtensions();
const QStringList& pageExtensions();
bool isPageExtension(const QString& ext);
const QStringList& officeApplications();
const QStringList& systemNotificationApplications();

// When the application last opened one of the student's own files in its default application
// (scheduler time, so that virtual clocks drive it in tests); absent until then. The program
// monitor reads it; the reset for a new launch clears it.
std::optional<std::chrono::steady_clock::time_point> lastFileOpened();
void setLastFileOpened(std::optional<std::chrono::steady_clock::time_point> when);

namespace Font {
inline const char* regular = "Helvetica";
inline const char* bold = "Helvetica Bold";
}  // namespace Font

}  // namespace zelvan::GlobalConstants

namespace zelvan::Settings {
// Deployment settings: the ZELVAN_* environment variables, else the build defaults.
QString serviceURL();        // always ends with "/"
QString mqttHost();
int mqttPort();
QString mqttIdentity();      // PKCS#12 file
QString mqttPassphrase();    // never log or show it
QString mqttRootCA();        // PEM trust roots
// Trust roots (PEM file) of the proctoring service, added to the system's for every HTTPS request
// of the application (ZELVAN_SERVICE_ROOT_CA; empty: the system's roots only).
QString serviceRootCA();
// Makes the process-wide TLS configuration the system's roots plus serviceRootCA(). Runs when the
// application object is made; call it again after changing the setting. False when the file
// holds no certificate (the system's roots stay). Verification itself is never relaxed.
bool trustServiceRootCA();
QString downloadPage();
QString camera();            // empty: first capture device
QString microphone();        // empty: default source
QString ffmpegProgram();     // ZELVAN_FFMPEG, else "ffmpeg" found on PATH
unsigned char scrambleMask();
}  // namespace zelvan::Settings
