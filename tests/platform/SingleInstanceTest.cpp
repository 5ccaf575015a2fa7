#include "PlatformTestUtil.h"
#include "support/TestSupport.h"
#include "core/Logger.h"
#include "platform/PeerIdentity.h"
#include "platform/SingleInstance.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zelvan;
using zelvan::test::ChildLines;
using zelvan::test::waitUntil;

namespace {

QString peerProgram() { return test::buildDir() + "/tests/zelvan_single_instance_peer"; }

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureApp(); }
    test::TempHome home;  // HOME decides the socket name: each test gets its own
};

}  // namespace

TEST_F(SingleInstanceTest, NameIsPerUserAndHome) {
    const QString name = SingleInstance::serverName();
    EXPECT_TRUE(name.startsWith(QStringLiteral("zelvan-%1-").arg(::getuid()))) << name.toStdString();
    EXPECT_EQ(name.size(), QStringLiteral("zelvan-%1-").arg(::getuid()).size() + 8);
    const QByteArray before = qgetenv("HOME");
    qputenv("HOME", before + "-other");
    EXPECT_NE(SingleInstance::serverName(), name);
    qputenv("HOME", before);
}

TEST_F(SingleInstanceTest, LaterCopyTalksToTheRunningCopy) {
    ChildLines first;
    first.process.start(peerProgram(), {"first"});
    ASSERT_TRUE(first.waitForLine("READY")) << first.lines.join("|").toStdString();

    EXPECT_TRUE(SingleInstance::isAnotherRunning());
    SingleInstance mine;
    EXPECT_FALSE(mine.listen()) << "the name must be held by the first copy";

    const QString url = QStringLiteral("zelvan://moodle.example/launch?a=1&b=%20ž x");
    EXPECT_TRUE(SingleInstance::sendToRunning(url));
    EXPECT_TRUE(first.waitForLine("URL 0 " + url)) << first.lines.join("|").toStdString();
    EXPECT_FALSE(SingleInstance::sendToRunning("zelvan://a\nquit")) << "a line break would split the request";

    EXPECT_TRUE(SingleInstance::askRunningToActivate());
    EXPECT_TRUE(first.waitForLine("ACTIVATE"));

    // "Yes": the first copy ends and the newcomer takes the name over.
    EXPECT_TRUE(SingleInstance::askRunningToQuit());
    EXPECT_TRUE(first.lines.contains("QUIT") || first.waitForLine("QUIT"));
    EXPECT_TRUE(waitUntil([&] { return first.process.state() == QProcess::NotRunning; }, 3000));
    EXPECT_FALSE(SingleInstance::isAnotherRunning());
    EXPECT_TRUE(mine.listen()) << mine.errorString().toStdString();
}

