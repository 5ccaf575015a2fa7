// The X display goes away under the running program (the desktop session ends, the X server dies):
// the real program, on an X server of this test alone, loses its display at the login screen and in
// the middle of an exam. It ends as it does when the desktop ends it with SIGTERM: the termination
// steps run (the watch service it started is stopped), one log line says why it ended, and it
// ends without a crash.
#include "RoadDriver.h"
#include "messaging/BrokerFixture.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// Xvfb on a display it picks itself, and openbox on it.
class OwnDisplay {
public:
    OwnDisplay() {
        xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
        QByteArray number;
        waitFor(
            [&] {
                xvfb_.waitForReadyRead(100);
                number += xvfb_.readAllStandardOutput();
                return number.contains('\n') || xvfb_.state() == QProcess::NotRunning;
            },
            20000);
        if (!number.contains('\n')) return;
        name_ = ":" + QString::fromLatin1(number.trimmed());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name_);
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        wm_.waitForStarted(10000);
        // The window manager is up once it has named itself on the root window.
        waitFor(
            [&] {
                QProcess xprop;
                xprop.setProcessEnvironment(env);
                xprop.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
                xprop.waitForFinished(10000);
                return xprop.readAllStandardOutput().contains("window id");
            },
            20000);
        previous_ = qgetenv("ZELVAN_TEST_DISPLAY");
        qputenv("ZELVAN_TEST_DISPLAY", name_.toLocal8Bit());
    }
    ~OwnDisplay() {
        if (!name_.isEmpty()) qputenv("ZELVAN_TEST_DISPLAY", previous_);
        for (QProcess* p : {&wm_, &xvfb_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
            p->waitForFinished(5000);
        }
    }
    QString name() const { return name_; }
    // The X server goes away under its clients (it removes its lock and socket on the way).
    void kill() {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(10000)) xvfb_.kill();
        xvfb_.waitForFinished(10000);
    }

private:
    QProcess xvfb_, wm_;
    QString name_;
    QByteArray previous_;
};

// Whether the process runs (an ended one the driver has not reaped yet is a zombie: "Z").
bool processRuns(qint64 pid) {
    const QString stat = readFile(QString("/proc/%1/stat").arg(pid));
    return pid > 0 && !stat.isEmpty() && stat.section(") ", 1).left(1) != "Z";
}

// What the program must show after its display went: it ended in order, without a crash, and the
// watch service it started is gone.
void expectOrderlyEnd(Road& road, qint64 pid) {
    EXPECT_TRUE(waitFor([&] { return !processRuns(pid); }, 60000)) << "the program still runs";
    const QString log = road.log();
    EXPECT_FALSE(log.contains("[CRASH]")) << log.right(3000).toStdString();
    EXPECT_EQ(log.count("The X display was lost: the program ends"), 1) << log.right(3000).toStdString();
    EXPECT_TRUE(waitFor([&] { return road.watchServices().empty(); }, 15000))
        << "the watch service still runs\n" << log.right(3000).toStdString();
}

}  // namespace

TEST(DisplayLoss, AtTheLoginScreenEndsTheProgramInOrder) {
    OwnDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    const qint64 pid = road.programPid();
    ASSERT_TRUE(processRuns(pid));
    display.kill();
    expectOrderlyEnd(road, pid);
}

TEST(DisplayLoss, InTheMiddleOfAnExamEndsTheProgramInOrderAndStopsTheWatchService) {
    OwnDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    Road road(server, {});
    ASSERT_TRUE(road.ready());
    // The exam runs: monitoring started, the exam page shows its questions.
    const std::string entered = enterTrialExam(road, server);
    ASSERT_TRUE(entered.empty()) << entered << "\n" << road.log().right(3000).toStdString();
    ASSERT_TRUE(road.wait("Mercury", 60, "radio button")) << road.log().right(3000).toStdString();
    ASSERT_EQ(road.watchServices().size(), 1u);
    const qint64 pid = road.programPid();
    display.kill();
    expectOrderlyEnd(road, pid);
}
