// Faults during a running exam, one table: the exam server stopped and started again, the broker
// restarted, the evidence disk full, the video tool missing or failing, a server that holds its
// answers. Each runs a login exam on the real exam screen (file-fed camera seeing an empty room,
// the screen recorded in full) against the local exam server and a real mosquitto broker over
// TLS, with real ffmpeg, in virtual time. The fault starts while evidence flows, lasts past the
// three-minute pieces, and the student ends the exam while it still lasts; the session-end screen
// must keep waiting (saying why, where the client knows), and after the fault is over every piece
// the exam produced and the report reach the server, nothing is left behind, and the log names
// the fault once, not once per tick. One fault is a proxy in front of the server that answers the
// evidence uploads with an HTML "413 Request Entity Too Large" page for a while: nothing refused
// may count as sent. Each case prints its figures (what was produced, what
// arrived, how long the recovery took) on a "FAULT FIGURES" line.
#include "ExamFixture.h"
#include "RefusingProxy.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/CloseBrowserVC.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "exam/ExamScreen.h"
#include "face/FaceModels.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/SystemMonitor.h"
#include "platform/Camera.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/statvfs.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

const std::string kSingle = "external_notifications/upload_single_cheat/";
const std::string kFaces = "external_notifications/faces/";
const QString kEventName = "Biology 101: Faults";

// What the server took: the file names of the single uploads and the number of face pictures.
struct Arrived {
    std::multiset<std::string> names;
    size_t faces = 0;
    void add(const ExamServerFixture& server) {
        for (const auto& u : server.uploads(kSingle))
            if (!u.contains("repeat_of")) names.insert(u["files"][0]["file_name"].get<std::string>());
        for (const auto& u : server.uploads(kFaces))
            if (!u.contains("repeat_of")) ++faces;
    }
};

QStringList filesUnder(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    return out;
}

class FaultsTest;

// One fault of the table.
struct Fault {
    const char* name;
    std::function<bool(FaultsTest&)> prepare;  // before the exam; false: this machine cannot make the fault
    std::function<void(FaultsTest&)> begin;
    std::function<void(FaultsTest&)> end;
    const char* logLine;       // the line that names the fault: exactly once per episode
    const char* recoveredLine; // the line that says it is over (empty: none)
    const char* reason;        // what the session-end screen says while it waits (empty: nothing)
    bool holdsTheEnd;          // the end cannot finish while the fault lasts
    bool endsDuringFault = true;  // false: the fault is over before the student ends the exam
    // More checks while the session-end screen waits in the fault (nullptr: none).
    std::function<void(FaultsTest&)> whileWaiting = nullptr;
};

class FaultsTest : public ExamFixture, public ::testing::WithParamInterface<Fault> {
public:
    Response::Event examEvent() const override {
        Response::Event e = sampleEvent(kEventName);
        e.recordingType = Response::ClosetEvent::RecordingType::full;
        return e;
    }
    void beforeServices() override {
        Network::outage().reset();
        FFMPEG::toolFault().reset();
        MQTT::brokerFault().reset();
    }
    void afterExamScreen() override {
        proxy.reset();
        if (!mounted.isEmpty()) {
            ::umount2(QFile::encodeName(mounted).constData(), MNT_DETACH);
            mounted.clear();
        }
        QDir(GlobalConstants::eventFolder(kEventName)).removeRecursively();
    }

