// The real program on the road into an exam, driven from outside through the accessibility bus
// (atspi_driver.py) under the test display, against the local exam server and a real broker: a
// typed trial code and an LMS exam link each through the checks and the exam to the session-close
// screen, invitation links, the version rule and the exam window.
#include "messaging/BrokerFixture.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvan;
using nlohmann::json;
using test::waitFor;

namespace {

// What the road needs on this machine; empty when everything is there.
QString missingTools() {
    if (qEnvironmentVariableIsEmpty("ZELVAN_TEST_DISPLAY")) return "the X display of ZELVAN_TEST_DISPLAY";
    if (QStandardPaths::findExecutable("dbus-run-session").isEmpty()) return "dbus-run-session";
    if (!QFile::exists("/usr/libexec/at-spi-bus-launcher")) return "at-spi2-core";
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import pyatspi"});
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) return "python3-pyatspi";
    return {};
}

// One run of the real program under the accessibility driver, with its own home, temporary
// and runtime folders.
class Road {
public:
    Road(const test::ExamServerFixture& server, const QStringList& args) {
        ::chmod(QFile::encodeName(runtime_.path()).constData(), 0700);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("XDG_CONFIG_HOME", home_.path() + "/.config");
        env.insert("XDG_DATA_HOME", home_.path() + "/.local/share");
        env.insert("TMPDIR", tmp_.path());
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("DISPLAY", qEnvironmentVariable("ZELVAN_TEST_DISPLAY"));
        env.remove("QT_QPA_PLATFORM");
        env.insert("ZELVAN_SERVICE_URL", server.baseURL());
        env.insert("ATSPI_DRIVER_STDOUT", stdoutPath());
        env.insert("ATSPI_DRIVER_STDERR", home_.path() + "/stderr.txt");
        // The shared test media stand in for the camera and the microphone the machine lacks.
        env.insert("ZELVAN_CAMERA", test::testMedia("camera/student.mp4"));
        env.insert("ZELVAN_MICROPHONE", test::testMedia("audio/room-then-speech.wav"));
        // The exam browser's engine does not start as root with its sandbox on.
        if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // Web pages are read through the accessibility bus too (the engine keeps them off it by default).
        env.insert("QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY", "1");
        // The test display has no GPU.
        env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        env.insert("QT_QUICK_BACKEND", "software");
        env_ = env;
        driver_.setProcessEnvironment(env);
        driver_.setProcessChannelMode(QProcess::SeparateChannels);
        driver_.start("dbus-run-session",
                      QStringList{"--", "/usr/bin/python3", test::sourceDir() + "/tests/app/atspi_driver.py",
                                  test::buildDir() + "/bin/zelvan"} +
                          args);
        clock.start();
        ready_ = driver_.waitForStarted(10000) && read(60000).value("ready", false);
    }
    ~Road() {
        if (driver_.state() == QProcess::Running) {
            driver_.write("{\"cmd\": \"quit\"}\n");
            if (!driver_.waitForFinished(15000)) driver_.kill();
            driver_.waitForFinished(5000);
        }
    }
    bool ready() const { return ready_; }
    // The program's environment (a second copy started with it finds the first).
    QProcessEnvironment environment() const { return env_; }

