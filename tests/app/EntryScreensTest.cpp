// The login screen, the brand presentation and the session guard, against the local exam
// server, with the application's own wiring (program monitor, recording-program alert).
#include "app/AppDelegate.h"
#include "app/LaunchLinks.h"
#include "app/Road.h"
#include "checks/CheckServices.h"
#include "checks/GoodLuckExamVC.h"
#include "core/GlobalConstants.h"
#include "core/LaunchLink.h"
#include "core/LocalStore.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/Exam.h"
#include "exam/Warnings.h"
#include "server/AdvertisementVC.h"
#include "server/EntrySteps.h"
#include "server/LoginVC.h"
#include "server/Network.h"
#include "server/NewVersionVC.h"
#include "server/Response.h"
#include "support/ExamServerFixture.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "tools/exam-server/Zip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMediaPlayer>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace std::chrono_literals;
using test::waitFor;

namespace {

QMessageBox* openAlert() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

void press(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) b->click();
}

// The application's hand-ons, with the watch service started at once (it has its own tests) and
// the check screen counted; a test may replace a step. One for the process, as the delegate whose
// watch service it reaches: a launch link still on its way when a test ends finds it.
struct TestEntry : RoadEntry {
    using RoadEntry::RoadEntry;
    std::function<void(ui::ViewController*, std::function<void()>)> watchService;
    std::function<ui::ViewController*()> checkScreen;
    std::function<void()> companion;

    void startWatchService(ui::ViewController* screen, std::function<void()> next) override {
        if (watchService) watchService(screen, std::move(next));
        else next();
    }
    ui::ViewController* makeCheckScreen() override { return checkScreen ? checkScreen() : nullptr; }
    void showCompanionPairing() override {
        if (companion) companion();
        else RoadEntry::showCompanionPairing();
    }
    void clear() {
        watchService = nullptr;
        checkScreen = nullptr;
        companion = nullptr;
    }
};

TestEntry& testEntry() {
    static auto* checks = new SystemCheckServices();
    static auto* entry = new TestEntry(AppDelegate::shared(), *checks);
    return *entry;
}

struct EntryScreens : ::testing::Test {
    test::TempHome home;
    int checkScreens = 0;

    void SetUp() override {
        GlobalConstants::resetTempExamRootForTesting();
        test::fresh<Response>();
        test::fresh<Exam>();
        TestEntry& entry = testEntry();
        entry.clear();
        entry.checkScreen = [this]() -> ui::ViewController* {
            ++checkScreens;
            return nullptr;
        };
    }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) w->deleteLater();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        testEntry().clear();
        Scheduler::setShared(nullptr);
        GlobalConstants::resetTempExamRootForTesting();
    }

    // A login screen in its own window, as the application shows it.
    LoginVC* showLogin(std::optional<QString> code = std::nullopt,
                       std::optional<QString> name = std::nullopt) {
        auto* login = new LoginVC(testEntry(), code, name);
        auto* window = new ui::Window();
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setContentViewController(login);
        window->show();
        return login;
    }
    // The work queued on the main thread up to now has run: a marker posted behind it has.
    static bool settle() {
        bool done = false;
        Scheduler::shared().post([&] { done = true; });
        return waitFor([&] { return done; });
    }
    // The client has the server's answer to a request sent now. Answers the server gave before
    // it reached the client first, and their work was queued on the main thread ahead of its.
    static bool answerAfter(const test::ExamServerFixture& server) {
        HTTPRequest marker;
        marker.url = QUrl(server.baseURL() + "admin/requests");
        bool back = false;
        Network::sendForData(marker, [&](const std::optional<QByteArray>&) { back = true; });
        return waitFor([&] { return back; });
    }
    static void type(LoginVC* login, const QString& code, const QString& name) {
        login->loginView()->textFieldUserName->setText(code);
        login->loginView()->textFieldEventName->setText(name);
    }
};

}  // namespace

