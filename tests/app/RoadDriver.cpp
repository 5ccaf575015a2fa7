/*
 * Starts the real program under a Python accessibility driver and speaks to it in JSON lines, one
 * command written to the driver's stdin and one object read back from its stdout, each through
 * send and read. Road gives each run its own home, temporary and runtime folders and session bus,
 * and finds the watch-service processes and the daily log that belong to that run. The free
 * functions build on Road to walk a student's steps into an exam, and they read back what reached
 * the local exam server.
 */
#include "RoadDriver.h"

#include "support/TestSupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace zelvan::test {

// Checks run in this order and the first one that fails is named, so a machine lacking several
// tools reports only the earliest of them.
static QString missingTool() {
    if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY")) return "the X display of ZELVAN_TEST_DISPLAY";
    if (QStandardPaths::findExecutable("dbus-run-session").isEmpty()) return "dbus-run-session";
    if (!QFile::exists("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core";
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) return "xdotool";
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import pyatspi"});
    // A failure to import the module, or a probe still running after 20 s, both count as the
    // package being absent.
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) return "python3-pyatspi";
    return {};
}

// Returns empty when every tool is present. When the tools are required, the absence is also
// recorded as a test failure, and the name is still returned so the caller can skip.
QString missingRoadTools() {
    QString missing = missingTool();
    // Callers skip for what is missing; under scripts/test.sh that is a failure, recorded here so
    // that each caller's skip becomes one.
    if (!missing.isEmpty() && servicesRequired())
        ADD_FAILURE() << "missing or broken: " << missing.toStdString() << " (a failure under ZELVAN_REQUIRE_SERVICES)";
    // The name is returned in both cases, so the caller's skip still runs after the failure is
    // recorded.
    return missing;
}

// ------------------------------------------------------------------------------------ Road