TEST_F(SingleInstanceTest, RunningCopyReceivesURLFromAnotherProcess) {
    SingleInstance mine;
    ASSERT_TRUE(mine.listen()) << mine.errorString().toStdString();
    QStringList got;
    bool fromService = true;
    int activations = 0;
    mine.onURL = [&](const QString& url, bool svc) {
        got << url;
        fromService = svc;
    };
    mine.onActivate = [&] { ++activations; };

    QProcess sender;
    sender.start(peerProgram(), {"send", "zelvan://service.io/var?%7B%22isRecording%22:true%7D"});
    ASSERT_TRUE(waitUntil([&] { return sender.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(sender.exitCode(), 0);
    EXPECT_EQ(got, QStringList{"zelvan://service.io/var?%7B%22isRecording%22:true%7D"});
    EXPECT_FALSE(fromService) << "the helper is not the installed watch service";
    EXPECT_EQ(activations, 0);

    // Nobody left: asking to quit finds the name free once we close.
    mine.close();
    EXPECT_FALSE(SingleInstance::isAnotherRunning());
    EXPECT_TRUE(SingleInstance::askRunningToQuit(1000));
}

TEST_F(SingleInstanceTest, MalformedRequestsAreDropped) {
    SingleInstance mine;
    ASSERT_TRUE(mine.listen());
    int calls = 0;
    mine.onURL = [&](const QString&, bool) { ++calls; };
    mine.onActivate = [&] { ++calls; };
    mine.onQuit = [&] { ++calls; };

    auto answerTo = [](const QByteArray& bytes) {
        QLocalSocket client;
        client.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        client.connectToServer(SingleInstance::serverName());
        if (!client.waitForConnected(1000)) return QByteArray("no connection");
        client.write(bytes);
        QByteArray answer;
        waitUntil([&] {
            answer += client.readAll();
            return client.state() == QLocalSocket::UnconnectedState;
        }, 3000);
        return answer;
    };
    EXPECT_EQ(answerTo("reboot\n"), QByteArray());
    EXPECT_EQ(answerTo("QUIT\n"), QByteArray());
    EXPECT_EQ(answerTo(QByteArray(70 * 1024, 'a')), QByteArray()) << "an endless line is cut off";
    EXPECT_EQ(answerTo("activate\n"), QByteArray("ok\n"));
    EXPECT_EQ(calls, 1);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Single instance: dropped an unknown request"), 2);
    EXPECT_EQ(log.count("Single instance: dropped an over-long request"), 1);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsDroppedWithOneLogLine) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    SingleInstance mine;
    ASSERT_TRUE(mine.listen());
    int calls = 0;
    mine.onURL = [&](const QString&, bool) { ++calls; };
    mine.onQuit = [&] { ++calls; };

    for (const char* line : {"url zelvan://service.io/var?%7B%22isRecording%22:false%7D", "quit"}) {
        QProcess intruder;
        intruder.start(peerProgram(), {"raw-as-nobody", line});
        ASSERT_TRUE(waitUntil([&] { return intruder.state() == QProcess::NotRunning; }, 5000));
        EXPECT_EQ(intruder.exitCode(), 1) << "connected but must get no answer";
    }
    EXPECT_EQ(calls, 0);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Single instance: refused a connection from uid 65534"), 2) << log.toStdString();
}

TEST_F(SingleInstanceTest, ServerOfAnotherUserIsNeverTrusted) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    // Anybody may bind a name in the abstract namespace: a squatter must get nothing from us.
    ChildLines squatter;
    squatter.process.start(peerProgram(), {"squat-as-nobody", SingleInstance::serverName()});
    ASSERT_TRUE(squatter.waitForLine("READY")) << squatter.lines.join("|").toStdString();
    EXPECT_FALSE(SingleInstance::isAnotherRunning());
    EXPECT_FALSE(SingleInstance::sendToRunning("zelvan://moodle.example/launch?key=secret"));
    SingleInstance mine;
    EXPECT_FALSE(mine.listen());
    QCoreApplication::processEvents();
    for (const QString& l : squatter.lines) EXPECT_FALSE(l.startsWith("SQUAT-GOT")) << l.toStdString();
}

TEST(PeerIdentity, CredentialCheck) {
    auto cred = PeerIdentity::Credentials{::getpid(), ::getuid(), ::getgid()};
    const QString self = PeerIdentity::executableOf(::getpid());
    ASSERT_FALSE(self.isEmpty());
    EXPECT_TRUE(PeerIdentity::isWatchService(cred, ::getuid(), self));
    EXPECT_FALSE(PeerIdentity::isWatchService(cred, ::getuid(), self + "x")) << "missing installed file";
    EXPECT_FALSE(PeerIdentity::isWatchService(cred, ::getuid(), "/bin/sh"));
    auto other = cred;
    other.uid = ::getuid() + 1;
    EXPECT_FALSE(PeerIdentity::isWatchService(other, ::getuid(), self)) << "another user's copy";
    EXPECT_FALSE(SingleInstance::acceptsPeer(::getuid() + 1, ::getuid()));
    EXPECT_TRUE(SingleInstance::acceptsPeer(::getuid(), ::getuid()));
    EXPECT_TRUE(PeerIdentity::executableOf(0).isEmpty());
}
