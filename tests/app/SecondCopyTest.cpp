// The real program, several copies of it for one user: a later copy hands its link to the
// running one and ends, or asks whether to replace it.
#include "support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace zelvan;
using zelvan::test::waitFor;

namespace {


// One user's surroundings for real copies of the program: home, temporary and runtime folders
// of its own, and a service address where nothing listens (the splash waits).
struct User {
    QTemporaryDir home, tmp, runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    std::vector<std::unique_ptr<QProcess>> copies;

    explicit User(const QString& display = {}) {
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/");
        if (display.isEmpty()) {
            env.insert("QT_QPA_PLATFORM", "offscreen");
        } else {
            env.insert("DISPLAY", display);
            env.remove("QT_QPA_PLATFORM");
        }
    }
    ~User() {
        for (auto& p : copies)
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(3000);
            }
    }
    QProcess& start(const QStringList& args = {}) {
        copies.push_back(std::make_unique<QProcess>());
        QProcess& p = *copies.back();
        p.setProcessEnvironment(env);
        p.start(test::buildDir() + "/bin/zelvan", args);
        EXPECT_TRUE(p.waitForStarted());
        return p;
    }
    QString log() const {
        return test::readFile(home.path() + "/Documents/Zelvan-Logs/" +
                              QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    }
    bool waitForLog(const QString& text, int count = 1, int ms = 20000) const {
        return waitFor([&] { return log().count(text) >= count; }, ms);
    }
};

QByteArray commandLineOf(const QProcess& p) {
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(p.processId()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// There is no event loop here: ask the process directly.
bool ended(QProcess& p, int ms) {
    return p.state() == QProcess::NotRunning || p.waitForFinished(ms);
}
bool running(QProcess& p) {
    return !ended(p, 200);
}

}  // namespace

TEST(SecondCopy, HandsItsLinkToTheRunningCopyAndEnds) {
    User user;
    // The first copy is started by an LMS link whose auto-login key is its twelfth field.
    const QString lms = "zelvan:Q@QEV1-Q@Q42-Q@QAnn-Q@Q2025-03-07 09:00-Q@Q2025-03-07 11:00-Q@Q90-Q@Q"
                        "https://lms.example/mod/quiz/view.php?id=12-Q@QFinal-Q@Qx-Q@Qimg.png-Q@Qstartquiz=1";
    // It is also asked for remote debugging, which it switches off before anything starts.
    user.env.insert("QTWEBENGINE_REMOTE_DEBUGGING", "9");
    QProcess& first = user.start({"--webEngineArgs", "--remote-debugging-port=9", lms + "-Q@QS3cr3tKey"});
    user.env.remove("QTWEBENGINE_REMOTE_DEBUGGING");
    ASSERT_TRUE(user.waitForLog("[LAUNCH] SplashVC displayed")) << user.log().toStdString();
    EXPECT_EQ(
        user.log().count("Remote debugging switches were removed from the arguments and the environment"), 1);
    // The link reached the launch-link parser (the version check then waits: nobody answers).
    ASSERT_TRUE(user.waitForLog("moodle components are separated successfully", 1, 5000))
        << user.log().toStdString();
    // Nobody else can read the link, key included, from the running process.
    const QByteArray cmdline = commandLineOf(first);
    ASSERT_TRUE(cmdline.startsWith(QFile::encodeName(test::buildDir() + "/bin/zelvan")));
    EXPECT_FALSE(cmdline.contains("S3cr3t")) << cmdline.toStdString();
    EXPECT_FALSE(cmdline.contains("zelvan:Q@Q")) << cmdline.toStdString();

    QProcess& second = user.start({"zelvan://invite?event=ABC&name=Jo%20Ann"});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // The running copy's parser got it (no link of its kinds: one line).
    EXPECT_TRUE(user.waitForLog("Cannot separate moodle components from urlString", 1, 5000))
        << user.log().toStdString();

    // A link the socket cannot carry whole is refused with one line; nothing else happens
    // (no already-running question, no launch of its own).
    QProcess& third = user.start({"zelvan://invite?event=ABC\nquit"});
    ASSERT_TRUE(ended(third, 10000)) << "the copy must not stay behind a question";
    EXPECT_EQ(third.exitCode(), 1);
    EXPECT_EQ(user.log().count("Launch link refused: it cannot be handed to the running copy whole: "
                               "zelvan://invite?event=ABC%0Aquit"),
              1)
        << user.log().toStdString();

    // A desktop link cannot switch the capture warning: it is ignored with one line.
    QProcess& fourth = user.start({"zelvan://service.io/var?%7B%22isRecording%22:true%7D"});
    ASSERT_TRUE(fourth.waitForFinished(10000));
    EXPECT_TRUE(user.waitForLog("Ignoring a service.io link", 1, 5000));

    EXPECT_TRUE(running(first));
    const QString log = user.log();
    EXPECT_EQ(log.count("[LAUNCH] applicationDidFinishLaunching"), 1) << "later copies launch nothing";
    EXPECT_FALSE(log.contains("S3cr3t"));
}

TEST(SecondCopy, YesEndsTheRunningCopyAndLeavesExactlyOne) {
    const QByteArray display = qgetenv("ZELVAN_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "needs the X display of ZELVAN_TEST_DISPLAY";
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty())
        GTEST_SKIP() << "needs xdotool (scripts/install-deps.sh)";
    User user(QString::fromLocal8Bit(display));
    auto xdo = [&](const QStringList& args) {
        QProcess p;
        p.setProcessEnvironment(user.env);
        p.start(xdotool, args);
        p.waitForFinished(15000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };

    QProcess& first = user.start();
    ASSERT_TRUE(user.waitForLog("[LAUNCH] SplashVC displayed")) << user.log().toStdString();
    QProcess& second = user.start();
    // The second copy asks, on top of the first copy's window. (The search is repeated rather than
    // left to xdotool's own waiting: a window that goes while xdotool looks at it ends its search.)
    QString question;
    test::waitFor(
        [&] {
            question = xdo({"search", "--all", "--onlyvisible", "--pid", QString::number(second.processId()),
                            "--name", "^Zelvan$"})
                           .section('\n', 0, 0);
            return !question.isEmpty();
        },
        20000);
    ASSERT_FALSE(question.isEmpty()) << "no already-running question";
    // "No" is the default; Tab moves to "Yes". The keys go to the question's window itself,
    // whichever window has the focus.
    xdo({"key", "--window", question, "Tab", "space"});

    ASSERT_TRUE(ended(first, 15000)) << "the first copy must end: " << user.log().toStdString();
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    ASSERT_TRUE(user.waitForLog("[LAUNCH] SplashVC displayed", 2)) << user.log().toStdString();
    EXPECT_TRUE(running(second)) << "the second copy goes on";
    EXPECT_FALSE(user.log().contains("Unable to take over the single-instance socket"));

    // The survivor is the one that now receives links.
    QProcess& third = user.start({"zelvan://invite?event=XYZ&name=Al"});
    ASSERT_TRUE(third.waitForFinished(20000)) << user.log().toStdString();
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_TRUE(user.waitForLog("Cannot separate moodle components from urlString", 1, 5000));
    EXPECT_TRUE(running(second));
}