TEST_F(EntryScreens, LoginSendsTrimmedTextsAndEmptiesTheFieldsOnARefusal) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();

    // Blank fields: a message under the fields, nothing sent, the text stays.
    LoginVC* login = showLogin();
    LoginView* v = login->loginView();
    type(login, "   ", "Ann");
    login->didTappedLogin();
    EXPECT_EQ(v->labelError->text(), "Event code cannot be empty!");
    EXPECT_EQ(v->constrainLabelErrorSpace, 18);
    type(login, "CODE", " \t ");
    login->didTappedLogin();
    EXPECT_EQ(v->labelError->text(), "Name cannot be empty!");
    EXPECT_EQ(v->textFieldUserName->text(), "CODE");

    // An invitation's fixed fields, refused by the server: emptied and open for typing again.
    LoginVC* invited = showLogin(QString("NOPE-9"), QString("Ann Lee"));
    LoginView* iv = invited->loginView();
    EXPECT_FALSE(iv->textFieldUserName->isEnabled());
    EXPECT_FALSE(iv->textFieldEventName->isEnabled());
    invited->didTappedLogin();
    EXPECT_TRUE(iv->progerssBar->isVisible());
    EXPECT_FALSE(iv->buttonLogin->isVisible());
    ASSERT_TRUE(waitFor([&] { return iv->labelError->isVisible(); }, 20000));
    EXPECT_EQ(iv->labelError->text(), "Event code maybe incorrect");
    for (QLineEdit* f : {iv->textFieldUserName, iv->textFieldEventName}) {
        EXPECT_TRUE(f->text().isEmpty());
        EXPECT_TRUE(f->isEnabled());
    }
    EXPECT_FALSE(iv->progerssBar->isVisible());
    EXPECT_TRUE(iv->buttonLogin->isVisible());

    // Padded texts arrive trimmed, are stored so, and the check screen follows.
    type(login, "  5D2E7B0C41F3A98E6C07B2D \n", "\t Ann Lee  ");
    login->didTappedLogin();
    ASSERT_TRUE(waitFor([&] { return checkScreens == 1; }, 20000));
    const nlohmann::json sent = server.requests("mod_api/add_not_reg_student_new/");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["fields"]["e_code"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(sent[1]["fields"]["s_name"], "Ann Lee");
    EXPECT_EQ(LocalStore::get(LocalStore::eventCodeKey).toString(), "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(LocalStore::get(LocalStore::eventUserNameKey).toString(), "Ann Lee");
    EXPECT_EQ(Response::shared().event().studentName, "Ann Lee");
    // On success the screen stays busy until the next screen takes its place.
    EXPECT_TRUE(v->progerssBar->isVisible());
}

TEST_F(EntryScreens, TheLoginWindowShowsTheWholeTrialCode) {
    // The login as the application opens it: in its 703 x 521 window.
    auto* login = new LoginVC(testEntry(), std::nullopt, std::nullopt);
    AppDelegate::shared().presentInNewWindow(login, "login");
    QWidget* window = login->window();
    ASSERT_TRUE(waitFor([&] { return window->isVisible(); }, 10000));
    QApplication::processEvents();
    ASSERT_EQ(window->size(), QSize(703, 521));
    LoginView* v = login->loginView();
    QLabel* label = v->trialCodeLabel;
    ASSERT_TRUE(label->isVisible());
    EXPECT_EQ(label->text(), "Use this event code for trial exam: 5D2E7B0C41F3A98E6C07B2D");
    // The label has the height its lines need at its width, at most two lines, all of it inside
    // its box and the box inside the window.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    const QFontMetrics metrics(label->font());
    const QRect needed = metrics.boundingRect(QRect(0, 0, label->contentsRect().width(), 10000),
                                              Qt::TextWordWrap | Qt::AlignCenter, label->text());
    EXPECT_LE(needed.height(), 2 * metrics.lineSpacing());
    EXPECT_LE(needed.height(), label->contentsRect().height());
    EXPECT_TRUE(v->trialCodeBox->rect().contains(label->geometry()));
    EXPECT_TRUE(window->rect().contains(QRect(v->trialCodeBox->mapTo(window, QPoint(0, 0)), v->trialCodeBox->size())));
}

TEST_F(EntryScreens, AServerThatStartsLateKeepsTheLoginBusyThenGoesOn) {
    const int port = test::ExamServerFixture::freePort();
    qputenv("ZELVAN_SERVICE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port) + "/");
    // Every attempt of the login with the name Bo (the only body holding "Bo": no boundary or
    // field name does).
    int attempts = 0;
    Network::setSendObserver([&](const HTTPRequest& r) { attempts += r.body && r.body->contains("Bo"); });
    struct Unobserve {
        ~Unobserve() { Network::setSendObserver(nullptr); }
    } unobserve;
    LoginVC* login = showLogin(QString("5D2E7B0C41F3A98E6C07B2D"), QString("Bo"));
    login->didTappedLogin();
    // A login whose window goes away before the answer: the answer is dropped.
    LoginVC* gone = showLogin(QString("5D2E7B0C41F3A98E6C07B2D"), QString("Gone"));
    gone->didTappedLogin();
    gone->hostWindow()->close();
    // Nobody listens yet: the first attempt fails and the next one starts; meanwhile the screen
    // waits, busy, without any message.
    ASSERT_TRUE(waitFor([&] { return attempts >= 2; }));
    EXPECT_TRUE(login->loginView()->progerssBar->isVisible());
    EXPECT_FALSE(login->loginView()->labelError->isVisible());
    EXPECT_EQ(checkScreens, 0);

    test::ExamServerFixture::Options options;
    options.port = port;
    test::ExamServerFixture server(options);
    ASSERT_TRUE(server.running());
    server.useAsService();
    EXPECT_TRUE(waitFor([&] { return checkScreens == 1; }, 30000));
    // The closed login's request reaches the server too; its answer, back before the answer to a
    // later request, opens nothing.
    const Router::Route loginRoute = Router::Account::addNotRegStudent({});
    ASSERT_TRUE(waitFor([&] {
        for (const auto& r : server.requests(loginRoute.path.toStdString()))
            if (r.dump().find("Gone") != std::string::npos) return true;
        return false;
    })) << "the closed login's request never reached the server";
    ASSERT_TRUE(answerAfter(server));
    EXPECT_EQ(checkScreens, 1);
    EXPECT_EQ(Response::shared().event().studentName, "Bo");
}

TEST_F(EntryScreens, ARunningRecorderStopsTheLoginAtTheAlert) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    // A process of ours named like a recorder that the event's list names (a name of this test
    // only: a well-known recorder's name would stop other tests running beside it).
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "kazam@#@road-recorder"}}}});
    QTemporaryDir bin;
    const QString recorder = bin.path() + "/road-recorder";
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable("sleep"), recorder));
    QProcess running;
    running.start(recorder, {"60"});
    ASSERT_TRUE(running.waitForStarted());

    LoginVC* login = showLogin(QString("WEB-0006"), QString("Cy"));
    login->didTappedLogin();
    RecordingProgramAlertView* alert = nullptr;
    ASSERT_TRUE(
        waitFor([&] { return (alert = login->findChild<RecordingProgramAlertView*>()) != nullptr; }, 20000));
    ASSERT_TRUE(alert->labelProgramNames);
    EXPECT_TRUE(alert->labelProgramNames->text().contains("road-recorder"))
        << alert->labelProgramNames->text().toStdString();
    EXPECT_EQ(server.requests("mod_api/black_list_mac/").size(), 1u);
    EXPECT_EQ(Response::shared().event().recordingProgramList, QStringList({"kazam", "road-recorder"}));
    // Whatever the alert left queued has run, and the server has answered all it was asked.
    ASSERT_TRUE(settle());
    ASSERT_TRUE(answerAfter(server));
    EXPECT_EQ(checkScreens, 0) << "the login goes no further";
    running.kill();
    running.waitForFinished();
}

