/*
 * Tests the application delegate through a host and a splash road whose answers each test may
 * replace, on a virtual clock that moves only when a test advances it. Each test gets a fresh
 * delegate, its own home and its own TMPDIR, so the temporary exam root lies inside it. Most
 * checks read the log file with each line's prefix cut off and compare the lines a step wrote. The
 * cases cover watch-service callbacks, launch links and how they are masked in the log, the launch
 * sequence and machine description, the splash, the already-running question and the watch service
 * start.
 */
#include "app/AppDelegate.h"
#include "app/LaunchLinkText.h"
#include "app/SplashVC.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/Connectivity.h"
#include "platform/MachineInfo.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <future>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

using namespace zelvan;
using namespace std::chrono_literals;

namespace {

// The delegate's host with each answer replaceable; what a test leaves unset answers as built in.
struct TestHost : AppDelegate::Host {
    // When a replacement is set, it is called instead of the host's own answer. Assigning {} to
    // the struct brings all of them back.
    struct Replaced {
        std::function<bool(const QString& yunet, const QString& sface)> loadFaceModels;
        std::function<void(const QString& text)> openLaunchLink;
        std::function<bool()> isAnotherInstanceRunning;
        std::function<void()> terminateOtherInstance;
        std::function<void()> activateOtherInstance;
        std::function<void()> stopWatchService;
        std::function<std::optional<QString>()> startWatchService;
    } replaced;

    bool loadFaceModels(const QString& yunet, const QString& sface) override {
        return replaced.loadFaceModels ? replaced.loadFaceModels(yunet, sface)
                                       : Host::loadFaceModels(yunet, sface);
    }
    void openLaunchLink(const QString& text) override {
        if (replaced.openLaunchLink) replaced.openLaunchLink(text);
        else Host::openLaunchLink(text);
    }
    // When unset, no other copy is running, so the already-running question never appears; the
    // terminate, activate and stop calls below do nothing when unset.
    bool isAnotherInstanceRunning() override {
        return replaced.isAnotherInstanceRunning ? replaced.isAnotherInstanceRunning() : false;
    }
    void terminateOtherInstance() override {
        if (replaced.terminateOtherInstance) replaced.terminateOtherInstance();
    }
    void activateOtherInstance() override {
        if (replaced.activateOtherInstance) replaced.activateOtherInstance();
    }
    void stopWatchService() override {
        if (replaced.stopWatchService) replaced.stopWatchService();
    }
    std::optional<QString> startWatchService() override {
        return replaced.startWatchService ? replaced.startWatchService() : Host::startWatchService();
    }
};

// Where a splash of a test leads: the version and the screens each test gives.
struct TestSplash : SplashRoad {
    std::function<void(std::function<void(std::optional<NewVersion>)>)> version;
    std::function<ui::ViewController*(const NewVersion&)> newVersionScreen;
    std::function<ui::ViewController*()> loginScreen;

