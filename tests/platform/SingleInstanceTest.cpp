#include "platform/SingleInstance.h"
#include "PlatformTestUtil.h"
#include "core/Logger.h"
#include "platform/PeerIdentity.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvan;
using zelvan::test::ChildLines;
using zelvan::test::waitFor;

namespace {

QString peerProgram() {
    return test::buildDir() + "/tests/zelvan_single_instance_peer";
}

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<QByteArray> value) : name_(name) {
        if (qEnvironmentVariableIsSet(name))
            old_ = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            qputenv(name_, *old_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> old_;
};

uid_t nobodyUid() {
    struct passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : uid_t(-1);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureApp(); }
    test::TempHome home;  // HOME decides the socket name: each test gets its own
};

}  // namespace

TEST_F(SingleInstanceTest, SocketFileLivesInAPrivateFolderOfOurs) {
    const QString fileName = QStringLiteral("zelvan-%1-").arg(::getuid());
    QTemporaryDir tmp, runtime;
    ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
    const QString fallback = QDir(tmp.path()).filePath(QStringLiteral("zelvan-%1").arg(::getuid()));
    ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));

    const QString openToAll = runtime.filePath("open");
    QDir().mkpath(openToAll);
    ::chmod(QFile::encodeName(openToAll).constData(), 0777);
    const QString link = runtime.filePath("link");
    QFile::link(runtime.path(), link);
    struct Case {
        std::optional<QByteArray> runtimeDir;
        QString folder;
    };
    const Case cases[] = {
        {QFile::encodeName(runtime.path()), runtime.path()},
        {std::nullopt, fallback},
        {QFile::encodeName(openToAll), fallback}, // others may enter it
        {QFile::encodeName(link), fallback},      // not a real folder
        {QByteArray("relative/run"), fallback},
    };
    for (const Case& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
        const QString name = SingleInstance::serverName();
        const std::string where = c.runtimeDir.value_or("(unset)").toStdString();
        EXPECT_EQ(QFileInfo(name).absolutePath(), c.folder) << where;
        EXPECT_TRUE(QFileInfo(name).fileName().startsWith(fileName)) << name.toStdString();
        EXPECT_EQ(QFileInfo(name).fileName().size(), fileName.size() + 8);
    }
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the fallback folder is made private";

    // Another HOME, another name.
    ScopedEnv env("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    const QString name = SingleInstance::serverName();
    ScopedEnv otherHome("HOME", qgetenv("HOME") + "-other");
    EXPECT_NE(SingleInstance::serverName(), name);
}

TEST_F(SingleInstanceTest, AFailedListenIsLogged) {
    QTemporaryDir runtime;
    QString longFolder = runtime.path();
    while (longFolder.size() < 120)
        longFolder += "/deeper-folder";
    ASSERT_TRUE(QDir().mkpath(longFolder));
    for (QString f = longFolder; f.size() >= runtime.path().size(); f = QFileInfo(f).absolutePath())
        ::chmod(QFile::encodeName(f).constData(), 0700);
    ScopedEnv env("XDG_RUNTIME_DIR", QFile::encodeName(longFolder)); // too long for a socket address

    SingleInstance mine;
    EXPECT_FALSE(mine.listen());
    EXPECT_FALSE(mine.errorString().isEmpty());
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Single instance: cannot listen on " + SingleInstance::serverName() + ": "), 1)
        << log.toStdString();
}

TEST_F(SingleInstanceTest, NoPrivateFolderMeansNoListeningAndOneLogLine) {
    if (::getuid() != 0 || nobodyUid() == uid_t(-1))
        GTEST_SKIP() << "needs root to make a folder of another user";
    // Without XDG_RUNTIME_DIR, another user has made our fallback folder first, open to all.
    QTemporaryDir tmp;
    ::chmod(QFile::encodeName(tmp.path()).constData(), 01777);
    const QByteArray squatted =
        QFile::encodeName(QDir(tmp.path()).filePath(QStringLiteral("zelvan-%1").arg(::getuid())));
    ASSERT_EQ(::mkdir(squatted.constData(), 0777), 0);
    ::chmod(squatted.constData(), 0777);
    ASSERT_EQ(::chown(squatted.constData(), nobodyUid(), nobodyUid()), 0);
    ScopedEnv tmpdir("TMPDIR", QFile::encodeName(tmp.path()));
    ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);

    EXPECT_TRUE(SingleInstance::serverName().isEmpty());
    SingleInstance mine;
    EXPECT_FALSE(mine.listen());
    EXPECT_FALSE(SingleInstance::sendToRunning("zelvan://moodle.example/launch?key=secret"));
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Single instance: cannot listen: no private folder for the socket"), 1)
        << log.toStdString();
    EXPECT_TRUE(QDir(QFile::decodeName(squatted)).isEmpty())
        << "nothing of ours goes into another user's folder";
}