TEST_F(EntryScreens, ABrandPictureStaysTwentySecondsWithItsProgress) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    Response::shared()._event = Response::Event();
    Response::Event& event = Response::shared().event();
    event.eventCode = "BRAND-0005";
    event.eventName = "Brand";
    event.brand = true;
    VirtualScheduler clock;
    Scheduler::setShared(&clock);

    int finished = 0;
    EntrySteps::brandPresentation([&] { ++finished; });
    AdvertisementVC* ad = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* win = qobject_cast<ui::Window*>(w))
            if (auto* a = qobject_cast<AdvertisementVC*>(win->contentViewController())) ad = a;
    ASSERT_TRUE(ad);
    EXPECT_EQ(ad->window()->size(), QSize(1028, 720));
    EXPECT_EQ(ad->infoLabel->text(), "Loading content...");
    ASSERT_TRUE(
        waitFor([&] { return ad->mediaOption == AdvertisementVC::MediaOption::image; }, 20000, &clock));
    const QString brand = AdvertisementVC::brandFolder();
    EXPECT_TRUE(QFile::exists(*ad->url));
    QPointer<AdvertisementVC> alive(ad);
    clock.advance(10s);
    EXPECT_EQ(ad->progressIndictor->value(), 50);
    clock.advance(9900ms);
    EXPECT_EQ(ad->progressIndictor->value(), 99);
    EXPECT_EQ(finished, 0);
    clock.advance(100ms);
    clock.runPending();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(QDir(brand).exists()) << "the unpacked package is removed";
    clock.advance(5s);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(openAlert());
}