Road::Road(const ExamServerFixture& server, const QStringList& args,
           const std::function<void(const QString& home)>& prepareHome, const QString& camera,
           const DesktopEnvironment& desktop) {
    ::chmod(QFile::encodeName(runtime_.path()).constData(), 0700);
    // Runs before the environment is built, so anything it writes is already in place when the
    // program starts.
    if (prepareHome) prepareHome(home_.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Every per-user folder points into this run's temporary folders, so two runs never share
    // settings, state or logs.
    env.insert("HOME", home_.path());
    env.insert("XDG_CONFIG_HOME", home_.path() + "/.config");
    env.insert("XDG_DATA_HOME", home_.path() + "/.local/share");
    env.insert("XDG_STATE_HOME", home_.path() + "/.local/state");
    env.insert("TMPDIR", tmp_.path());
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    // The driver and the program are placed on the test display, and the platform variable is
    // dropped so Qt picks its own platform there.
    env.insert("DISPLAY", qEnvironmentVariable("ZELVAN_TEST_DISPLAY"));
    env.remove("QT_QPA_PLATFORM");
    env.insert("ZELVAN_SERVICE_URL", server.baseURL());
    // The driver sends the program's output to these files: programOutput and the error dump in
    // wait read them back.
    env.insert("ATSPI_DRIVER_STDOUT", stdoutPath());
    env.insert("ATSPI_DRIVER_STDERR", home_.path() + "/stderr.txt");
    // The shared test media stand in for the camera and the microphone the machine lacks.
    env.insert("ZELVAN_CAMERA", camera.isEmpty() ? testMedia("camera/student.mp4") : camera);
    env.insert("ZELVAN_MICROPHONE", testMedia("audio/room-then-speech.wav"));
    // The exam browser's engine does not start as root with its sandbox on.
    // (A test process of the web engine has it from its own environment: not passed on otherwise.)
    if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    else env.remove("QTWEBENGINE_DISABLE_SANDBOX");
    // Web pages are read through the accessibility bus too (the engine keeps them off it by default).
    env.insert("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
    // The test display has no GPU.
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    // Qt Quick is set to draw in software, matching the disabled GPU of the web engine above.
    env.insert("QT_QUICK_BACKEND", "software");
    // A desktop whose own services the program talks to (gnome-shell's, KWin's) names its session
    // bus: the program then runs on that bus in place of a new one. A desktop may also bring
    // service files for the program's new bus (its portals).
    bool desktopBus = false;
    QString busServices;
    // Any inherited bus address is removed before the desktop callback runs, so desktopBus is true
    // only when the callback itself names a bus.
    if (desktop) {
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env = desktop(env);
        desktopBus = env.contains("DBUS_SESSION_BUS_ADDRESS");
        // This variable is only a message from the callback to privateBusConfig, and it is removed
        // so the program never sees it.
        busServices = env.value("ZELVAN_TEST_BUS_SERVICES");
        env.remove("ZELVAN_TEST_BUS_SERVICES");
    }
    // The stored copy is the environment after the desktop changes, so a second copy started from
    // environment() joins this same session.
    env_ = env;
    driver_.setProcessEnvironment(env);
    driver_.setProcessChannelMode(QProcess::SeparateChannels);
    // The driver's session bus can start nothing of the machine's (its portals, its sound servers):
    // the driver starts the accessibility bus itself.
    const QStringList driver = QStringList{"/usr/bin/python3", sourceDir() + "/tests/app/atspi_driver.py",
                                           buildDir() + "/bin/zelvan"} + args;
    // On a desktop's bus the driver starts directly; otherwise dbus-run-session gives it a new
    // bus, built from the runtime folder's config, that lasts as long as the driver.
    if (desktopBus)
        driver_.start(driver.first(), driver.mid(1));
    else
        driver_.start("dbus-run-session",
                      QStringList{"--config-file=" + privateBusConfig(runtime_.path(), busServices), "--"} + driver);
    // The clock starts right after the start call, so elapsed time includes the program's own
    // start-up.
    clock.start();
    // Ready means the process started within 10 s and its first JSON answer, within 60 s, carried
    // "ready": true. A timeout or an early exit gives {"ok": false}, which counts as not ready.
    ready_ = driver_.waitForStarted(10000) && read(60000).value("ready", false);
}

// The driver is asked to quit first so that it can end the program. It gets 15 s, and after that
// it is killed, with 5 s more to reap it.
Road::~Road() {
    if (driver_.state() == QProcess::Running) {
        driver_.write("{\"cmd\": \"quit\"}\n");
        if (!driver_.waitForFinished(15000)) driver_.kill();
        driver_.waitForFinished(5000);
    }
}

// The reply may wait 30 s longer than the command's own timeout, so the driver's timeout answer
// gets back first. For example, "timeout": 20 waits up to 50000 ms, and a command with no timeout
// waits 60000 ms.
json Road::send(json command) {
    const int seconds = command.value("timeout", 30);
    driver_.write(QByteArray::fromStdString(command.dump()) + "\n");
    return read((seconds + 30) * 1000);
}

// On failure, the last 2000 characters of the program's stderr are printed next to the driver's
// reply, because a missing element usually follows an error in the program.
bool Road::wait(const QString& name, int seconds, const QString& role) {
    json command{{"cmd", "wait"}, {"name", name.toStdString()}, {"timeout", seconds}};
    if (!role.isEmpty()) command["role"] = role.toStdString();
    const json reply = send(command);
    if (!reply.value("ok", false))
        std::cerr << "driver: " << reply.dump() << "\nprogram's errors:\n"
                  << readFile(home_.path() + "/stderr.txt").right(2000).toStdString() << std::endl;
    return reply.value("ok", false);
}

bool Road::focus(const QString& name, const QString& role) {
    json command{{"cmd", "focus"}, {"name", name.toStdString()}};
    if (!role.isEmpty()) command["role"] = role.toStdString();
    return send(command).value("ok", false);
}

bool Road::press(const QString& name, const QString& role) {
    json command{{"cmd", "press"}, {"name", name.toStdString()}};
    if (!role.isEmpty()) command["role"] = role.toStdString();
    const json reply = send(command);
    if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
    return reply.value("ok", false);
}

bool Road::click(const QString& name, const QString& role) {
    // The role is always sent here, even when it is empty.
    const json reply = send({{"cmd", "click"}, {"name", name.toStdString()}, {"role", role.toStdString()}});
    if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
    return reply.value("ok", false);
}

// The press is repeated until it succeeds or the time runs out, since the driver refuses to press
// a button that is still disabled. The role is fixed to push button.
bool Road::pressWhenEnabled(const QString& name, int seconds) {
    return waitFor(
        [&] {
            return send({{"cmd", "press"}, {"name", name.toStdString()}, {"role", "push button"}})
                .value("ok", false);
        },
        seconds * 1000);
}

// Each entry is an array whose second element is the name, and names that repeat collapse into
// one.
std::set<QString> Road::names() {
    std::set<QString> found;
    for (const json& pair : send({{"cmd", "names"}}).value("names", json::array()))
        found.insert(QString::fromStdString(pair[1].get<std::string>()));
    return found;
}

bool Road::type(const QString& name, const QString& text, const QString& role) {
    json command{{"cmd", "type"}, {"name", name.toStdString()}, {"text", text.toStdString()}};
    if (!role.isEmpty()) command["role"] = role.toStdString();
    const json reply = send(command);
    if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
    return reply.value("ok", false);
}

QString Road::text(const QString& name) {
    return QString::fromStdString(send({{"cmd", "text"}, {"name", name.toStdString()}}).value("text", ""));
}

QString Road::description(const QString& name) {
    return QString::fromStdString(
        send({{"cmd", "description"}, {"name", name.toStdString()}}).value("description", ""));
}

// Returns 0 when the driver gives no pid.
qint64 Road::programPid() { return send({{"cmd", "pid"}}).value("pid", 0); }

bool Road::waitForExit(int seconds) {
    const json reply = send({{"cmd", "exit"}, {"timeout", seconds}});
    if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
    return reply.value("ok", false);
}

// A process counts as this run's only when its executable resolves to the built service and its
// environment holds this run's HOME. The canonical path is used so it can match the fully resolved
// /proc exe link. Processes whose environment cannot be read are skipped.
std::vector<qint64> Road::watchServices() const {
    std::vector<qint64> found;
    const QString service =
        QFileInfo(buildDir() + "/libexec/zelvan/Zelvan-Dadozivi-Service").canonicalFilePath();
    const QByteArray home = "HOME=" + QFile::encodeName(home_.path());
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || QFileInfo("/proc/" + entry + "/exe").symLinkTarget() != service) continue;
        QFile environ("/proc/" + entry + "/environ");
        if (!environ.open(QIODevice::ReadOnly)) continue;
        // An exact match on the whole entry is needed, so a home whose path only begins the same
        // way does not match.
        if (environ.readAll().split('\0').contains(home)) found.push_back(pid);
    }
    return found;
}