    json send(json command) {
        const int seconds = command.value("timeout", 30);
        driver_.write(QByteArray::fromStdString(command.dump()) + "\n");
        return read((seconds + 30) * 1000);
    }
    bool wait(const QString& name, int seconds = 40, const QString& role = {}) {
        json command{{"cmd", "wait"}, {"name", name.toStdString()}, {"timeout", seconds}};
        if (!role.isEmpty()) command["role"] = role.toStdString();
        const json reply = send(command);
        if (!reply.value("ok", false))
            std::cerr << "driver: " << reply.dump() << "\nprogram's errors:\n"
                      << test::readFile(home_.path() + "/stderr.txt").right(2000).toStdString() << std::endl;
        return reply.value("ok", false);
    }
    bool press(const QString& name, const QString& role = {}) {
        json command{{"cmd", "press"}, {"name", name.toStdString()}};
        if (!role.isEmpty()) command["role"] = role.toStdString();
        const json reply = send(command);
        if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
        return reply.value("ok", false);
    }
    // Clicks the element with the pointer (web pages answer clicks, not the accessible action).
    bool click(const QString& name, const QString& role) {
        const json reply =
            send({{"cmd", "click"}, {"name", name.toStdString()}, {"role", role.toStdString()}});
        if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
        return reply.value("ok", false);
    }
    // Presses a button once it is enabled (a disabled button offers no action).
    bool pressWhenEnabled(const QString& name, int seconds = 30) {
        return waitFor(
            [&] {
                return send({{"cmd", "press"}, {"name", name.toStdString()}, {"role", "push button"}})
                    .value("ok", false);
            },
            seconds * 1000);
    }
    // The names of every showing element.
    std::set<QString> names() {
        std::set<QString> found;
        for (const json& pair : send({{"cmd", "names"}}).value("names", json::array()))
            found.insert(QString::fromStdString(pair[1].get<std::string>()));
        return found;
    }
    bool type(const QString& name, const QString& text, const QString& role = {}) {
        json command{{"cmd", "type"}, {"name", name.toStdString()}, {"text", text.toStdString()}};
        if (!role.isEmpty()) command["role"] = role.toStdString();
        const json reply = send(command);
        if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
        return reply.value("ok", false);
    }
    QString text(const QString& name) {
        return QString::fromStdString(
            send({{"cmd", "text"}, {"name", name.toStdString()}}).value("text", ""));
    }
    qint64 programPid() { return send({{"cmd", "pid"}}).value("pid", 0); }
    // Waits until the program has ended; false while it still runs after the given seconds.
    bool waitForExit(int seconds) {
        const json reply = send({{"cmd", "exit"}, {"timeout", seconds}});
        if (!reply.value("ok", false)) std::cerr << "driver: " << reply.dump() << std::endl;
        return reply.value("ok", false);
    }
    // The watch-service processes started by this run (the service's executable, this run's home).
    std::vector<qint64> watchServices() const {
        std::vector<qint64> found;
        const QString service = QFileInfo(test::buildDir() + "/libexec/zelvan/Zelvan-Dadozivi-Service")
                                    .canonicalFilePath();
        const QByteArray home = "HOME=" + QFile::encodeName(home_.path());
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number || QFileInfo("/proc/" + entry + "/exe").symLinkTarget() != service) continue;
            QFile environ("/proc/" + entry + "/environ");
            if (!environ.open(QIODevice::ReadOnly)) continue;
            if (environ.readAll().split('\0').contains(home)) found.push_back(pid);
        }
        return found;
    }

    QString log() const {
        return test::readFile(home_.path() + "/Documents/Zelvan-Logs/" +
                              QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    }
    bool waitForLog(const QString& line, int ms = 30000) const {
        return waitFor([&] { return log().contains(line); }, ms);
    }
    QString programOutput() const { return test::readFile(stdoutPath()); }

    QElapsedTimer clock;  // since the program was started

private:
    QString stdoutPath() const { return home_.path() + "/stdout.txt"; }
    // The driver's next answer (lines that are no JSON object are shown and skipped).
    json read(int ms) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (!driver_.canReadLine()) {
                if (t.elapsed() > ms || driver_.state() != QProcess::Running) return json{{"ok", false}};
                driver_.waitForReadyRead(200);
            }
            const QByteArray line = driver_.readLine();
            json answer = json::parse(line.toStdString(), nullptr, false);
            if (answer.is_object()) return answer;
            std::cerr << "driver said: " << line.toStdString();
        }
    }

    QTemporaryDir home_, tmp_, runtime_;
    QProcess driver_;
    QProcessEnvironment env_;
    bool ready_ = false;
};

// An LMS exam link of the local exam server's stand-in LMS, its window around now (minutes).
QString lmsLink(const test::ExamServerFixture& server, const QString& eventId, int startsIn, int endsIn,
                const QString& encodedKey) {
    const QDateTime now = QDateTime::currentDateTime();
    const QString format = "yyyy-MM-dd HH:mm";
    return "zelvan:Q@Q" + eventId + "-Q@Q42-Q@QAnn Lee-Q@Q" + now.addSecs(startsIn * 60).toString(format) +
           "-Q@Q" + now.addSecs(endsIn * 60).toString(format) + "-Q@Q90-Q@Q" + server.baseURL() +
           "lms/mod/quiz/view.php?id=7-Q@QQuiz one-Q@Qx-Q@Q" + server.baseURL() +
           "photos/none.jpg-Q@Qstartquiz=1?autokey=" + encodedKey;
}