    // When unset, the version check answers at once with no newer version, and screens left unset
    // are null.
    void checkVersion(std::function<void(std::optional<NewVersion>)> done) override {
        if (version) version(std::move(done));
        else done(std::nullopt);
    }
    ui::ViewController* makeNewVersionScreen(const NewVersion& v) override {
        return newVersionScreen ? newVersionScreen(v) : nullptr;
    }
    ui::ViewController* makeLoginScreen() override { return loginScreen ? loginScreen() : nullptr; }
};

struct Fixture : ::testing::Test {
    TestHost host;
    TestSplash road;
    test::TempHome home;
    QTemporaryDir tmp; // TMPDIR for the test: the start-up removes the temporary exam root in it
    std::optional<QByteArray> oldTmp;
    VirtualScheduler clock;
    void SetUp() override {
        // TMPDIR is pointed at tmp before the cached temporary exam root is reset, so the root is
        // computed again under it. The old value, or its absence, is kept so it can be restored.
        if (qEnvironmentVariableIsSet("TMPDIR"))
            oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        GlobalConstants::resetTempExamRootForTesting();
        // Every timer of the delegate runs on clock, so delays such as the half second before a
        // launch link are stepped exactly.
        Scheduler::setShared(&clock);
        test::fresh<AppDelegate>(host);
    }
    void TearDown() override {
        if (oldTmp)
            qputenv("TMPDIR", *oldTmp);
        else
            qunsetenv("TMPDIR");
        GlobalConstants::resetTempExamRootForTesting();
        Scheduler::setShared(nullptr);
        platform::Connectivity::setProbe(nullptr);
        // Windows are deleted through deleteLater and the deferred deletes are flushed at once, so
        // no window of one test is still a top-level widget in the next.
        for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        test::fresh<AppDelegate>();
    }
    QStringList logLines() {
        QStringList out;
        // Everything up to and including the "/> " that ends a line's prefix is cut, leaving only
        // the message. A line without that marker loses just its first two characters, since
        // indexOf gives -1.
        for (const QString& l : test::readFile(Logger::shared().path()).split('\n', Qt::SkipEmptyParts))
            out << l.mid(l.indexOf("/> ") + 3);
        return out;
    }
};

using AppDelegateTest = Fixture;

}  // namespace

TEST_F(AppDelegateTest, ServiceCallbacksChangeTheStateOnlyWhenWellFormedAndFromTheService) {
    auto& d = AppDelegate::shared();
    d.didFinishedLaunch = true;
    std::vector<bool> heard;
    QObject owner;
    // The observer is told the current value when it is added, then each change, so heard records
    // false first.
    d.isRecording.addObserver(&owner, [&](const bool& v) { heard.push_back(v); });
    ASSERT_EQ(heard, std::vector<bool>{false});  // isOnFirst: told at once

    struct Case {
        QString url;
        bool expected;       // the state afterwards
        QString logPrefix;   // the one line written (a change of the state is logged), empty for none
    };
    // Only a well-formed object changes the state. A text value, an array, broken JSON or a number
    // out of range each logs its own failure and leaves true, and a URL without a query writes
    // nothing.
    const Case cases[] = {
        {"zelvan://service.io/var?%7B%22isRecording%22:true%7D", true, "Watch service: the screen is captured"},
        {"zelvan://service.io/var?%7B%22isRecording%22:%22yes%22%7D", true, "Unknown objects `"},
        {"zelvan://service.io/var?%5B1,2%5D", true,
         "FAILED to DECODE url: zelvan://service.io/var?%5B1,2%5D"},
        {"zelvan://service.io/var?%7Bnot-json", true,
         "Decoding url `zelvan://service.io/var?%7Bnot-json` failed with error `"},
        {"zelvan://service.io/var?%7B%22isRecording%22:1e400%7D", true,
         "Decoding url `zelvan://service.io/var?%7B%22isRecording%22:1e400%7D` failed with error `"},
        {"zelvan://service.io/var", true, ""},
        {"zelvan://service.io/var?%7B%22isRecording%22:false%7D", false,
         "Watch service: the screen is no longer captured"},
    };
    for (const Case& c : cases) {
        int before = logLines().size();
        d.openURLs({c.url}, UrlSource::watchService);
        EXPECT_EQ(d.isRecording.value(), c.expected) << c.url.toStdString();
        QStringList lines = logLines().mid(before);
        if (c.logPrefix.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << c.url.toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1) << c.url.toStdString();
            EXPECT_TRUE(lines[0].startsWith(c.logPrefix)) << lines[0].toStdString();
        }
    }
    // Seven cases give only two changes after the first false: true, then false.
    EXPECT_EQ(heard, (std::vector<bool>{false, true, false}));

    // The same URL arriving as a desktop link is ignored: a web page must not switch the warning off.
    d.openURLs({"zelvan://service.io/var?%7B%22isRecording%22:true%7D"}, UrlSource::desktop);
    EXPECT_FALSE(d.isRecording.value());
}