TEST_F(EntryScreens, BrandPackagesThatCannotPlayEndInTheirAlertAndTheRoadGoesOn) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    QTemporaryDir work;
    // A real H.264/AAC clip, made now.
    const QString clip = work.path() + "/promo.mp4";
    QProcess ffmpeg;
    ffmpeg.start(Settings::ffmpegProgram(),
                 {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1.5", "-f",
                  "lavfi", "-i", "sine=frequency=440:duration=1.5", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-shortest", clip});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    QFile f(clip);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const std::string clipBytes = f.readAll().toStdString();

    struct Case {
        const char* what;
        std::string package;
        std::string disposition;
        QString alert;  // empty: plays to its end without one
    };
    const Case cases[] = {
        {"an H.264 clip, quoted file name",
         examserver::zipStored({{"promo.mp4", clipBytes}}),
         "attachment; filename=\"promo.mp4.zip\"; size=1",
         {}},
        {"not a zip", "this is no archive", "attachment; filename=x.png.zip",
         "Unable to find uncompressed file!"},
        {"an entry leaving the folder", examserver::zipStored({{"../evil.png", "x"}}),
         "attachment; filename=evil.png.zip", "Unable to find uncompressed file!"},
        {"a name without a media extension", examserver::zipStored({{"promo", "x"}}),
         "attachment; filename=promo.zip", "#2 Unable to find out the content type of the data!"},
        {"no file name", examserver::zipStored({{"a.png", "x"}}), "attachment",
         "Unable to find out the file name"},
        {"no data", "", "attachment; filename=a.png.zip", "Invalid brand data!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::fresh<Response>();
        Response::shared()._event = Response::Event();
        Response::shared().event().eventCode = "BRAND-0005";
        Response::shared().event().eventName = "Brand";
        Response::shared().event().brand = true;
        const QByteArray bytes = QByteArray::fromStdString(c.package);
        server.admin("next-answer", {{"route", "mod_api/download_brand_file/"},
                                     {"raw_base64", bytes.toBase64().toStdString()},
                                     {"headers", {{"Content-Disposition", c.disposition}}}});
        int finished = 0;
        EntrySteps::brandPresentation([&] { ++finished; });
        if (c.alert.isEmpty()) {
            // The clip really plays: its position passes the first second before the end.
            AdvertisementVC* ad = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* win = qobject_cast<ui::Window*>(w); win && win->isVisible())
                    if (auto* a = qobject_cast<AdvertisementVC*>(win->contentViewController())) ad = a;
            ASSERT_TRUE(ad);
            ASSERT_TRUE(waitFor([&] { return ad->player || openAlert(); }, 20000));
            ASSERT_TRUE(ad->player);
            EXPECT_EQ(ad->mediaOption, AdvertisementVC::MediaOption::video);
            qint64 reached = 0;
            QObject::connect(ad->player, &QMediaPlayer::positionChanged,
                             [&reached](qint64 p) { reached = std::max(reached, p); });
            ASSERT_TRUE(waitFor([&] { return finished == 1 || openAlert(); }, 60000));
            EXPECT_GE(reached, 1000);
            EXPECT_FALSE(openAlert()) << openAlert()->informativeText().toStdString();
        } else {
            QMessageBox* box = nullptr;
            ASSERT_TRUE(waitFor([&] { return (box = openAlert()) != nullptr; }, 20000));
            EXPECT_EQ(box->text(), "Zelvan");
            EXPECT_EQ(box->informativeText(), c.alert);
            EXPECT_EQ(finished, 0);
            press(box, "Ok");
            ASSERT_TRUE(waitFor([&] { return finished == 1; }, 5000));
        }
        ASSERT_TRUE(settle());  // a second end queued behind the first has run
        EXPECT_EQ(finished, 1);
    }
    EXPECT_FALSE(QFile::exists(GlobalConstants::eventFolder("Brand") + "/evil.png"));
    EXPECT_FALSE(QFile::exists(GlobalConstants::eventFolder("Brand") + "/brand/evil.png"));
}

TEST_F(EntryScreens, ANewLaunchNeverReplacesARunningSessionOrOneThatOwesFiles) {
    struct Case {
        bool running, ended;
        QString alert;  // empty: the launch goes on
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false,
         "The exam is already running. Please end the exam properly if you want to launch another session."},
        {false, true, "This app needs to send the exam files before launching another exam!"},
    };
    for (const Case& c : cases) {
        test::fresh<Exam>();
        Exam::shared().isRunning = c.running;
        Exam::shared().isEnd = c.ended;
        bool went = false;
        LaunchLinks::guardNewSession([&] { went = true; });
        EXPECT_EQ(went, c.alert.isEmpty()) << c.alert.toStdString();
        QMessageBox* box = openAlert();
        EXPECT_EQ(box ? box->informativeText() : QString(), c.alert);
        if (box) box->close();
        QApplication::processEvents();
    }
}

