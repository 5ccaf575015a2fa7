// The real program twice: a later copy hands its link to the running one and ends.
#include "support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace zelvan;

namespace {
QString logOf(const QString& home) {
    return test::readFile(home + "/Documents/Zelvan-Logs/" + QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
}
bool waitFor(const std::function<bool()>& cond, int ms) { return test::pumpEventsUntil(cond, ms); }
}  // namespace

TEST(SecondCopy, HandsItsLinkToTheRunningCopyAndEnds) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/");  // nothing listens: the splash waits

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(test::buildDir() + "/bin/zelvan", {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return logOf(home.path()).contains("[LAUNCH] SplashVC displayed"); }, 20000));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(test::buildDir() + "/bin/zelvan", {"zelvan://invite?event=ABC&name=Jo%20Ann"});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return logOf(home.path()).contains("Launch link received: zelvan://invite?event=ABC&name=Jo Ann"); },
                        5000))
        << logOf(home.path()).toStdString();
    // The second copy wrote no launch lines of its own.
    EXPECT_EQ(logOf(home.path()).count("[LAUNCH] applicationDidFinishLaunching"), 1);
    // A desktop link cannot switch the capture warning: it is ignored with one line.
    QProcess third;
    third.setProcessEnvironment(env);
    third.start(test::buildDir() + "/bin/zelvan", {"zelvan://service.io/var?%7B%22isRecording%22:true%7D"});
    ASSERT_TRUE(third.waitForFinished(10000));
    EXPECT_TRUE(waitFor([&] { return logOf(home.path()).contains("Ignoring a service.io link"); }, 5000));

    first.kill();
    first.waitForFinished();
}