// The file is named after today's date, so a run that crosses midnight reads the new day's file.
QString Road::log() const {
    return readFile(home_.path() + "/Documents/Zelvan-Logs/" + QDate::currentDate().toString("dd-MM-yyyy") +
                    ".txt");
}

bool Road::waitForLog(const QString& line, int ms) const {
    return waitFor([&] { return log().contains(line); }, ms);
}

QString Road::programOutput() const { return readFile(stdoutPath()); }

QString Road::stdoutPath() const { return home_.path() + "/stdout.txt"; }

// The driver's next answer (lines that are no JSON object are shown and skipped).
json Road::read(int ms) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        while (!driver_.canReadLine()) {
            if (t.elapsed() > ms || driver_.state() != QProcess::Running) return json{{"ok", false}};
            driver_.waitForReadyRead(200);
        }
        const QByteArray line = driver_.readLine();
        // Parsing with exceptions off turns text that is not JSON into a discarded value, which
        // fails is_object and is printed below.
        json answer = json::parse(line.toStdString(), nullptr, false);
        if (answer.is_object()) return answer;
        std::cerr << "driver said: " << line.toStdString();
    }
}

// ------------------------------------------------------------------------------- the road

QString lmsLink(const ExamServerFixture& server, const QString& eventId, int startsIn, int endsIn,
                const QString& encodedKey) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString format = "yyyy-MM-dd HH:mm";
    // The minute offsets are relative to now, so -60 and 60 give a window from an hour ago to an
    // hour from now, with times to the minute. encodedKey is appended exactly as given, so the
    // caller must percent-encode it.
    return "zelvan:Q@Q" + eventId + "-Q@Q42-Q@QAnn Lee-Q@Q" + now.addSecs(startsIn * 60).toString(format) +
           "-Q@Q" + now.addSecs(endsIn * 60).toString(format) + "-Q@Q90-Q@Q" + server.baseURL() +
           "lms/mod/quiz/view.php?id=7-Q@QQuiz one-Q@Qx-Q@Q" + server.baseURL() +
           "photos/none.jpg-Q@Qstartquiz=1?autokey=" + encodedKey;
}

bool takeFaceAndIdPictures(Road& road) {
    if (!road.wait("Take Face Picture") || !road.press("Take Face Picture")) return false;
    // A picture taken before the camera's first frame fails; the student cancels and takes it again.
    bool taken = false;
    // Up to five tries are made. A try whose Ok button does not show within 15 s is cancelled and
    // repeated.
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
        if (!road.wait("Scan image")) return false;
        // The camera's first frame is showing.
        if (!waitFor([&] { return road.description("Camera picture") == "Live picture"; }, 60000)) return false;
        if (!road.press("Scan image")) return false;
        taken = road.wait("Ok", 15, "push button");
        if (!taken && !road.press("Cancel", "push button")) return false;
    }
    if (!taken || !road.press("Ok", "push button")) return false;
    if (!road.wait("Select ID Card") || !road.press("Select ID Card")) return false;
    // The file chooser's text field takes the path of the ID picture and is confirmed with Open.
    if (!road.wait("Select ID card", 30, "text")) return false;
    if (!road.type("Select ID card", testMedia("faces/astronaut.png"), "text")) return false;
    if (!road.press("Open", "push button")) return false;
    // Continue is enabled only once both pictures are in place, so it is pressed only when it
    // becomes enabled.
    return road.pressWhenEnabled("Continue");
}