// Takes the face picture from the camera and picks the ID card picture, as the student does.
bool takeFaceAndIdPictures(Road& road) {
    if (!road.wait("Take Face Picture") || !road.press("Take Face Picture")) return false;
    // A picture taken before the camera's first frame fails; the student cancels and takes it again.
    bool taken = false;
    for (int attempt = 0; attempt < 5 && !taken; ++attempt) {
        if (!road.wait("Scan image")) return false;
        QThread::msleep(3000);  // the camera's first frames
        if (!road.press("Scan image")) return false;
        taken = road.wait("Ok", 15, "push button");
        if (!taken && !road.press("Cancel", "push button")) return false;
        if (!taken) QThread::msleep(1000);
    }
    if (!taken || !road.press("Ok", "push button")) return false;
    if (!road.wait("Select ID Card") || !road.press("Select ID Card")) return false;
    if (!road.wait("Select ID card", 30, "text")) return false;
    if (!road.type("Select ID card", test::testMedia("faces/astronaut.png"), "text")) return false;
    if (!road.press("Open", "push button")) return false;
    return road.pressWhenEnabled("Continue");
}

// Goes through the remaining checks to the exam: starts the microphone test when asked and sends
// (and, as the instructor, approves) what the checks send for a decision. True once the exam's End
// button shows.
bool passChecks(Road& road, const test::ExamServerFixture& server) {
    QElapsedTimer t;
    t.start();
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
    std::cerr << "checks not passed; showing:";
    for (const QString& n : road.names()) std::cerr << " [" << n.toStdString() << "]";
    std::cerr << "\n" << road.log().right(3000).toStdString() << std::endl;
    return false;
}

// Waits until the session-close screen says everything reached the server and offers "Close".
// (Its button reads "Close Browser" until then; the browsers are closed before it shows.)
bool waitForSessionClosed(Road& road) {
    if (!road.wait("Session end", 60)) return false;
    std::set<QString> shown;
    const bool closed = waitFor(
        [&] {
            shown = road.names();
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

// Ends the exam with the End button and its confirmation, then waits for the session-close screen.
bool endAndClose(Road& road) {
    if (!road.press("End") || !road.wait("Do you want to end your exam?", 30)) return false;
    return road.press("Ok", "push button") && waitForSessionClosed(road);
}

// The names of the files that reached the server.
std::set<std::string> uploadedFiles(const test::ExamServerFixture& server) {
    std::set<std::string> files;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array())) files.insert(f.value("file_name", ""));
    return files;
}

// The stored bytes of the last upload of that name.
QByteArray uploaded(const test::ExamServerFixture& server, const std::string& name) {
    QByteArray bytes;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array()))
            if (f.value("file_name", "") == name) {
                QFile file(server.dataFolder() + "/data/" + QString::fromStdString(f.value("stored", "")));
                if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
            }
    return bytes;
}

// The loudest of the sound pieces that reached the server under names starting with prefix, as
// the RMS amplitude (full scale 1) of its samples: the microphone's pieces arrive as 16-bit PCM WAV.
// -1 when none arrived.
double loudestPiece(const test::ExamServerFixture& server, const std::string& prefix) {
    double loudest = -1;
    for (const json& entry : server.admin("uploads").value("uploads", json::array()))
        for (const json& f : entry.value("files", json::array())) {
            if (f.value("file_name", "").rfind(prefix, 0) != 0) continue;
            QFile file(server.dataFolder() + "/data/" + QString::fromStdString(f.value("stored", "")));
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray wav = file.readAll();
            const int data = wav.indexOf("data");
            if (!wav.startsWith("RIFF") || data < 0) continue;
            const auto* samples = reinterpret_cast<const std::int16_t*>(wav.constData() + data + 8);
            const qsizetype count = (wav.size() - data - 8) / 2;
            double sum = 0;
            for (qsizetype i = 0; i < count; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
            loudest = std::max(loudest, count > 0 ? std::sqrt(sum / double(count)) : 0.0);
        }
    return loudest;
}

// The sample microphone (room-then-speech.wav) plays room noise with an RMS amplitude of about 0.004,
// then from 20 s about 8 s of a voice that lifts the whole file to 0.031. A piece that holds the voice
// is far above the room; one of the room alone is not.
constexpr double kVoiceLevel = 0.015;

// The microphone's rules on that sample: the monitor learns the room from the first 30 blocks
// (about 4 s); the room's own recent level then reaches the learned one within a second, so the
// attempt opens on the room, before the voice, and stays open through the voice (the room never
// stays below its level for the 5 quiet seconds that end an attempt). Its first piece, holding
// the voice, goes after a minute of the attempt: about 65 s after monitoring started.
void expectVoiceEvidence(Road& road, const test::ExamServerFixture& server, const std::string& prefix) {
    QElapsedTimer listening;
    listening.start();
    EXPECT_TRUE(waitFor([&] { return loudestPiece(server, prefix) > kVoiceLevel; }, 150000))
        << "loudest piece RMS " << loudestPiece(server, prefix) << "\n"
        << road.log().right(3000).toStdString();
    std::cout << "[figures] monitoring started -> audio evidence with the voice at the server: "
              << listening.elapsed() << " ms" << std::endl;
}

}  // namespace