TEST_F(AppDelegateTest, ACallbackThatStartsTheApplicationEndsItAndTheService) {
    auto& d = AppDelegate::shared();
    int stops = 0, quits = 0;
    host.replaced.stopWatchService = [&] { ++stops; };
    QObject::connect(&d, &AppDelegate::quitRequested, [&] { ++quits; });
    // Unlike the first test, didFinishedLaunch is left as the fresh delegate has it.
    d.openURLs({"zelvan://service.io/var?%7B%22isRecording%22:true%7D"}, UrlSource::watchService);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(d.isRecording.value());
    EXPECT_EQ(logLines().last(), "Terminating...");
}

TEST_F(AppDelegateTest, LaunchLinksReachTheParserHalfASecondLaterAsTheirOwnTextDecoded) {
    auto& d = AppDelegate::shared();
    QStringList got;
    host.replaced.openLaunchLink = [&](const QString& t) { got << t; };
    d.openURLs({"zelvan://exam?name=J%C3%BCrgen%20K"}, UrlSource::desktop);
    EXPECT_TRUE(d.didFinishedLaunch);
    // The link is held 500 ms: at 499 ms nothing has arrived, and the last millisecond hands it
    // over.
    clock.advance(499ms);
    EXPECT_TRUE(got.isEmpty());
    clock.advance(1ms);
    EXPECT_EQ(got, QStringList{QString::fromUtf8("zelvan://exam?name=Jürgen K")});

    struct Case {
        QString link;
        std::optional<QString> parsed; // nothing: refused with "Cannot remove percent encoding"
    };
    // Only percent escapes are decoded: %20 becomes a space, %2B a plus, %25 a percent sign, and
    // %00 a NUL kept inside the text, hence the explicit length 18.
    const Case cases[] = {
        // No letter case, escape or separator is rewritten on the way.
        {"zelvan://!sprnt!-Q@QAbC12/Jo%20Ann", QString("zelvan://!sprnt!-Q@QAbC12/Jo Ann")},
        {"ZELVAN:Q@QEv1-Q@QSt%2B1-Q@QAnn%20B", QString("ZELVAN:Q@QEv1-Q@QSt+1-Q@QAnn B")},
        {"zelvan:Q@Qa%25zz-Q@Qb", QString("zelvan:Q@Qa%zz-Q@Qb")},
        {"zelvan://exam?x=%00y", QString::fromUtf8("zelvan://exam?x=\0y", 18)},
        // Links QUrl cannot parse, and escapes that are not UTF-8, go no further.
        {"zelvan://" + QString(300, 'a') + "/x", std::nullopt},
        {"zelvan://[::zz]/x", std::nullopt},
        {QString::fromUtf8("zelvan://a\0b/x", 14), std::nullopt},
        {"zelvan://exam?x=%FF%FE", std::nullopt},
    };
    for (const Case& c : cases) {
        got.clear();
        const int before = logLines().size();
        d.openURLs({c.link}, UrlSource::desktop);
        // One second covers the 500 ms delay. A refused link must write exactly one log line, and
        // a parsed one none.
        clock.advance(1s);
        if (c.parsed) {
            EXPECT_EQ(got, QStringList{*c.parsed}) << c.link.toStdString();
            EXPECT_EQ(logLines().size(), before);
        } else {
            EXPECT_TRUE(got.isEmpty()) << c.link.toStdString();
            EXPECT_EQ(logLines().mid(before), QStringList{"Cannot remove percent encoding"});
        }
    }
}