// A launch link while an exam runs: the guard answers first, so a newer version on the server
// never starts the application over (which removes the running exam's files), neither when the
// exam runs as the link arrives nor when it started while the version check waited.
TEST_F(EntryScreens, ALinkDuringAnExamNeverStartsTheApplicationOverOnANewerVersion) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    server.admin("version", {{"version", 3}, {"link", "https://zelvan.example/download"}});
    const QString evidence = GlobalConstants::recordingsFolder("Running exam") + "/face1/img25.jpg";
    test::writeFile(evidence, "picture");
    const QString running =
        "The exam is already running. Please end the exam properly if you want to launch another session.";
    auto launches = [] { return test::readFile(Logger::shared().path()).count("[LAUNCH] launchApp() — start"); };
    auto settle = [] {
        bool settled = false;
        Scheduler::shared().post([&] { settled = true; });
        return waitFor([&] { return settled; });
    };
    const int before = launches();
    const QString links[] = {
        "zelvan://!sprnt!-Q@QNOREC-0002/Di Ro",
        "zelvan:Q@QLMS-QUIZ-0001-Q@Q42-Q@QAnn-Q@Q2025-03-07 09:00-Q@Q2099-03-07 11:00-Q@Q90-Q@Q" +
            server.baseURL() + "lms/mod/quiz/view.php?id=7-Q@QQuiz-Q@Qx-Q@Q-Q@Qstartquiz=1?autokey=K",
    };
    for (const QString& link : links) {
        SCOPED_TRACE(link.left(30).toStdString());
        test::fresh<Exam>();
        Exam::shared().isRunning = true;
        LaunchLinks::openLaunchLink(testEntry(), link);
        ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }, 10000));
        EXPECT_EQ(openAlert()->informativeText(), running);
        openAlert()->close();
        ASSERT_TRUE(settle());
    }
    EXPECT_TRUE(server.requests("notification/mac_version2/").empty()) << "no version check while the exam runs";

    // The exam starts while the version answer is on its way.
    test::fresh<Exam>();
    server.admin("next-answer", {{"route", "notification/mac_version2/"},
                                 {"body", {{"version", 3}, {"link", "https://zelvan.example/download"}}},
                                 {"delay_ms", 1500}});
    LaunchLinks::openLaunchLink(testEntry(), links[0]);
    ASSERT_TRUE(waitFor([&] { return server.requests("notification/mac_version2/").size() == 1; }, 10000));
    Exam::shared().isRunning = true;
    ASSERT_TRUE(waitFor([] { return openAlert() != nullptr; }, 20000));
    EXPECT_EQ(openAlert()->informativeText(), running);
    openAlert()->close();
    ASSERT_TRUE(settle());

    EXPECT_EQ(launches(), before) << "the application was started over";
    EXPECT_EQ(test::readFile(evidence), "picture");
    test::fresh<Exam>();
}