TEST(Road, ATypedTrialCodeReachesTheCheckWindow) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    EXPECT_TRUE(road.wait("Use this event code for trial exam: 5D2E7B0C41F3A98E6C07B2D", 5));
    ASSERT_TRUE(road.type("Enter your Event Code", " 5D2E7B0C41F3A98E6C07B2D  "));
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "  Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    const json sent = server.requests("mod_api/add_not_reg_student_new/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fields"]["e_code"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(sent[0]["fields"]["s_name"], "Ann Lee");

    // The login started the watch service; the desktop ending the program (SIGTERM, as at
    // logout) ends the service too.
    ASSERT_EQ(road.watchServices().size(), 1u);
    ASSERT_EQ(::kill(pid_t(road.programPid()), SIGTERM), 0);
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
    EXPECT_TRUE(road.log().contains("Signal 15 received: the program ends"));
}

TEST(Road, AnLmsLinkLeadsToTheExamStartAndOnToTheChecksWithoutShowingItsKey) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // A recorder list that no process of a test beside this one matches.
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    // The key holds characters that mean something in a query: "+", "&" and "#".
    const QString key = "K+&#ey-S3cr";
    const QString link = lmsLink(server, "LMS-QUIZ-0001", -60, 60, "K%2B%26%23ey-S3cr");
    Road road(server, {link});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Good Luck in your Exam!")) << road.log().toStdString();
    const qint64 toExamStart = road.clock.elapsed();
    EXPECT_TRUE(road.wait("Please close all running programs except Zelvan"));
    QElapsedTimer fromContinue;
    fromContinue.start();
    ASSERT_TRUE(road.press("Continue"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    std::cout << "[figures] program start with an LMS link -> exam start screen: " << toExamStart
              << " ms; Continue -> check window: " << fromContinue.elapsed() << " ms" << std::endl;
    EXPECT_EQ(server.requests("mod_api/get_team_url_new/").size(), 1u);
    EXPECT_TRUE(waitFor([&] { return server.requests("mod_api/received_exam_start/").size() == 1; }, 10000));
    EXPECT_TRUE(server.requests("notification/mac_version/").empty());
    // The link asks the newer route (the splash too, when it appeared before the link replaced it).
    EXPECT_GE(server.requests("notification/mac_version2/").size(), 1u);

    const QString out = road.programOutput();
    EXPECT_TRUE(
        out.contains("[Moodle] Parsed — eventId=LMS-QUIZ-0001 studentId=42 studentName=Ann Lee limit=90"))
        << out.toStdString();
    EXPECT_TRUE(out.contains(
        "[Moodle] built examURL=" + server.baseURL() +
        "lms/availability/condition/zelvan/autologin.php?key=***&cmid=7&startquiz=startquiz%3D1"))
        << out.toStdString();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(road.programPid()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray args = cmdline.readAll();
    EXPECT_TRUE(args.contains("bin/zelvan"));
    for (const QString& secret : {key, QString("K%2B%26%23ey"), QString("S3cr")}) {
        EXPECT_FALSE(road.log().contains(secret)) << secret.toStdString();
        EXPECT_FALSE(out.contains(secret)) << secret.toStdString();
        EXPECT_FALSE(args.contains(secret.toUtf8())) << secret.toStdString();
    }
}

TEST(Road, InvitationsVersionsAndTheExamWindowPickTheScreen) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    struct Case {
        const char* what;
        QString link;
        int version;
        QString screen;                                    // an element of the screen reached
        std::string route = "notification/mac_version2/";  // the version route the link asks
    };
    const Case cases[] = {
        {"not started yet", lmsLink(server, "LMS-QUIZ-0001", 60, 120, "K"), 2,
         "This exam session has not started yet."},
        {"expired", lmsLink(server, "LMS-QUIZ-0001", -120, -60, "K"), 2, "This exam session has expired."},
        {"a newer version", "zelvan://!sprnt!-Q@QNOREC-0002/Di%20Ro", 3, "Download"},
        {"field 1 equal to 3 asks the older route", lmsLink(server, "3", -60, 60, "K"), 3, "Download",
         "notification/mac_version/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.admin("version", {{"version", c.version}, {"link", "https://zelvan.example/download"}});
        // The link asks its route (the splash asks the newer one too, when it appears before the
        // link's screen takes its place).
        const std::size_t before = server.requests(c.route).size();
        Road road(server, {c.link});
        ASSERT_TRUE(road.ready());
        EXPECT_TRUE(road.wait(c.screen)) << road.log().toStdString();
        EXPECT_TRUE(waitFor([&] { return server.requests(c.route).size() > before; }, 10000));
    }
    EXPECT_EQ(server.requests("notification/mac_version/").size(), 1u);
    server.admin("version", {{"version", 2}, {"link", "https://zelvan.example/download"}});

    // An invitation fills the login screen; Login sends what it was given.
    Road road(server, {"zelvan://!sprnt!-Q@QNOREC-0002/Di%20Ro"});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    EXPECT_EQ(road.text("Enter your Event Code"), "NOREC-0002");
    EXPECT_EQ(road.text("Enter your Email, ID or Name"), "Di Ro");
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(road.waitForLog("Check window shown")) << road.log().toStdString();
    const json sent = server.requests("mod_api/add_not_reg_student_new/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fields"]["e_code"], "NOREC-0002");
    EXPECT_EQ(sent[0]["fields"]["s_name"], "Di Ro");
}

TEST(Road, ATypedTrialCodeGoesThroughTheChecksAndTheExamToTheSessionClose) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    ASSERT_TRUE(road.type("Enter your Event Code", "5D2E7B0C41F3A98E6C07B2D"));
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(takeFaceAndIdPictures(road)) << road.log().right(3000).toStdString();
    ASSERT_TRUE(passChecks(road, server));
    // Monitoring started: the machine description arrives.
    ASSERT_TRUE(waitFor([&] { return uploadedFiles(server).count("system_info.txt") > 0; }, 60000))
        << road.log().right(3000).toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);
    // The microphone's evidence reaches the server while the exam runs, with the sample's voice in it.
    expectVoiceEvidence(road, server, "Audio_cheat_5D2E7B0C41F3A98E6C07B2D_");
    ASSERT_TRUE(endAndClose(road)) << road.log().right(3000).toStdString();

    const std::set<std::string> files = uploadedFiles(server);
    std::string all;
    for (const std::string& f : files) all += f + " ";
    EXPECT_TRUE(uploaded(server, "report.csv").startsWith("Cheating type,Cheating attempt,")) << all;
    EXPECT_FALSE(uploaded(server, "system_info.txt").isEmpty()) << all;
    // The face and ID picture of the checks, and the same picture as the exam's identity report.
    EXPECT_GT(uploaded(server, "faceidcard.jpg").size(), 1000) << all;  // scrambled on the way
    EXPECT_EQ(server.requests("external_notifications/student_identification/").size(), 1u);
    EXPECT_FALSE(QImage::fromData(uploaded(server, "image.jpg")).isNull()) << all;
    // Close ends the program, and with it the watch service it started.
    ASSERT_TRUE(road.press("Close", "push button"));
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
}