TEST_F(AppDelegateTest, LinksInTheLogNeverShowTheKey) {
    const QString lms = "zelvan:Q@QEV1-Q@Q42-Q@QAnn-Q@Q2025-03-07 09:00-Q@Q2025-03-07 11:00-Q@Q90-Q@Q"
                        "https://lms.example/mod/quiz/view.php?id=12-Q@QFinal-Q@Qx-Q@Qimg.png-Q@Q";
    struct Case {
        QString link, logged;
    };
    // The key is masked to the end of the link whether it follows autokey= or stands as a field
    // after -Q@Q, and each field after it is masked too. A Key= query masks everything after it,
    // other links pass unchanged, and control characters are percent-encoded.
    const Case cases[] = {
        {lms + "startquiz=1?autokey=S3cr3t", lms + "startquiz=1?autokey=***"},
        {lms + "startquiz=1?autokey=a&b=c", lms + "startquiz=1?autokey=***"}, // an encoded "&" in the key
        {lms + "startquiz=1-Q@QS3cr3t", lms + "startquiz=1-Q@Q***"},          // the key as field 12
        {lms + "startquiz=1-Q@QS3cr3t-Q@Qmore", lms + "startquiz=1-Q@Q***-Q@Q***"},
        {"zelvan://x?Key=abc&name=Jo", "zelvan://x?Key=***"},
        {"zelvan://!sprnt!-Q@QAbC12/Jo Ann", "zelvan://!sprnt!-Q@QAbC12/Jo Ann"},
        {QString::fromUtf8("zelvan://x?a=\0b\nc", 17), "zelvan://x?a=%00b%0Ac"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LaunchLinkText::forLog(c.link), c.logged) << c.link.toStdString();

    // Without a parser the link is only logged, masked like that.
    auto& d = AppDelegate::shared();
    // %26 is an encoded "&" inside the key. The service.io link comes from the desktop, so it is
    // only logged, masked, and ignored.
    d.openURLs({lms + "startquiz=1-Q@QS3cr%26t"}, UrlSource::desktop);
    d.openURLs({"zelvan://service.io/var?key=S3cr3t"}, UrlSource::desktop);
    clock.advance(1s);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_TRUE(log.contains("Launch link received: " + lms + "startquiz=1-Q@Q***")) << log.toStdString();
    EXPECT_TRUE(log.contains("Ignoring a service.io link that did not come from the watch service: "
                             "zelvan://service.io/var?key=***"));
    // No part of either key may appear anywhere in the log.
    EXPECT_FALSE(log.contains("S3cr")) << log.toStdString();
}

TEST_F(AppDelegateTest, StartUpWritesTheLaunchLinesInOrderAndTheMachineDescription) {
    // Last run's temporary exam root, with a link to a folder outside it.
    QTemporaryDir outside;
    test::writeFile(outside.filePath("keep.txt"), "keep");
    // A leftover event folder in last run's root holds a symbolic link to a folder outside it,
    // whose file must survive the removal at start-up.
    const QString leftover = GlobalConstants::tempExamRoot() + "Old Event";
    QDir().mkpath(leftover);
    QFile::link(outside.path(), leftover + "/link");
    auto& d = AppDelegate::shared();
    QString yunet, sface;
    host.replaced.loadFaceModels = [&](const QString& a, const QString& b) {
        yunet = a;
        sface = b;
        return true;
    };
    platform::Connectivity::setProbe([] { return true; });
    d.applicationDidFinishLaunching();
    // The models load on a worker thread once the splash is up.
    ASSERT_TRUE(test::waitFor([&] { return logLines().contains("[LAUNCH] Face recognition models loaded OK"); }, 10000));
    QStringList launch;
    for (const QString& l : logLines())
        if (l.startsWith("[LAUNCH] "))
            launch << l;
    struct utsname u;
    ASSERT_EQ(::uname(&u), 0);
    // The launch lines must come in this order; yunet and sface are the paths the replaced loader
    // received.
    const QStringList expected{"[LAUNCH] applicationDidFinishLaunching — start",
                               "[LAUNCH] macOS: " + platform::describeMachine().os,
                               "[LAUNCH] CPU arch: " + QString::fromLatin1(u.machine),
                               "[LAUNCH] Build variant: M1",
                               "[LAUNCH] App version: " + GlobalConstants::appVersion() + ", release: 2",
                               "[LAUNCH] launchApp() — start",
                               "[LAUNCH] yunet model: " + yunet,
                               "[LAUNCH] sface model: " + sface,
                               "[LAUNCH] privateFrameworksPath unavailable",
                               "[LAUNCH] Cleaning temp directory...",
                               "[LAUNCH] Temp directory removed OK",
                               "[LAUNCH] Creating SplashVC...",
                               "[LAUNCH] SplashVC displayed — launchApp() complete",
                               "[LAUNCH] Loading face recognition models...",
                               "[LAUNCH] Face recognition models loaded OK"};
    EXPECT_EQ(launch, expected);
    EXPECT_FALSE(QFileInfo::exists(leftover)) << "the temporary exam root is removed at start";
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("keep.txt"))) << "removal never follows a link";
    EXPECT_TRUE(yunet.endsWith("face_detection_yunet_2023mar.onnx"));
    EXPECT_TRUE(sface.endsWith("face_recognition_sface_2021dec.onnx"));

    // Reads system_info.txt from the test home's documents. It is framed by lines of 31 dashes and
    // has no final newline; a Local: line comes second and the IP line eighth, and it ends with
    // six fixed lines.
    QString info = test::readFile(QDir(home.documents()).filePath("system_info.txt"));
    QStringList lines = info.split('\n');
    EXPECT_FALSE(info.endsWith('\n'));
    EXPECT_EQ(lines.first(), QString(31, '-'));
    EXPECT_TRUE(lines[1].startsWith("Local: "));
    EXPECT_TRUE(lines[7].startsWith("IP: "));
    const QStringList tail{QString(31, '-'), "App: Zelvan", "Version: 1.0", "Release: 2", "Build: M1",
                           QString(31, '-')};
    EXPECT_EQ(lines.mid(lines.size() - 6), tail);
    ASSERT_NE(d.window, nullptr);
    // The splash window opens at 703 by 521.
    EXPECT_EQ(d.window->size(), QSize(703, 521));
}