bool passChecks(Road& road, const ExamServerFixture& server) {
    QElapsedTimer t;
    t.start();
    // Each pass of up to two minutes checks for End, presses any pending step, and approves any
    // admission not yet decided, then sleeps for half a second.
    while (t.elapsed() < 120000) {
        const std::set<QString> shown = road.names();
        if (shown.count("End")) return true;
        for (const QString& step : {QString("Start Test"), QString("Send Request")}) {
            if (shown.count(step) && road.press(step))
                road.send({{"cmd", "gone"}, {"name", step.toStdString()}, {"timeout", 20}});
        }
        for (const json& a : server.admin("admissions").value("admissions", json::array()))
            if (a["allowed"].is_null()) server.admin("decision", {{"id", a["id"]}, {"allowed", true}});
        QThread::msleep(500);
    }
    // The names last shown and the end of the log are printed to show where the checks stopped.
    std::cerr << "checks not passed; showing:";
    for (const QString& n : road.names()) std::cerr << " [" << n.toStdString() << "]";
    std::cerr << "\n" << road.log().right(3000).toStdString() << std::endl;
    return false;
}

// Each step returns early with a sentence naming what failed, so the caller's assertion message
// points at that step.
std::string enterTrialExam(Road& road, const ExamServerFixture& server) {
    if (!road.wait("Login")) return "the login screen did not show";
    if (!road.type("Enter your Event Code", kTrialEventCode) || !road.type("Enter your Email, ID or Name", "Ann Lee") ||
        !road.press("Login"))
        return "the trial code and name could not be typed and sent";
    if (!takeFaceAndIdPictures(road)) return "the face and ID pictures were not taken";
    if (!passChecks(road, server)) return "the checks did not lead into the exam";
    // The machine description reaching the server is the sign that monitoring has started.
    if (!waitFor([&] { return uploadedFiles(server).count("system_info.txt") > 0; }, 60000))
        return "monitoring did not start (no system_info.txt at the server)";
    return {};
}

// (The session-close screen's button reads "Close Browser" until everything went out; the
// browsers are closed before it shows.)
bool waitForSessionClosed(Road& road) {
    if (!road.wait("Session end", 60)) return false;
    // shown is kept outside the lambda so that a timeout can print the last names it saw.
    std::set<QString> shown;
    const bool closed = waitFor(
        [&] {
            shown = road.names();
            // Close must show without Close Browser, because the button reads Close Browser until
            // all uploads are done.
            return shown.count("Session end") && shown.count("Close") && !shown.count("Close Browser");
        },
        60000);
    if (!closed) {
        std::cerr << "showing:";
        for (const QString& n : shown) std::cerr << " [" << n.toStdString() << "]";
        std::cerr << std::endl;
    }
    return closed;
}

bool endAndClose(Road& road) {
    if (!road.press("End") || !road.wait("Do you want to end your exam?", 30)) return false;
    return road.press("Ok", "push button") && waitForSessionClosed(road);
}

double loudestSoundPiece(const test::ExamServerFixture& server, const std::string& prefix) {
    // The result stays -1 when no file has the prefix. Files that cannot be opened, are not RIFF,
    // or have no data chunk are skipped.
    double loudest = -1;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array())) {
            if (f.value("file_name", "").rfind(prefix, 0) != 0) continue;
            QFile file(server.dataFolder() + "/data/" + QString::fromStdString(f.value("stored", "")));
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray wav = file.readAll();
            const int data = wav.indexOf("data");
            if (!wav.startsWith("RIFF") || data < 0) continue;
            // Samples start 8 bytes after the "data" id, past the id and its 4-byte size, and are
            // read as 16-bit integers in host order.
            const auto* samples = reinterpret_cast<const std::int16_t*>(wav.constData() + data + 8);
            const qsizetype count = (wav.size() - data - 8) / 2;
            double sum = 0;
            for (qsizetype i = 0; i < count; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
            // The value is the RMS in full scale 1. For example, samples 16384 and -16384 are each
            // 0.5, so the mean square is 0.25 and the RMS is 0.5. A data chunk with no samples
            // gives 0.
            loudest = std::max(loudest, count > 0 ? std::sqrt(sum / double(count)) : 0.0);
        }
    return loudest;
}

std::set<std::string> uploadedFiles(const ExamServerFixture& server) {
    std::set<std::string> files;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array())) files.insert(f.value("file_name", ""));
    return files;
}

// Every match overwrites bytes, so the last readable upload of that name wins. The result is empty
// when none of them can be read.
QByteArray uploaded(const ExamServerFixture& server, const std::string& name) {
    QByteArray bytes;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array()))
            if (f.value("file_name", "") == name) {
                QFile file(server.dataFolder() + "/data/" + QString::fromStdString(f.value("stored", "")));
                if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
            }
    return bytes;
}

}  // namespace zelvan::test
