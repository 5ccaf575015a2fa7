// The real service against a real screen grab: Xvfb on a free display and ffmpeg x11grab.
// The test program runs in a process-ID namespace of its own, with its own /proc: the service it
// starts sees (and the stop it calls signals) only the test's processes, so a screen grab or a
// service copy of anything else on the machine changes nothing here.
#include "OwnProcessNamespace.h"
#include "../platform/PlatformTestUtil.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/CaptureWatch.h"
#include "platform/ProcessCapture.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

using namespace zelvan;
using zelvan::test::ChildLines;
using zelvan::test::waitFor;

namespace {

// Running and not a zombie (a killed copy stays a zombie until its parent, here init, reaps it).
bool alive(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

// ffmpeg (or a copy of it) making 64x64 pictures at five a second from the given source, the
// X display by default, with its progress (the count of pictures made) read as it goes.
struct Grab : ChildLines {
    Grab(const QString& program, const QString& display, QStringList source = {}) {
        if (source.isEmpty()) source = {"-f", "x11grab", "-video_size", "64x64", "-framerate", "5", "-i", display};
        process.start(program, QStringList{"-nostdin", "-loglevel", "error", "-nostats", "-progress", "pipe:1"} +
                                   source + QStringList{"-f", "null", "-"});
    }
    int frames() const {
        for (auto it = lines.crbegin(); it != lines.crend(); ++it)
            if (it->startsWith("frame=")) return it->mid(6).toInt();
        return 0;
    }
    // Waits until ffmpeg has made `more` pictures beyond those made so far: at five a second, the
    // time of that many pictures has passed while it ran.
    bool runOn(int more) {
        const int until = frames() + more;
        return waitFor([&] { return frames() >= until || process.state() == QProcess::NotRunning; }) &&
               frames() >= until;
    }
};

class WatchServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureApp();
        test::fresh<Logger>();  // the log of this test's home
        service = GlobalConstants::watchServicePath();
        ASSERT_TRUE(QFileInfo(service).isExecutable()) << service.toStdString();
    }
    void TearDown() override {
        Scheduler::setShared(nullptr);
        WatchServiceControl::stopWatchService();
    }

    int logCount(const QString& line) const { return test::readFile(Logger::shared().path()).count(line); }

    // Runs ffmpeg grabbing the display under the given program path and waits for the reports of
    // the grab's start and end; returns the reports seen, one a line.
    QString grabAs(SingleInstance& app, const QString& program, const QString& display) {
        std::vector<QString> urls;
        app.onURL = [&](const QString& url, bool) { urls.push_back(url); };
        {
            Grab grab(program, display);
            EXPECT_TRUE(grab.process.waitForStarted(5000)) << program.toStdString();
            EXPECT_TRUE(waitFor([&] { return !urls.empty(); })) << "no report of the grab";
            EXPECT_EQ(grab.process.state(), QProcess::Running) << grab.process.readAllStandardError().toStdString();
        }
        if (!urls.empty()) EXPECT_TRUE(waitFor([&] { return urls.size() >= 2; })) << "no report of the end";
        app.onURL = nullptr;
        return QStringList(urls.begin(), urls.end()).join('\n');
    }

    // Starts Xvfb on a display it picks itself; returns ":<n>".
    QString startXvfb() {
        xvfb.process.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        if (!waitFor([&] { return !xvfb.lines.isEmpty(); }, 10000))
            return QString();
        return ":" + xvfb.lines.first().trimmed();
    }

    test::TempHome home;  // the single-instance name follows HOME: the service inherits it
    QString service;
    ChildLines xvfb;
};

struct Report {
    QString url;
    bool fromService;
};

}  // namespace