TEST_F(AppDelegateTest, TheSplashShowsBeforeTheFaceModelsLoadOnAThreadOfTheirOwn) {
    auto& d = AppDelegate::shared();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Set from inside the loader, so its value tells which thread the load ran on; loads counts
    // finished loads.
    std::atomic<bool> onMainThread{true};
    std::atomic<int> loads{0};
    host.replaced.loadFaceModels = [&](const QString&, const QString&) {
        onMainThread = QThread::currentThread() == qApp->thread();
        // The loader blocks here until release is set, keeping the load unfinished while the
        // splash is checked.
        released.wait();
        ++loads;
        return true;
    };
    platform::Connectivity::setProbe([] { return true; });
    d.applicationDidFinishLaunching();
    // The load is held: the splash is up all the same, and nothing claims the models loaded.
    ASSERT_NE(d.window, nullptr);
    EXPECT_TRUE(d.window->isVisible());
    EXPECT_TRUE(logLines().contains("[LAUNCH] SplashVC displayed — launchApp() complete"));
    // Posted events run, yet the held load has still not logged success.
    QApplication::processEvents();
    EXPECT_FALSE(logLines().contains("[LAUNCH] Face recognition models loaded OK"));
    release.set_value();
    ASSERT_TRUE(test::waitFor([&] { return logLines().contains("[LAUNCH] Face recognition models loaded OK"); }, 10000));
    EXPECT_FALSE(onMainThread) << "the models load on a worker thread";

    // A second launch of the run (the other copy ended) loads them again, after the first load.
    d.launchApp();
    ASSERT_TRUE(test::waitFor([&] { return logLines().count("[LAUNCH] Face recognition models loaded OK") == 2; }, 10000));
    EXPECT_EQ(loads, 2);

    // A load that fails says nothing of success.
    host.replaced.loadFaceModels = [](const QString&, const QString&) { return false; };
    d.launchApp();
    // Making a fresh delegate waits for the failing load, so the counts below are final: three
    // starts and two successes.
    test::fresh<AppDelegate>(host);  // waits for the load
    QApplication::processEvents();
    EXPECT_EQ(logLines().count("[LAUNCH] Face recognition models loaded OK"), 2);
    EXPECT_EQ(logLines().count("[LAUNCH] Loading face recognition models..."), 3);
}