namespace {

// An exam start screen of an LMS link for an event of the local server, in its own window.
GoodLuckExamVC* showExamStart(const QString& eventId) {
    const auto link = std::get<LaunchLink::Exam>(LaunchLink::parse(
        "zelvan:Q@Q" + eventId +
        "-Q@Q42-Q@QAnn-Q@Q2025-03-07 09:00-Q@Q2025-03-07 11:00-Q@Q90-Q@Q"
        "https://lms.example/mod/quiz/view.php?id=7-Q@QQuiz-Q@Qx-Q@Q-Q@Qstartquiz=1?autokey=K"));
    Response::shared()._event = std::get<Response::Event>(
        Response::Event::read(LaunchLink::eventRecord(link), link.eventId, link.studentName));
    Response::shared().eventType = 3;
    auto* screen = new GoodLuckExamVC(testEntry());
    auto* window = new ui::Window();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setContentViewController(screen);
    window->show();
    return screen;
}

}  // namespace

TEST_F(EntryScreens, ContinueRunsTheBrandBeforeTheServiceAndTheCompanionAfterTheChecks) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    server.admin("events", {{"code", "ROAD-1"}, {"eve_name", "Road"}, {"brand", true}, {"mobile", true}});
    // A recorder list that no process of a test beside this one matches.
    server.admin("next-answer",
                 {{"route", "mod_api/black_list_mac/"},
                  {"body", {{"status", "success"}, {"recording_programs_list", "no-such-recorder"}}}});
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    QStringList steps;
    TestEntry& entry = testEntry();
    entry.watchService = [&](ui::ViewController*, std::function<void()> next) {
        steps << "watch service";
        next();
    };
    entry.checkScreen = [&]() -> ui::ViewController* {
        steps << "check screen";
        return nullptr;
    };
    entry.companion = [&] { steps << "companion"; };

    GoodLuckExamVC* screen = showExamStart("ROAD-1");
    EXPECT_EQ(screen->labelTitle()->text(), "Good Luck in your Exam!");
    screen->didTappedContinue();
    EXPECT_FALSE(screen->continueButton->isVisible());
    AdvertisementVC* ad = nullptr;
    ASSERT_TRUE(waitFor(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* win = qobject_cast<ui::Window*>(w))
                    if (auto* a = qobject_cast<AdvertisementVC*>(win->contentViewController())) ad = a;
            return ad && ad->mediaOption == AdvertisementVC::MediaOption::image;
        },
        20000, &clock));
    EXPECT_TRUE(steps.isEmpty()) << "the brand comes first";
    EXPECT_FALSE(screen->continueButton->isEnabled());
    clock.advance(20s);
    ASSERT_TRUE(waitFor([&] { return steps.size() == 3; }, 5000, &clock));
    EXPECT_EQ(steps, QStringList({"watch service", "check screen", "companion"}));
    // The settings went into the event; the list and the start report were sent once each.
    EXPECT_TRUE(Response::shared().event().mobile);
    EXPECT_EQ(server.requests("mod_api/get_team_url_new/").size(), 1u);
    EXPECT_EQ(server.requests("mod_api/black_list_mac/").size(), 1u);
    EXPECT_EQ(server.requests("mod_api/received_exam_start/").size(), 1u);
}