TEST_F(WatchServiceTest, ReportsScreenGrabStartAndEndOnlyOnChange) {
    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

    std::vector<Report> reports;
    SingleInstance app;
    ASSERT_TRUE(app.listen());
    app.onURL = [&](const QString& url, bool fromService) { reports.push_back({url, fromService}); };

    pid_t pid = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &pid), std::nullopt);
    ASSERT_GT(pid, 0);

    // Two grabs, one after the other. The service sends its reports one at a time, in order, so a
    // report while nothing grabs, a repeat while grabbing, or one after an end would arrive before
    // the next one the test waits for: the list of reports shows it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t before = reports.size();
        Grab grab("ffmpeg", display);
        ASSERT_TRUE(grab.process.waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] { return reports.size() > before; })) << "no report of the screen grab";
        // Still grabbing for ten more pictures (two seconds), over which the once-a-second check
        // sees the same grab again.
        ASSERT_TRUE(grab.runOn(10)) << grab.process.readAllStandardError().toStdString();
        grab.process.kill();
        grab.process.waitForFinished(3000);
        ASSERT_TRUE(waitFor([&] { return reports.size() >= before + 2; })) << "no report of the end";
    }
    QStringList urls;
    for (const Report& r : reports) {
        urls << r.url;
        EXPECT_TRUE(r.fromService) << "the sender is the installed service";
    }
    const QString start = CaptureWatch::callbackURL(true), end = CaptureWatch::callbackURL(false);
    EXPECT_EQ(urls.join('\n').toStdString(), QStringList({start, end, start, end}).join('\n').toStdString());

    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(WatchServiceControl::stopWatchService(), 1);
    // Killed at once; on a loaded machine the exit itself can take longer than the stop waits.
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }));
}

// The service tells the application's own screen consumers from others by the application's
// executable, which it finds from its own place in the install layout.
TEST(WatchServiceLayout, TheServiceAndTheApplicationFindTheSameApplication) {
    const QString built = QFileInfo(test::buildDir() + "/bin/zelvan").canonicalFilePath();
    ASSERT_FALSE(built.isEmpty()) << "the application is not built";
    const QString service = GlobalConstants::watchServicePath();
    ASSERT_TRUE(QFileInfo(service).isExecutable()) << service.toStdString();
    for (const QString& program : {service, built}) {
        SCOPED_TRACE(program.toStdString());
        const QString app = GlobalConstants::applicationPathFor(program);
        EXPECT_EQ(QFileInfo(app).canonicalFilePath().toStdString(), built.toStdString()) << app.toStdString();
        EXPECT_EQ(QFileInfo(GlobalConstants::installPrefixOf(program)).canonicalFilePath().toStdString(),
                  QFileInfo(test::buildDir()).canonicalFilePath().toStdString());
    }
}

TEST_F(WatchServiceTest, StartReplacesTheRunningCopy) {
    pid_t first = 0, second = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &first), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return WatchServiceControl::runningCopies(service).size() == 1; }, 3000));
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &second), std::nullopt);
    ASSERT_TRUE(waitFor(
        [&] { return WatchServiceControl::runningCopies(service) == std::vector<pid_t>{second}; }, 3000));
    EXPECT_NE(first, second);
    EXPECT_FALSE(alive(first));
}

TEST_F(WatchServiceTest, StartFailureGivesTheAlertText) {
    const QString missing = home.path() + "/libexec/zelvan/Zelvan-Dadozivi-Service";
    auto error = WatchServiceControl::startWatchService(missing);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
    EXPECT_EQ(WatchServiceControl::launchFailedTitle(), "Unable to launch Zelvan Service");
    EXPECT_EQ(WatchServiceControl::launchFailedMessage(*error), "Launching Service failed with Error `" + *error + "`");

    test::writeFile(missing, "not a program");  // present but not executable
    error = WatchServiceControl::startWatchService(missing);
    ASSERT_TRUE(error.has_value());
}

TEST_F(WatchServiceTest, StopKillsOnlyTheInstalledExecutableOfOurUser) {
    pid_t installed = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &installed), std::nullopt);

    // Same file name elsewhere.
    const QString decoyPath = home.path() + "/Zelvan-Dadozivi-Service";
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), decoyPath));
    QProcess decoy;
    decoy.start(decoyPath, {"60"});
    // A process that only claims to be the service through argv[0].
    QProcess pretender;
    pretender.start("bash", {"-c", "exec -a '" + service + "' sleep 60"});
    // The installed service run by another user.
    QProcess otherUser;
    if (::getuid() == 0)
        otherUser.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", service});
    ASSERT_TRUE(decoy.waitForStarted() && pretender.waitForStarted());
    if (::getuid() == 0) {
        ASSERT_TRUE(otherUser.waitForStarted());
        // setpriv has become the installed service under the other uid.
        const QString exe = QFileInfo(service).canonicalFilePath();
        ASSERT_TRUE(waitFor(
            [&] {
                for (const auto& p : ProcessCapture::listProcesses())
                    if (p.pid == otherUser.processId() && p.uid != 0 && p.exePath == exe)
                        return true;
                return false;
            },
            3000));
    }
    ASSERT_TRUE(waitFor([&] { return WatchServiceControl::runningCopies(service).size() == 1; }, 3000));

    EXPECT_EQ(WatchServiceControl::runningCopies(service), std::vector<pid_t>{installed});
    EXPECT_EQ(WatchServiceControl::stopWatchService(), 1);
    EXPECT_FALSE(alive(installed));
    EXPECT_EQ(decoy.state(), QProcess::Running);
    EXPECT_EQ(pretender.state(), QProcess::Running);
    if (::getuid() == 0) {
        EXPECT_EQ(otherUser.state(), QProcess::Running) << otherUser.readAllStandardError().toStdString();
    }
    for (QProcess* p : {&decoy, &pretender, &otherUser}) {
        p->kill();
        p->waitForFinished(3000);
    }
}