TEST(Road, AnLmsLinkGoesThroughTheQuizToTheSessionCloseAndALaterLinkOnlyWarns) {
    if (const QString missing = missingTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // An LMS quiz with the microphone watched and no face check, so that the checks need no pictures.
    server.admin("events", {{"code", "LMS-SHORT-0006"},
                            {"eve_name", "Chemistry: Short quiz"},
                            {"duration", 45},
                            {"with_url", true},
                            {"url", server.baseURL().toStdString() + "lms/mod/quiz/view.php?id=7"},
                            {"access_type", "2"},
                            {"exam", true},
                            {"face_rec", false},
                            {"microphone", true},
                            {"is_monitor", true},
                            {"recording_type", "0"},
                            {"recording_programs", false},
                            {"proctor_method_int", 1}});
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    const QString link = lmsLink(server, "LMS-SHORT-0006", -60, 60, "K3y");
    Road road(server, {link});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Good Luck in your Exam!")) << road.log().toStdString();
    ASSERT_TRUE(road.press("Continue"));
    ASSERT_TRUE(passChecks(road, server));
    // The quiz page of the stand-in LMS, reached through its auto-login page; its link opens the attempt.
    ASSERT_TRUE(road.wait("Attempt quiz now", 60, "link")) << road.log().right(3000).toStdString();
    EXPECT_EQ(server.requests("lms/availability/condition/zelvan/autologin.php").size(), 1u);
    // A click can land while the full-screen browser is still settling its place on a loaded
    // machine; the link is clicked again while the attempt page has not been asked for.
    bool attempted = false;
    for (int attempt = 0; attempt < 4 && !attempted; ++attempt) {
        if (!road.click("Attempt quiz now", "link") && attempt > 0) break;  // the page moved on
        attempted =
            waitFor([&] { return !server.requests("lms/mod/quiz/attempt.php").empty(); }, 10000);
    }
    ASSERT_TRUE(attempted || waitFor([&] { return !server.requests("lms/mod/quiz/attempt.php").empty(); },
                                     20000))
        << road.log().right(3000).toStdString();
    // The attempt page starts monitoring.
    ASSERT_TRUE(waitFor([&] { return uploadedFiles(server).count("system_info.txt") > 0; }, 60000))
        << road.log().right(3000).toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);

    // A second link while the exam runs is refused with the alert; the exam goes on.
    {
        QProcess later;
        later.setProcessEnvironment(road.environment());
        later.start(test::buildDir() + "/bin/zelvan", {link});
        ASSERT_TRUE(later.waitForFinished(30000));
        EXPECT_EQ(later.exitCode(), 0);
    }
    const QString running =
        "The exam is already running. Please end the exam properly if you want to launch another session.";
    ASSERT_TRUE(road.wait(running, 30));
    ASSERT_TRUE(road.press("Ok", "push button"));
    EXPECT_TRUE(
        road.send({{"cmd", "gone"}, {"name", running.toStdString()}, {"timeout", 10}}).value("ok", false));
    EXPECT_TRUE(road.wait("Finish attempt", 10, "push button"));
    // The microphone's evidence reaches the server while the quiz runs, with the sample's voice in it.
    expectVoiceEvidence(road, server, "Audio_cheat_LMS-SHORT-0006_");

    // Finishing the attempt leads to the review page, which ends the exam.
    // (The exam ends as the browser turns to the review page. A click that only brings the window
    // back to the front after the alert is clicked again.)
    bool ended = false;
    for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
        if (!road.click("Finish attempt", "push button")) break;  // the page is gone already
        ended = road.wait("Session end", 10);
    }
    ASSERT_TRUE(ended || road.wait("Session end", 60)) << road.log().right(3000).toStdString();
    EXPECT_EQ(server.requests("lms/mod/quiz/processattempt.php").size(), 1u);
    ASSERT_TRUE(waitForSessionClosed(road)) << road.log().right(3000).toStdString();
    const std::set<std::string> files = uploadedFiles(server);
    std::string all;
    for (const std::string& f : files) all += f + " ";
    EXPECT_TRUE(uploaded(server, "report.csv").startsWith("Cheating type,Cheating attempt,")) << all;
    EXPECT_FALSE(uploaded(server, "system_info.txt").isEmpty()) << all;
    // Close ends the program, and with it the watch service it started.
    ASSERT_TRUE(road.press("Close", "push button"));
    EXPECT_TRUE(road.waitForExit(30));
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 10000));
}