    // Virtual seconds, one at a time, with real work in between.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(1000ms);
            waitFor([] { return false; }, 20, &clock);
            if (keepFull) topUpDisk();
        }
    }

    // The disk of the evidence: a small file system mounted on the event folder, filled up by
    // one file when the fault begins and emptied again when it ends.
    bool mountSmallDisk() {
        const QString folder = GlobalConstants::eventFolder(kEventName);
        if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, "size=48m,mode=0700") != 0)
            return false;
        mounted = folder;
        GlobalConstants::recordingsFolder(kEventName);  // the folders of the monitors exist again
        return true;
    }
    // Fills every byte, and keeps it so while the fault lasts (as another program writing would):
    // whatever the client frees is taken again before its next tick.
    void fillDisk() {
        keepFull = true;
        topUpDisk();
        struct statvfs st {};
        ASSERT_EQ(::statvfs(QFile::encodeName(mounted).constData(), &st), 0);
        ASSERT_EQ(st.f_bavail, 0u) << "the disk is full";
    }
    void topUpDisk() {
        QFile filler(QDir(mounted).filePath("filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Append)) return;
        for (qint64 size = 1 << 16; size >= 1; size /= 2) {
            const QByteArray block(size, 'x');
            while (filler.write(block) == block.size() && filler.flush()) {}
        }
    }
    void emptyDisk() {
        keepFull = false;
        QFile::remove(QDir(mounted).filePath("filler"));
    }

    QString mounted;
    std::unique_ptr<RefusingProxy> proxy;
    bool keepFull = false;
    Arrived beforeRestart;  // what a stopped server had taken
};

TEST_P(FaultsTest, NothingIsLostTheEndWaitsAndTheLogNamesTheFaultOnce) {
    const Fault& fault = GetParam();
    if (fault.prepare && !fault.prepare(*this)) GTEST_SKIP() << fault.name << " cannot be made on this machine";
    ExamScreenController& screen = ExamScreenController::shared();
    ui::Window* w = screen.showDashboard();
    ASSERT_TRUE(w);
    ASSERT_GE(settle([] { return Exam::shared().isRunning; }, 20), 0);
    ASSERT_TRUE(waitFor([] { return MQTT::shared().isConnected(); }, 30000, &clock));

    // Evidence flows: the screen is recorded, the camera's empty room opens a visual attempt.
    advance(20);
    ASSERT_TRUE(Monitor::Camera::shared().isCheatRecordStarted) << "an attempt runs when the fault starts";
    fault.begin(*this);

    // The fault lasts past the three-minute pieces of both recordings.
    advance(200);
    EXPECT_GE(Monitor::Screen::shared().currentSession, 1) << "a screen piece was cut during the fault";
    // Recovery: from the fault's end until nothing is owed (a fault over before the end), or until
    // the session-end screen has finished (an end during the fault).
    int recovery = -1;
    qint64 realMs = 0;
    QElapsedTimer real;
    if (!fault.endsDuringFault) {
        real.start();
        fault.end(*this);
        recovery = settle(
            [] {
                return FFMPEG::compositionsInFlight() == 0 &&
                       Network::Que::shared().unanswered(Network::Que::List::que) == 0;
            },
            120);
        realMs = real.elapsed();
        EXPECT_GE(recovery, 0) << "evidence still owed after the fault";
        advance(20);
    }

    // The student ends the exam (while the fault lasts, for most).
    screen.endExam(std::nullopt);
    ASSERT_TRUE(Exam::shared().isEnd);
    CloseBrowserVC* close = screen.closeScreen();
    ASSERT_TRUE(close);
    advance(30);
    if (fault.holdsTheEnd) {
        EXPECT_FALSE(close->isSessionEnded) << "the end finished while the fault lasted";
        EXPECT_EQ(close->label()->text(), CloseBrowserVC::waitingText());
        EXPECT_FALSE(close->isCloseButtonEnabled());
    }
    if (*fault.reason) {
        EXPECT_TRUE(close->reasonLabel()->isVisible());
        EXPECT_TRUE(close->reasonLabel()->text().contains(fault.reason))
            << close->reasonLabel()->text().toStdString();
        EXPECT_EQ(close->reasonLabel()->accessibleName(), "Waiting for");
    }
    if (fault.whileWaiting) fault.whileWaiting(*this);

    // The fault is over: everything goes out.
    if (fault.endsDuringFault) {
        real.start();
        fault.end(*this);
    }
    const int finished = settle([&] { return close->isSessionEnded; }, 300);
    ASSERT_GE(finished, 0) << "the end never finished after the fault; the log:\n" << logSinceStart().toStdString();
    if (fault.endsDuringFault) {
        recovery = finished;
        realMs = real.elapsed();
    }
    EXPECT_FALSE(close->reasonLabel()->isVisible());

    // Produced: every screen piece, every camera piece and one face picture per attempt.
    std::multiset<std::string> produced{"report.csv", "system_info.txt"};
    for (std::int64_t s = 0; s <= Monitor::Screen::shared().currentSession; ++s)
        produced.insert(Monitor::Screen::pieceName(s).toStdString());
    const Monitor::Camera& camera = Monitor::Camera::shared();
    for (std::int64_t n = 1; n < camera.currentCheatingFileName; ++n)
        produced.insert(QStringLiteral("Face_cheat_4711_%1.mp4").arg(n, 4, 10, QLatin1Char('0')).toStdString());
    Arrived arrived = beforeRestart;
    arrived.add(server);
    std::multiset<std::string> distinct;
    for (const std::string& n : std::set<std::string>(arrived.names.begin(), arrived.names.end()))
        distinct.insert(n);
    EXPECT_EQ(distinct, produced) << "every piece and the report arrived";
    EXPECT_EQ(arrived.faces, size_t(camera.currentCheatingAttempt)) << "one face picture per attempt";
    EXPECT_EQ(filesUnder(GlobalConstants::recordingsFolder(kEventName)).join(' ').toStdString(), "")
        << "nothing is left behind";

    // The log names the fault once and its end once, and no line comes back tick after tick
    // (lines compared without their time and numbers).
    const QString log = logSinceStart();
    if (*fault.logLine) {
        EXPECT_EQ(log.count(fault.logLine), 1) << log.toStdString();
    }
    if (*fault.recoveredLine) {
        EXPECT_EQ(log.count(fault.recoveredLine), 1) << log.toStdString();
    }
    std::map<QString, int> repeats;
    for (QString line : log.split('\n', Qt::SkipEmptyParts)) {
        line = line.mid(line.indexOf("/> ") + 1);
        line.remove(QRegularExpression("[0-9]+"));
        ++repeats[line];
    }
    for (const auto& [line, times] : repeats)
        EXPECT_LE(times, 3) << "logged " << times << " times: " << line.toStdString();

    std::printf("FAULT FIGURES %s: produced %zu pieces (%lld screen, %lld camera, %lld face pictures) + report; "
                "arrived %zu distinct (%zu uploads, %zu face pictures); recovery %d virtual s, %lld ms real\n",
                fault.name, produced.size() - 2, static_cast<long long>(Monitor::Screen::shared().currentSession + 1),
                static_cast<long long>(camera.currentCheatingFileName - 1),
                static_cast<long long>(camera.currentCheatingAttempt), distinct.size(), arrived.names.size(),
                arrived.faces, recovery, static_cast<long long>(realMs));
    std::fflush(stdout);

    close->button()->click();
    EXPECT_TRUE(waitFor([&] { return !w->isVisible(); }, 10000, &clock));
}

const Fault kFaults[] = {
    {"server_restarted", nullptr,
     [](FaultsTest& t) {
         t.beforeRestart.add(t.server);
         t.server.stop();
     },
     [](FaultsTest& t) { ASSERT_TRUE(t.server.restart()); }, "Server not answering: ", "Server answering again",
     "The server does not answer", true},
    {"broker_restarted", nullptr, [](FaultsTest& t) { t.broker.stop(); },
     [](FaultsTest& t) {
         ASSERT_TRUE(t.broker.start());
         // The channel comes back by itself and the instructor is heard again.
         ASSERT_GE(t.settle([] { return MQTT::shared().isConnected(); }, 60), 0);
         BrokerPeer instructor(t.broker);
         ASSERT_TRUE(instructor.connected());
         const std::int64_t before = Exam::shared().time.value_or(0);
         const nlohmann::json more{{"user", "Instructor"}, {"type", "diff_in_duration"}, {"value", "5"}};
         ASSERT_TRUE(instructor.publish(MQTT::shared().topicString(MQTT::Topic::sub),
                                        QByteArray::fromStdString(more.dump())));
         EXPECT_TRUE(waitFor([&] { return Exam::shared().time.value_or(0) >= before + 300; }, 10000, &t.clock));
     },
     "MQTT connection lost", "MQTT connected again", "",
     false, false},
    {"disk_full", [](FaultsTest& t) { return t.mountSmallDisk(); }, [](FaultsTest& t) { t.fillDisk(); },
     [](FaultsTest& t) { t.emptyDisk(); }, "Screen recording picture not stored: ",
     "Screen recording pictures stored again", "", false, false},
    {"ffmpeg_missing", nullptr, [](FaultsTest&) { ::setenv("ZELVAN_FFMPEG", "/nonexistent/ffmpeg", 1); },
     [](FaultsTest&) { ::unsetenv("ZELVAN_FFMPEG"); }, "Video tool missing: ", "Video tool works again",
     "the video tool does not work", true},
    {"ffmpeg_failing", nullptr, [](FaultsTest&) { ::setenv("ZELVAN_FFMPEG", "/bin/false", 1); },
     [](FaultsTest&) { ::unsetenv("ZELVAN_FFMPEG"); }, "Video tool failed with exit status 1",
     "Video tool works again", "the video tool does not work", true},
    {"slow_server", nullptr,
     [](FaultsTest& t) {
         for (const std::string& route : {kSingle, kFaces})
             t.server.admin("next-answer", {{"route", route}, {"count", 1000}, {"delay_ms", 5000}});
     },
     [](FaultsTest&) {}, "", "", "", false},
    // A proxy refuses the evidence uploads (videos, the report, face pictures) with its HTML 413
    // page: each is kept and sent again, the log names each refused upload once, and the end waits
    // naming what it waits for.
    {"proxy_413",
     [](FaultsTest& t) {
         t.proxy = std::make_unique<RefusingProxy>(
             t.server.port(), std::vector<std::string>{kSingle, kFaces, "external_notifications/audio_cheat/"});
         if (!t.proxy->port()) return false;
         ::setenv("ZELVAN_SERVICE_URL", t.proxy->baseURL().c_str(), 1);
         return true;
     },
     [](FaultsTest& t) { t.proxy->refusing = true; }, [](FaultsTest& t) { t.proxy->refusing = false; },
     "Record_screen_0000.mp4 refused: HTTP status 413 without an answer; kept and sent again",
     "Record_screen_0000.mp4 taken after", "Record_screen_0000.mp4", true, true,
     [](FaultsTest& t) {
         // The last pieces and the report are made after the end: each is refused in its turn.
         const int refused = t.settle(
             [&] {
                 const QString log = t.logSinceStart();
                 return log.contains("report.csv refused: HTTP status 413 without an answer") &&
                        log.contains("Face_cheat_4711_0001.mp4 refused: HTTP status 413 without an answer");
             },
             200);
         ASSERT_GE(refused, 0) << t.logSinceStart().toStdString();
         t.advance(2);
         CloseBrowserVC* close = ExamScreenController::shared().closeScreen();
         EXPECT_FALSE(close->isSessionEnded);
         const QString reason = close->reasonLabel()->text();
         for (const char* name : {"report.csv", "Face_cheat_4711_0001.mp4", "Record_screen_0000.mp4"})
             EXPECT_TRUE(reason.contains(name)) << name << " in: " << reason.toStdString();
         // The refused videos are kept on disk, and none of the refused files reached the server.
         const QDir recordings(GlobalConstants::recordingsFolder(kEventName));
         EXPECT_GE(recordings.entryList({"*.mp4"}, QDir::Files).size(), 2) << "the refused videos are kept";
         Arrived now;
         now.add(t.server);
         EXPECT_EQ(now.names.count("report.csv"), 0u);
         EXPECT_EQ(now.names.count("Face_cheat_4711_0001.mp4"), 0u);
         EXPECT_EQ(now.names.count("Record_screen_0000.mp4"), 0u);
         const QString log = t.logSinceStart();
         EXPECT_EQ(log.count("Exam end: everything was sent"), 0);
         EXPECT_EQ(log.count("report.csv refused: "), 1) << "named once however often it goes again";
         EXPECT_EQ(log.count("Face_cheat_4711_0001.mp4 refused: "), 1);
         std::printf("PROXY FIGURES: %d uploads refused with 413 so far, %d requests passed to the server; the "
                     "session-end screen says: %s\n",
                     t.proxy->refused.load(), t.proxy->forwarded.load(), reason.toUtf8().constData());
     }},
};

INSTANTIATE_TEST_SUITE_P(DuringTheExam, FaultsTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