TEST_F(WatchServiceTest, EndsWhenNoApplicationListens) {
    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty());
    pid_t pid = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &pid), std::nullopt);
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size", "64x64", "-framerate",
                            "2", "-i", display, "-f", "null", "-"});
    ASSERT_TRUE(ffmpeg.waitForStarted(5000));
    EXPECT_TRUE(waitFor([&] { return WatchServiceControl::runningCopies(service).empty(); }, 5000))
        << "the service keeps running with nobody to tell";
    ffmpeg.kill();
    ffmpeg.waitForFinished(3000);
}

// Without PipeWire and without the application the service says nothing, until it sees a screen
// grab it has nobody to tell about: then its one line, and it ends. The check that sees the grab
// asks PipeWire first, so a complaint about the missing PipeWire would come before that line.
TEST_F(WatchServiceTest, QuietWithoutPipeWire) {
    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    QTemporaryDir runtime;  // no PipeWire socket in it
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess svc;
    svc.setProcessEnvironment(env);
    svc.start(service, {});
    ASSERT_TRUE(svc.waitForStarted(5000));
    Grab grab("ffmpeg", display);
    ASSERT_TRUE(grab.process.waitForStarted(5000));
    EXPECT_TRUE(svc.waitForFinished(60000)) << "the service did not see the grab";
    EXPECT_EQ(svc.readAllStandardError(), QByteArray("Zelvan is not running; the watch service ends\n"));
    EXPECT_EQ(svc.readAllStandardOutput(), QByteArray());
    if (svc.state() != QProcess::NotRunning) {
        svc.kill();
        svc.waitForFinished(3000);
    }
}

// A recorder under another name is recognised by its file: a copy, a hard link and a symbolic
// link of the installed ffmpeg, each grabbing the screen, are reported like ffmpeg itself.
TEST_F(WatchServiceTest, ReportsARecorderCopiedOrLinkedUnderAnotherName) {
    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    const QString ffmpeg = QFileInfo(QStandardPaths::findExecutable("ffmpeg")).canonicalFilePath();
    ASSERT_FALSE(ffmpeg.isEmpty());
    const QString copy = home.path() + "/vidtool", hard = home.path() + "/clip", soft = home.path() + "/shot";
    ASSERT_TRUE(QFile::copy(ffmpeg, copy));
    ASSERT_EQ(::link(QFile::encodeName(ffmpeg).constData(), QFile::encodeName(hard).constData()), 0)
        << "a hard link needs the temporary folder on the programs' file system";
    ASSERT_TRUE(QFile::link(ffmpeg, soft));

    SingleInstance app;
    ASSERT_TRUE(app.listen());
    ASSERT_EQ(WatchServiceControl::startWatchService(service), std::nullopt);
    const QString expected = CaptureWatch::callbackURL(true) + '\n' + CaptureWatch::callbackURL(false);
    for (const QString& program : {copy, hard, soft}) {
        SCOPED_TRACE(program.toStdString());
        EXPECT_EQ(grabAs(app, program, display).toStdString(), expected.toStdString());
    }
    // The same copy converting a file is no capture: nothing is reported over ten pictures made at
    // their own pace (two seconds), and the copy's next screen grab is reported as a start.
    app.onURL = [&](const QString& url, bool) { ADD_FAILURE() << "while converting: " << url.toStdString(); };
    {
        Grab convert(copy, display, {"-re", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5"});
        ASSERT_TRUE(convert.runOn(10)) << convert.process.readAllStandardError().toStdString();
    }
    EXPECT_EQ(grabAs(app, copy, display).toStdString(), expected.toStdString());
}

// The program keeps the service it started: an end it did not ask for starts it again (logged
// once), and it stops only that copy, after which nothing restarts it.
TEST_F(WatchServiceTest, KeeperRestartsItsServiceAndStopsOnlyThatOne) {
    VirtualScheduler virt;  // the keeper's waits before a new start
    Scheduler::setShared(&virt);
    // A copy started by someone else (another copy of the program) is not the keeper's to stop.
    WatchServiceControl::Keeper idle(service);
    pid_t other = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &other), std::nullopt);
    idle.stop();
    EXPECT_TRUE(alive(other));

    WatchServiceControl::Keeper keeper(service);
    ASSERT_EQ(keeper.start(), std::nullopt);
    const pid_t first = keeper.pid();
    ASSERT_GT(first, 0);
    EXPECT_FALSE(alive(other)) << "a start replaces the running copy";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return keeper.pid() == 0; }, 60000, &virt)) << "the end was not noticed";
    virt.advance(std::chrono::seconds(1));
    ASSERT_NE(keeper.pid(), 0) << "not started again";
    EXPECT_NE(keeper.pid(), first);
    EXPECT_TRUE(waitFor([&] { return WatchServiceControl::runningCopies(service) == std::vector<pid_t>{keeper.pid()}; }));
    EXPECT_EQ(logCount("The watch service ended unexpectedly; it is started again"), 1);

    const pid_t second = keeper.pid();
    keeper.stop();
    EXPECT_FALSE(alive(second));
    // Longer than the longest wait before a new start: nothing is left to start it.
    virt.advance(std::chrono::minutes(2));
    virt.runPending();
    EXPECT_EQ(virt.pendingTimers(), 0u);
    EXPECT_TRUE(WatchServiceControl::runningCopies(service).empty()) << "started again after stop()";
    EXPECT_EQ(logCount("The watch service ended unexpectedly"), 1);
}