TEST_F(SingleInstanceTest, ASocketLeftByACopyThatDiedIsReplaced) {
    ChildLines first;
    first.process.start(peerProgram(), {"first"});
    ASSERT_TRUE(first.waitForLine("READY")) << first.lines.join("|").toStdString();
    ::kill(pid_t(first.process.processId()), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return first.process.state() == QProcess::NotRunning; }, 3000));
    ASSERT_TRUE(QFileInfo::exists(SingleInstance::serverName())) << "a killed copy leaves its socket file";

    EXPECT_FALSE(SingleInstance::isAnotherRunning());
    SingleInstance mine;
    EXPECT_TRUE(mine.listen()) << mine.errorString().toStdString();
    int activations = 0;
    mine.onActivate = [&] { ++activations; };
    QProcess asker;
    asker.start(peerProgram(), {"activate"});
    ASSERT_TRUE(waitFor([&] { return asker.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(activations, 1);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_FALSE(log.contains("Single instance: cannot listen")) << log.toStdString();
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
    EXPECT_TRUE(waitFor([&] { return first.process.state() == QProcess::NotRunning; }, 3000));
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
    ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning; }, 5000));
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
    QStringList urls;
    mine.onURL = [&](const QString& url, bool) {
        ++calls;
        urls << url;
    };
    mine.onActivate = [&] { ++calls; };
    mine.onQuit = [&] { ++calls; };

    auto answerTo = [](const QByteArray& bytes) {
        QLocalSocket client;
        client.connectToServer(SingleInstance::serverName());
        if (!client.waitForConnected(1000)) return QByteArray("no connection");
        client.write(bytes);
        QByteArray answer;
        waitFor([&] {
            answer += client.readAll();
            return client.state() == QLocalSocket::UnconnectedState;
        }, 3000);
        return answer;
    };
    EXPECT_EQ(answerTo("reboot\n"), QByteArray());
    EXPECT_EQ(answerTo("QUIT\n"), QByteArray());
    EXPECT_EQ(answerTo(QByteArray(70 * 1024, 'a')), QByteArray()) << "an endless line is cut off";
    EXPECT_EQ(answerTo("url zelvan://x/" + QByteArray(70 * 1024, 'a') + "\n"), QByteArray())
        << "the limit holds also when the line break comes in the same read";
    EXPECT_EQ(answerTo("activate\n"), QByteArray("ok\n"));
    EXPECT_EQ(calls, 1);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Single instance: dropped an unknown request"), 2);
    EXPECT_EQ(log.count("Single instance: dropped an over-long request"), 2);

    // URL texts arrive as sent; bytes that are not UTF-8 arrive escaped, never as empty or
    // replacement text, so that the receiver's decoding fails on them.
    struct Case {
        QByteArray sent;
        QString received;
    };
    const Case cases[] = {
        {"zelvan://exam?name=J\xC3\xBCrgen", QString::fromUtf8("zelvan://exam?name=J\xC3\xBCrgen")},
        {"zelvan://exam?x=\xFF\xFEy", "zelvan://exam?x=%FF%FEy"},
        {QByteArray("zelvan://a\0b", 11), QString::fromUtf8("zelvan://a\0b", 11)},
    };
    for (const Case& c : cases) {
        urls.clear();
        EXPECT_EQ(answerTo("url " + c.sent + "\n"), QByteArray("ok\n"));
        EXPECT_EQ(urls, QStringList{c.received}) << c.sent.toStdString();
    }
}

TEST_F(SingleInstanceTest, AnotherUserCannotReachTheSocket) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    SingleInstance mine;
    ASSERT_TRUE(mine.listen());
    int calls = 0;
    mine.onURL = [&](const QString&, bool) { ++calls; };
    mine.onQuit = [&] { ++calls; };

    for (const char* line : {"url zelvan://service.io/var?%7B%22isRecording%22:false%7D", "quit"}) {
        QProcess intruder;
        intruder.start(peerProgram(), {"raw-as-nobody", line});
        ASSERT_TRUE(waitFor([&] { return intruder.state() == QProcess::NotRunning; }, 5000));
        EXPECT_EQ(intruder.exitCode(), 4) << "the socket's folder is closed to other users";
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(SingleInstanceTest, AnotherUserCannotTakeTheNameFirst) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    ChildLines squatter;
    squatter.process.start(peerProgram(), {"squat-as-nobody", SingleInstance::serverName()});
    ASSERT_TRUE(waitFor([&] { return squatter.process.state() == QProcess::NotRunning; }, 5000))
        << squatter.lines.join("|").toStdString();
    EXPECT_EQ(squatter.process.exitCode(), 4) << "nobody may listen on our name";

    EXPECT_FALSE(SingleInstance::isAnotherRunning());
    SingleInstance mine;
    EXPECT_TRUE(mine.listen()) << mine.errorString().toStdString();
    QStringList got;
    mine.onURL = [&](const QString& url, bool) { got << url; };
    QProcess sender;
    sender.start(peerProgram(), {"send", "zelvan://moodle.example/launch"});
    ASSERT_TRUE(waitFor([&] { return sender.state() == QProcess::NotRunning; }, 5000));
    EXPECT_EQ(got, QStringList{"zelvan://moodle.example/launch"}) << "links reach us";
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