TEST_F(EntryScreens, AnUnreadableSettingsAnswerBringsContinueBack) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    server.admin("next-answer", {{"route", "mod_api/get_team_url_new/"}, {"body", nlohmann::json::array()}});
    GoodLuckExamVC* screen = showExamStart("LMS-QUIZ-0001");
    screen->didTappedContinue();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] { return (box = openAlert()) != nullptr; }, 20000));
    EXPECT_EQ(box->informativeText(), "Unknown error!");
    press(box, "Ok");
    EXPECT_TRUE(screen->continueButton->isVisible());
    EXPECT_TRUE(screen->paragraphLabel->isVisible());
    EXPECT_EQ(checkScreens, 0);
    // Trying again goes on.
    screen->didTappedContinue();
    EXPECT_TRUE(waitFor([&] { return checkScreens == 1; }, 20000));
}

TEST_F(EntryScreens, AnLmsLinkWhosePageIsNoWebAddressGoesNoFurther) {
    test::ExamServerFixture server;
    ASSERT_TRUE(server.running());
    server.useAsService();
    // Every request the link starts, seen as it starts.
    std::vector<std::string> attempts;
    Network::setSendObserver([&](const HTTPRequest& r) { attempts.push_back(r.url.toString().toStdString()); });
    struct Unobserve {
        ~Unobserve() { Network::setSendObserver(nullptr); }
    } unobserve;
    LaunchLinks::openLaunchLink(
        testEntry(), "zelvan:Q@QEV1-Q@Q42-Q@QAnn-Q@Q2025-03-07 09:00-Q@Q2025-03-07 11:00-Q@Q90-Q@Q"
                     "file:///home/ann/mod/quiz/view.php?id=7-Q@QQuiz-Q@Qx-Q@Q-Q@Qstartquiz=1?autokey=K");
    QMessageBox* box = openAlert();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->informativeText(), "The exam link does not lead to a web page of your learning platform.");
    EXPECT_TRUE(test::readFile(Logger::shared().path()).contains("Failed to launch moodle events"));
    // Work the link left queued runs before this marker.
    bool settled = false;
    Scheduler::shared().post([&] { settled = true; });
    ASSERT_TRUE(waitFor([&] { return settled; }));
    EXPECT_TRUE(attempts.empty()) << "no version check, no exam start: " << attempts.front();
    EXPECT_FALSE(Response::shared().hasEvent());
}

TEST_F(EntryScreens, TheNewVersionScreenOpensOnlyWebAddressesAndCloses) {
    const QString page = Settings::downloadPage();
    const std::pair<QString, QString> links[] = {
        {"https://zelvan.example/release-3", "https://zelvan.example/release-3"},
        {"http://mirror.example/z.deb", "http://mirror.example/z.deb"},
        {"file:///etc/passwd", page},
        {"javascript:alert(1)", page},
        {"not an address", page},
    };
    QList<QUrl> opened;
    const NewVersionVC::OpenURL open = [&](const QUrl& url) {
        opened << url;
        return true;
    };
    for (const auto& [link, expected] : links) {
        auto* screen = new NewVersionVC(NewVersion{3, link}, open);
        auto* window = new ui::Window();
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->warningAlert = true;
        window->setContentViewController(screen);
        window->show();
        QPointer<ui::Window> alive(window);
        // Once shown, the window closes without the quit question.
        ASSERT_TRUE(waitFor([&] { return !window->warningAlert; }, 5000));
        screen->downloadButton->click();
        EXPECT_EQ(opened.last(), QUrl(expected)) << link.toStdString();
        EXPECT_TRUE(waitFor([&] { return !alive || !alive->isVisible(); }, 5000));
    }
    EXPECT_EQ(opened.size(), 5);
}
