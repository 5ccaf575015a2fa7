// The real service against a real screen grab: Xvfb on a free display and ffmpeg x11grab.
#include "../platform/PlatformTestUtil.h"
#include "core/GlobalConstants.h"
#include "platform/CaptureWatch.h"
#include "platform/ProcessCapture.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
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

class WatchServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureApp();
        service = GlobalConstants::watchServicePath();
        ASSERT_TRUE(QFileInfo(service).isExecutable()) << service.toStdString();
    }
    void TearDown() override { WatchServiceControl::stopWatchService(); }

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
    qint64 at;
};

}  // namespace

TEST_F(WatchServiceTest, ReportsScreenGrabStartAndEndOnlyOnChange) {
    const QString display = startXvfb();
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

    QElapsedTimer clock;
    clock.start();
    std::vector<Report> reports;
    SingleInstance app;
    ASSERT_TRUE(app.listen());
    app.onURL = [&](const QString& url, bool fromService) { reports.push_back({url, fromService, clock.elapsed()}); };

    pid_t pid = 0;
    ASSERT_EQ(WatchServiceControl::startWatchService(service, &pid), std::nullopt);
    ASSERT_GT(pid, 0);

    // Steady and not captured: nothing at all.
    waitFor([] { return false; }, 2500);
    ASSERT_TRUE(reports.empty()) << reports.front().url.toStdString();

    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size", "320x240",
                            "-framerate", "5", "-i", display, "-f", "null", "-"});
    ASSERT_TRUE(ffmpeg.waitForStarted(5000));
    const qint64 grabStarted = clock.elapsed();
    ASSERT_TRUE(waitFor([&] { return !reports.empty(); }, 5000)) << "no report of the screen grab";
    const qint64 startDelay = reports[0].at - grabStarted;
    EXPECT_EQ(reports[0].url, CaptureWatch::callbackURL(true));
    EXPECT_TRUE(reports[0].fromService) << "the sender is the installed service";
    EXPECT_LE(startDelay, 2000) << "reported " << startDelay << " ms after ffmpeg started";

    // Still grabbing: no repeats.
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(ffmpeg.state(), QProcess::Running) << ffmpeg.readAllStandardError().toStdString();

    ffmpeg.kill();
    ffmpeg.waitForFinished(3000);
    const qint64 grabEnded = clock.elapsed();
    ASSERT_TRUE(waitFor([&] { return reports.size() >= 2; }, 5000)) << "no report of the end";
    const qint64 endDelay = reports[1].at - grabEnded;
    EXPECT_EQ(reports[1].url, CaptureWatch::callbackURL(false));
    EXPECT_TRUE(reports[1].fromService);
    EXPECT_LE(endDelay, 2000);
    std::printf("[ measured ] capture reported %lld ms after ffmpeg started, end %lld ms after it stopped\n",
                (long long)startDelay, (long long)endDelay);

    waitFor([] { return false; }, 1500);
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(WatchServiceControl::stopWatchService(), 1);
    // Killed at once; on a loaded machine the exit itself can take longer than the stop waits.
    EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 10000));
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

TEST_F(WatchServiceTest, QuietWithoutPipeWire) {
    QTemporaryDir runtime;  // no PipeWire socket in it
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    QProcess svc;
    svc.setProcessEnvironment(env);
    svc.start(service, {});
    ASSERT_TRUE(svc.waitForStarted(5000));
    waitFor([] { return false; }, 2500);
    EXPECT_EQ(svc.state(), QProcess::Running);
    svc.kill();
    svc.waitForFinished(3000);
    EXPECT_EQ(svc.readAllStandardError(), QByteArray());
    EXPECT_EQ(svc.readAllStandardOutput(), QByteArray());
}