namespace {
// Removes a tree of any depth, one folder at a time relative to its parent.
void removeTreeAt(int parent, const char* name) {
    // O_NOFOLLOW keeps a link from being entered: opening fails for a link or a file, which is
    // then unlinked as a file.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    // fdopendir takes the descriptor it is given and closedir closes it, so a duplicate is handed
    // over and fd stays open for the children below.
    if (DIR* dir = ::fdopendir(::dup(fd))) {
        // Names are gathered first and removed only after the directory is closed, so removals do
        // not disturb the reading.
        std::vector<std::string> entries;
        while (struct dirent* e = ::readdir(dir))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.push_back(e->d_name);
        ::closedir(dir);
        // Each child is opened relative to fd, so no path ever grows longer than one name.
        for (const std::string& e : entries)
            removeTreeAt(fd, e.c_str());
    }
    ::close(fd);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}
}  // namespace

TEST_F(AppDelegateTest, AFailedRemovalOfTheTempRootLogsTheErrorsOwnDescription) {
    // A tree deeper than a path may be long cannot be removed by path.
    const QByteArray root = QFile::encodeName(QDir::cleanPath(GlobalConstants::tempExamRoot()));
    int fd = ::open(root.constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string piece(200, 'd');
    for (int depth = 0; depth < 25; ++depth) {
        // Each folder is made and opened relative to the last one's descriptor, so building the
        // tree never needs the long path.
        ASSERT_EQ(::mkdirat(fd, piece.c_str(), 0700), 0);
        const int next = ::openat(fd, piece.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);

    AppDelegate::shared().launchApp();
    // The logged error must be the system's own text for ENAMETOOLONG.
    EXPECT_TRUE(logLines().contains("[LAUNCH] ERROR removing temp dir: " +
                                    QString::fromLocal8Bit(std::strerror(ENAMETOOLONG))))
        << logLines().join("\n").toStdString();
    // Cleanup works relative to descriptors, since the tree cannot be removed by path.
    removeTreeAt(AT_FDCWD, root.constData());
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(root)));
}

TEST_F(AppDelegateTest, SplashWaitsForConnectivityThenShowsTheLogin) {
    bool online = false;
    // The probe reads online at each check, so a later switch is seen by the splash's next check.
    platform::Connectivity::setProbe([&] { return online; });
    int logins = 0;
    road.loginScreen = [&]() -> ui::ViewController* {
        ++logins;
        return new ui::ViewController();
    };
    road.version = [](std::function<void(std::optional<NewVersion>)> done) { done(std::nullopt); };
    auto& d = AppDelegate::shared();
    d.presentInNewWindow(new SplashVC(road), "splash");
    QApplication::processEvents();
    auto* w = qobject_cast<ui::Window*>(d.window.data());
    ASSERT_NE(w, nullptr);
    // After one second offline, the splash shows the connection error instead of going on.
    clock.advance(1s);
    auto* err = qobject_cast<SystemErrorVC*>(w->contentViewController());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->errorTitle, "Connection Failed");
    EXPECT_EQ(err->message, "Check Your Internet Connection and Try again later");
    // Five more seconds offline bring no login. One second after coming online the login appears
    // once, and ten seconds later the checking has stopped.
    clock.advance(5s);
    EXPECT_EQ(logins, 0);
    online = true;
    clock.advance(1s);
    EXPECT_EQ(logins, 1);
    clock.advance(10s);
    EXPECT_EQ(logins, 1);  // the re-test stopped at its first success
    EXPECT_EQ(w->contentViewController()->identifier, "login");
}

TEST_F(AppDelegateTest, ANewerVersionReplacesTheSplash) {
    road.version = [](std::function<void(std::optional<NewVersion>)> done) {
        done(NewVersion{3, "https://example.org/zelvan.deb"});
    };
    QString link;
    road.newVersionScreen = [&](const NewVersion& v) -> ui::ViewController* {
        link = v.link;
        return new ui::ViewController();
    };
    auto& d = AppDelegate::shared();
    d.presentInNewWindow(new SplashVC(road), "splash");
    QApplication::processEvents();
    // After one second the version's link reaches the new-version screen, which replaces the
    // splash.
    clock.advance(1s);
    EXPECT_EQ(link, "https://example.org/zelvan.deb");
    EXPECT_EQ(qobject_cast<ui::Window*>(d.window.data())->contentViewController()->identifier, "NewVersionVC");
}