// A service that keeps ending at once, or cannot be started at all, is tried again less and less
// often (virtual time), with one log line for the whole run of trouble.
TEST_F(WatchServiceTest, KeeperBacksOffAServiceThatKeepsEnding) {
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    // Stands in for a broken service: counts its starts and ends at once.
    const QString starts = home.path() + "/starts", broken = home.path() + "/broken-service";
    test::writeFile(broken, ("#!/bin/sh\necho >> '" + starts + "'\n").toUtf8());
    ASSERT_TRUE(QFile::setPermissions(broken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    auto count = [&] { return test::readFile(starts).count('\n'); };

    WatchServiceControl::Keeper keeper(broken);
    ASSERT_EQ(keeper.start(), std::nullopt);
    // Ten minutes: each end is noticed through the event loop, then the clock moves on.
    auto run = [&](int seconds) {
        for (int s = 0; s < seconds; ++s) {
            if (keeper.pid() != 0) ASSERT_TRUE(waitFor([&] { return keeper.pid() == 0; }, 10000, &virt));
            virt.advance(std::chrono::seconds(1));
        }
    };
    run(600);
    // 1, 2, 4 ... 60 s apart: about 15 starts, never one a second.
    std::printf("[ measured ] %d starts of an ever-failing service in 10 virtual minutes\n", count());
    EXPECT_GE(count(), 8);
    EXPECT_LE(count(), 20);
    EXPECT_EQ(logCount("The watch service ended unexpectedly; it is started again"), 1);

    // Now it cannot be started at all: tried again with the longest wait, logged once.
    ASSERT_TRUE(QFile::remove(broken));
    const int before = count();
    run(600);
    EXPECT_EQ(count(), before);
    EXPECT_EQ(logCount("The watch service could not be started again: "), 1);

    // Back: it runs (and ends) again within the longest wait, and the log says so once.
    test::writeFile(broken, ("#!/bin/sh\necho >> '" + starts + "'\n").toUtf8());
    ASSERT_TRUE(QFile::setPermissions(broken, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    run(61);
    EXPECT_GT(count(), before);
    EXPECT_EQ(logCount("The watch service runs again"), 1);

    // Stopped on purpose: never again.
    if (keeper.pid() != 0) waitFor([&] { return keeper.pid() == 0; }, 10000, &virt);
    keeper.stop();
    const int stopped = count();
    virt.advance(std::chrono::minutes(30));
    virt.runPending();
    EXPECT_EQ(count(), stopped);
    EXPECT_EQ(virt.pendingTimers(), 0u);
}