TEST_F(AppDelegateTest, AlreadyRunningQuestionDecidesWhichCopySurvives) {
    struct Case {
        QString button;
        bool otherStillThere;
        int terminated, activated, quits;
        bool launched; // this copy goes on, and then opens the link it was started with
    };
    // "No" while the other copy still runs activates it and quits this one. "Yes" ends the other
    // copy and goes on. Once the other copy is gone, either answer goes on.
    const Case cases[] = {
        {"No", true, 0, 1, 1, false},
        {"Yes", true, 1, 0, 0, true},
        {"No", false, 0, 0, 0, true},  // the first copy has gone meanwhile: go on whatever the answer
    };
    platform::Connectivity::setProbe([] { return true; });
    const QString link = "zelvan://!sprnt!-Q@QAbC12/Jo%20Ann";
    for (const Case& c : cases) {
        // Replacements and the delegate are made afresh for each case, so no counter or connection
        // from an earlier case is reached.
        host.replaced = {};
        test::fresh<AppDelegate>(host);
        auto& d = AppDelegate::shared();
        bool other = true;
        int terminated = 0, activated = 0, quits = 0;
        QStringList opened;
        host.replaced.isAnotherInstanceRunning = [&] { return other; };
        host.replaced.terminateOtherInstance = [&] { ++terminated; };
        host.replaced.activateOtherInstance = [&] { ++activated; };
        host.replaced.openLaunchLink = [&](const QString& t) { opened << t; };
        QObject::connect(&d, &AppDelegate::quitRequested, [&] { ++quits; });
        d.applicationDidFinishLaunching({link});
        QMessageBox* box = d.appTerminationAlert();
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->defaultButton()->text(), "No") << "Return never ends the running copy";
        EXPECT_EQ(box->text(),
                  "The Zelvan application is already running, Do you want to close it and open another one?");
        // Nothing else happens until it is answered: no window, and the link waits.
        clock.advance(5s);
        EXPECT_EQ(d.window, nullptr);
        EXPECT_TRUE(opened.isEmpty());
        // Whether the other copy still runs is set only now, after the question is shown, as it
        // would be if that copy ended meanwhile.
        other = c.otherStillThere;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == c.button) b->click();
        // A launched copy hands over its start-up link, decoded, after the delay.
        clock.advance(1s);
        EXPECT_EQ(terminated, c.terminated) << c.button.toStdString();
        EXPECT_EQ(activated, c.activated);
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(d.window != nullptr, c.launched);
        EXPECT_EQ(opened, c.launched ? QStringList{"zelvan://!sprnt!-Q@QAbC12/Jo Ann"} : QStringList{});
    }
}

TEST_F(AppDelegateTest, WatchServiceStartRunsTheContinuationOrShowsTheAlert) {
    auto& d = AppDelegate::shared();
    int continued = 0;
    // An empty result means the service started, so the continuation runs once the pending tasks
    // run.
    host.replaced.startWatchService = [] { return std::optional<QString>(); };
    auto* screen = new ui::ViewController();
    d.presentInNewWindow(screen, "login");
    d.startWatchService(screen, [&] { ++continued; });
    clock.runPending();
    EXPECT_EQ(continued, 1);

    // An error text skips the continuation and shows an alert quoting that text; its first button
    // leaves the window hidden.
    host.replaced.startWatchService = [] { return std::optional<QString>("No such file or directory"); };
    d.startWatchService(screen, [&] { ++continued; });
    clock.runPending();
    EXPECT_EQ(continued, 1);
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Unable to launch Zelvan Service");
    EXPECT_EQ(box->informativeText(), "Launching Service failed with Error `No such file or directory`");
    box->buttons().first()->click();
    clock.runPending();
    EXPECT_FALSE(d.window->isVisible());
}
