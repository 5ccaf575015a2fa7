// The exam screen's message router against the local exam server (black pictures, the scan
// archive) and a real mosquitto broker over TLS (the instructor's messages), and the student's
// own documents. Time runs on the virtual clock.
#include "exam/MessageRouter.h"
#include "BrokerFixture.h"
#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "exam/ExamDocuments.h"
#include "messaging/Chat.h"
#include "messaging/CompanionLink.h"
#include "monitoring/Camera.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Capture.h"
#include "messaging/ChannelContext.h"
#include "monitoring/Exam.h"
#include "monitoring/ScreenMonitor.h"
#include "server/Network.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;
using Message = MQTT::Message;
using Kind = MQTT::Message::Kind;

namespace {

// The event id the local server knows; the broker test also builds its topics from it, as
// event/student, event/mobile/student and event/mobile_flag/student.
const QString kEvent = "5D2E7B0C41F3A98E6C07B2D";  // a seeded event of the local server
// Student id; its decimal text is the last part of each broker topic in the broker test.
const qint64 kStudent = 4711;
// Route of the scan download; counting the server's requests to it shows how many downloads the
// router started.
const std::string kScan = "external_notifications/download_scan_mobile/";

// Whole contents of a file, or an empty array when it cannot be opened, so a missing file hashes
// and parses like an empty one.
QByteArray bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hex SHA-256 of a file; compared with the hex sha256 the server records for each upload, and
// between a created document and its template.
QByteArray sha256(const QString& path) {
    return QCryptographicHash::hash(bytes(path), QCryptographicHash::Sha256).toHex();
}

// The page sizes (points) of a PDF written by Qt, in page order: Qt writes each page object
// with its MediaBox as plain text.
QList<QSize> pdfPages(const QString& path) {
    // Latin-1 maps each byte to one character, so the binary streams inside the PDF cannot break
    // the text search.
    const QString text = QString::fromLatin1(bytes(path));
    QList<QSize> pages;
    // Matches a /Type /Page object (the lookahead skips /Pages, the page tree) up to a MediaBox
    // with origin 0 0; the captures are width and height, and [^>]*? keeps the search from running
    // into a later object.
    static const QRegularExpression page(
        R"(/Type\s*/Page\b(?!s)[^>]*?/MediaBox\s*\[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\])",
        QRegularExpression::DotMatchesEverythingOption);
    for (auto it = page.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        // Sizes are rounded to whole points: a box of 620.25 by 876.75 gives 620x877.
        pages << QSize(qRound(m.captured(1).toDouble()), qRound(m.captured(2).toDouble()));
    }
    return pages;
}

// Each test gets a running local server used as the service, fresh singletons, the virtual clock
// as the shared scheduler, and the shared router attached to a host that counts exam endings.
class MessageRouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the server every upload and download below would fail, so the test stops at
        // once.
        ASSERT_TRUE(server.running());
        server.useAsService();
        test::fresh<Network>();
        test::fresh<Network::Que>();
        useEvent("Router Exam", kEvent, kStudent);
        test::fresh<Exam>();
        test::fresh<Monitor::Mobile>(&sharedCompanionChannel());
        test::fresh<Chat>();
        test::fresh<Monitor::Camera>();
        // Timers the router and the monitors start run on this clock, so the tests move time
        // themselves with advance, runPending or waitFor.
        Scheduler::setShared(&clock);
        // The router is shared across tests, so its once-only flags are reset here; the stream
        // test shows reset lets the black pictures be sent again.
        router.reset();
        router.setHost(host);
    }
    // Undoes SetUp: the router drops its topics and host, any streams a test started are stopped,
    // and the exam's home folder is removed so numbered files start again at 000.
    void TearDown() override {
        router.unsubscribe();
        router.clearHost();
        router.reset();
        Monitor::Screen::shared().stopStreaming();
        Monitor::MonitorStream::shared().stop();
        test::fresh<Monitor::Mobile>(&sharedCompanionChannel());
        test::fresh<Monitor::Camera>();
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
        QDir(GlobalConstants::homeExamRoot()).removeRecursively();
    }
    // The router ignores messages until the exam runs; 600 is the starting time that a change of
    // 300, or the broker's "5", turns into 900.
    void runExam() {
        Exam::shared().isRunning = true;
        Exam::shared().time = 600;
    }
    // Uploads of a stream route that carry the black picture.
    int blackUploads(const std::string& route) {
        // An upload counts only when its first file's hash equals the bundled black picture, so
        // other pictures on the same route are not counted.
        const QByteArray black = sha256(GlobalConstants::resourcePath("black", "jpg"));
        int n = 0;
        for (const auto& u : server.uploads(route))
            if (QByteArray::fromStdString(u["files"][0]["sha256"].get<std::string>()) == black) ++n;
        return n;
    }

    ExamServerFixture server;
    VirtualScheduler clock;
    MessageRouter& router = MessageRouter::shared();
    // Times the host's endExam ran; the tests expect it to stay 0 or reach exactly 1.
    int ended = 0;
    // The exam screen as the router sees it: the instructor's removal ends the exam here.
    struct EndingHost : Monitor::Host {
        int& ended;
        explicit EndingHost(int& count) : ended(count) {}
        void endExam(const std::optional<QString>&) override { ++ended; }
    } host{ended};
};

}  // namespace

TEST_F(MessageRouterTest, EachMessageReachesItsMonitorOrWindow) {
    runExam();
    Monitor::Mobile& companion = Monitor::Mobile::shared();
    auto noticeText = [] {
        auto* c = InstructorNotice::controller();
        auto* vc = c ? qobject_cast<NotificationFromInstructorVC*>(c->contentViewController()) : nullptr;
        return vc && vc->labelMessage ? vc->labelMessage->text() : QString("<none>");
    };
    struct Case {
        const char* what;
        Message message;
        std::function<bool()> reacted;
    };
    // Cases run in order and some lean on earlier ones: the warning replaces the public notice,
    // the empty warning clears it, type 2 closes the mosaic type 0 opened, and "nothing" checks
    // ended stays at 1 after the removal.
    const Case cases[] = {
        {"private chat goes to the messenger", Message::privateChat("Hello"),
         [] {
             // The last message must be the incoming "Hello", not marked as the student's own,
             // with the messenger window open.
             return !Chat::shared().messages().empty() &&
                    Chat::shared().messages().back().message == "Hello" &&
                    !Chat::shared().messages().back().isMe && Messenger::controller();
         }},
        {"public notice", Message::publicChat("Five minutes left"),
         [&] { return noticeText() == "Five minutes left"; }},
        {"warning replaces it", Message::warningChat("Eyes on screen"),
         [&] { return noticeText() == "Eyes on screen"; }},
        {"an empty notice clears it", Message::warningChat(""), [&] { return noticeText().isEmpty(); }},
        {"time change", Message::diffInDuration(300), [] { return Exam::shared().time == 900; }},
        {"monitor view opens the mosaic", Message::monitorType(0),
         [&] {
             // Type 0 both records the type on the companion and starts the mosaic stream's timer.
             return companion.monitorType == 0 && Monitor::MonitorStream::shared().streamingTimer.has_value();
         }},
        {"another monitor type closes it", Message::monitorType(2),
         [&] { return companion.monitorType == 2 && !Monitor::MonitorStream::shared().streamingTimer; }},
        {"companion dark", Message::darkMode(true), [&] { return companion.isDark && companion.isOnline; }},
        {"companion minimised", Message::appMinimized(true),
         [&] { return companion.appMinimized && companion.appMinimizedStartTime.has_value(); }},
        {"stream off", Message::stream(false),
         [&] {
             // Switching the stream off clears the camera switch, the companion's streaming flag
             // and the screen's stream timer together.
             return !Monitor::Camera::shared().streamSwitch && !companion.isStreaming &&
                    !Monitor::Screen::shared().streamingTimer;
         }},
        {"companion present", Message::simple(Kind::mobileOn), [&] { return companion.isOnline; }},
        {"removal ends the exam", Message::simple(Kind::removeStudent), [&] { return ended == 1; }},
        {"nothing", Message::simple(Kind::none), [&] { return ended == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case so a true isOnline afterwards comes from the message just
        // routed, as "companion dark" and "companion present" expect.
        companion.isOnline = false;
        router.route(c.message);
        EXPECT_TRUE(c.reacted());
    }
}

TEST_F(MessageRouterTest, MessagesBeforeTheExamRunsAreIgnored) {
    // Every request the messages start, seen as it starts (a request would reach the server later).
    std::vector<std::string> attempts;
    // The observer sees each request as it is sent, so even a request that would reach the server
    // later is counted.
    Network::setSendObserver([&](const HTTPRequest& r) { attempts.push_back(r.url.toString().toStdString()); });
    for (const Message& m :
         {Message::stream(true), Message::simple(Kind::removeStudent), Message::simple(Kind::haveScanFile),
          Message::privateChat("early"), Message::diffInDuration(60), Message::monitorType(0)})
        router.route(m);
    // Runs whatever the messages scheduled, so a deferred request would be seen as well.
    clock.runPending();
    Network::setSendObserver(nullptr);
    // The streamed message is built only when the expectation fails, that is when the vector is
    // not empty, so front() names the first request.
    EXPECT_TRUE(attempts.empty()) << attempts.front();
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(Monitor::Camera::shared().streamSwitch);
    EXPECT_FALSE(Monitor::Screen::shared().streamingTimer);
    EXPECT_FALSE(Monitor::MonitorStream::shared().streamingTimer);
    // These flags and states show that no ignored message changed anything: no download started,
    // no black picture sent, no chat, no time.
    EXPECT_TRUE(router.firstTimeDownload);
    EXPECT_FALSE(router.isSentBlackImageForCamera);
    EXPECT_TRUE(Chat::shared().messages().empty());
    EXPECT_FALSE(Exam::shared().time.has_value());
    EXPECT_TRUE(server.requests(kScan).empty());
}

TEST_F(MessageRouterTest, StreamSwitchedOnTwiceSendsEachBlackPictureOnce) {
    runExam();
    // The second switch comes while the first pictures are still on their way.
    router.route(Message::stream(true));
    router.route(Message::stream(true));
    EXPECT_TRUE(Monitor::Camera::shared().streamSwitch);
    EXPECT_TRUE(Monitor::Mobile::shared().isStreaming);
    EXPECT_TRUE(Monitor::Screen::shared().streamingTimer.has_value());
    const std::string routes[] = {"external_notifications/upload_rear_stream/",
                                  "external_notifications/upload_cam/",
                                  "external_notifications/upload_screen/"};
    // Waits, moving the virtual clock, until each of the three routes has at least one black
    // upload.
    ASSERT_TRUE(waitFor(
        [&] {
            return blackUploads(routes[0]) >= 1 && blackUploads(routes[1]) >= 1 &&
                   blackUploads(routes[2]) >= 1;
        },
        30000, &clock));
    // Drains the timers left so any extra black picture would already be sent before the counts
    // below.
    clock.runPending();
    EXPECT_TRUE(router.isSentBlackImageForMobile && router.isSentBlackImageForCamera &&
                router.isSentBlackImageForScreen);

    // Off and on again: nothing more.
    router.route(Message::stream(false));
    EXPECT_FALSE(Monitor::Screen::shared().streamingTimer);
    router.route(Message::stream(true));
    clock.runPending();
    // Delivers queued replies so uploads still in flight are recorded before counting.
    QCoreApplication::processEvents();
    for (const auto& route : routes) {
        SCOPED_TRACE(route);
        // Exactly one per route: neither the second switch-on nor the off/on cycle sent another,
        // since the flags checked above stayed set.
        EXPECT_EQ(blackUploads(route), 1);
    }

    // A new exam sends them again.
    router.reset();
    // After reset the camera's black picture goes again, raising upload_cam's count to 2.
    router.route(Message::stream(true));
    ASSERT_TRUE(waitFor([&] { return blackUploads(routes[1]) == 2; }, 30000, &clock));
}

TEST_F(MessageRouterTest, TwoScanMessagesDownloadOnceAndGiveAPdf) {
    runExam();
    router.route(Message::simple(Kind::haveScanFile));
    router.route(Message::simple(Kind::haveScanFile));
    EXPECT_TRUE(router.firstTimeDownload);
    const QString folder = ExamDocuments::studentFolder();
    // The first PDF is 000_ plus the event's pdf file name in the student's folder; the download
    // is done when it is listed in userFiles.
    const QString first = QDir(folder).filePath("000_" + Response::shared().fileName("pdf"));
    ASSERT_TRUE(waitFor([&] { return Response::shared().userFiles.contains(first); }, 30000, &clock));
    // Two announcements gave one request.
    EXPECT_EQ(server.requests(kScan).size(), 1u);
    // The server's two scanned pages, at their own size.
    EXPECT_EQ(pdfPages(first), (QList<QSize>{{620, 877}, {620, 877}}));
    // userDocuments holds the name up to its first dot, without the extension.
    EXPECT_TRUE(Response::shared().userDocuments.contains(
        "000_" + Response::shared().fileName("pdf").section('.', 0, 0)));
    const QString eventFolder = GlobalConstants::eventFolder("Router Exam");
    // The downloaded archive and its unpacked image folder are removed once the PDF exists.
    EXPECT_FALSE(QFileInfo::exists(eventFolder + "/images.zip"));
    EXPECT_FALSE(QFileInfo::exists(eventFolder + "/images"));
    ASSERT_TRUE(NotificationWindow::controller());
    EXPECT_TRUE(NotificationWindow::controller()->window()->isVisible());
    EXPECT_NE(router.sounds().state(), QtSoundPlayer::State::none);

    // The next announcement downloads again, into the next numbered file.
    router.route(Message::simple(Kind::haveScanFile));
    // The next file is numbered 001 and the first is kept.
    const QString second = QDir(folder).filePath("001_" + Response::shared().fileName("pdf"));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(second); }, 30000, &clock));
    EXPECT_EQ(server.requests(kScan).size(), 2u);
    EXPECT_TRUE(QFileInfo::exists(first));
}

TEST_F(MessageRouterTest, ScanArchivePagesInNameOrderWithoutHiddenFilesOrOtherFiles) {
    QTemporaryDir dir;
    // Three real pictures of different sizes, a hidden picture, a text file and a .jpg that is not
    // a picture; only the three real pictures should become pages.
    writePicture(dir.filePath("pages/b.jpg"), Qt::white, QSize(200, 300));
    // Saved by QImage as PNG, so the archive mixes PNG and JPEG pages.
    QImage(QSize(100, 150), QImage::Format_RGB32).save(dir.filePath("pages/a.png"));
    writePicture(dir.filePath("pages/C.jpg"), Qt::gray, QSize(300, 400));
    writePicture(dir.filePath("pages/.hidden.jpg"), Qt::black, QSize(50, 50));
    writeFile(dir.filePath("pages/notes.txt"), "not a picture");
    writeFile(dir.filePath("pages/broken.jpg"), "not a picture either");
    QProcess zip;
    zip.setWorkingDirectory(dir.filePath("pages"));
    // The archive lists its files out of order; the expected pages a, b, C are in name order
    // regardless of case, each page the size of its picture.
    zip.start("zip", {"-q", dir.filePath("scan.zip"), "b.jpg", "a.png", "C.jpg", ".hidden.jpg", "notes.txt",
                      "broken.jpg"});
    ASSERT_TRUE(zip.waitForFinished(10000) && zip.exitCode() == 0);

    // The archive bytes are handed to the router directly, without the server.
    router.receiveScanArchive(bytes(dir.filePath("scan.zip")));
    const QString pdf =
        QDir(ExamDocuments::studentFolder()).filePath("000_" + Response::shared().fileName("pdf"));
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(pdf); }, 30000, &clock));
    EXPECT_EQ(pdfPages(pdf), (QList<QSize>{{100, 150}, {200, 300}, {300, 400}}));

    // Nothing downloaded, or nothing that is a picture: no PDF.
    router.receiveScanArchive(QByteArray());
    writeFile(dir.filePath("only/readme.txt"), "text");
    zip.setWorkingDirectory(dir.filePath("only"));
    zip.start("zip", {"-q", dir.filePath("text.zip"), "readme.txt"});
    ASSERT_TRUE(zip.waitForFinished(10000) && zip.exitCode() == 0);
    router.receiveScanArchive(bytes(dir.filePath("text.zip")));
    // The image folder going away shows the text-only archive has been handled.
    ASSERT_TRUE(
        waitFor([&] { return !QFileInfo::exists(GlobalConstants::eventFolder("Router Exam") + "/images"); },
                30000, &clock));
    // Still only the first PDF: neither the empty input nor the text archive added a file.
    EXPECT_EQ(Response::shared().userFiles, QStringList{pdf});
    EXPECT_TRUE(readFile(Logger::shared().path()).contains("Download zip file is failed!"));
}

// A real broker over TLS: the instructor publishes, the client echoes the stream state on the
// companion's topic.
TEST_F(MessageRouterTest, InstructorAndCompanionMessagesOverTheBroker) {
    Response::shared().event().mobile = true;  // the companion's topic is heard too
    BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    static const ExamChannelContext channelContext;
    test::fresh<MQTT>(channelContext);
    bool connected = false;
    // The callback gets an error or nothing; nothing means connected.
    MQTT::shared().connect([&](std::optional<AppError> e) {
        EXPECT_FALSE(e);
        connected = true;
    });
    ASSERT_TRUE(waitFor([&] { return connected; }, 20000, &clock));
    router.subscribe();
    // A second observer, registered after the router, hears each payload after it.
    QObject probe;
    int delivered = 0;
    // Registered after the router, the probe counts deliveries, so a rise in delivered means the
    // router has already handled that payload.
    MQTT::shared().addObserver(&probe, [&](MQTT::Topic, const QString&) { ++delivered; });
    BrokerPeer instructor(broker);
    ASSERT_TRUE(instructor.connected());
    const QString student = QString::number(kStudent);
    // The instructor listens on the topic where the client echoes its stream state.
    ASSERT_TRUE(instructor.subscribe(kEvent + "/mobile/" + student));
    // Publishes and waits for the probe's count to rise, so the checks after each call see the
    // router's effect; the ASSERTs return only from the lambda.
    auto say = [&](const QString& topic, const char* json) {
        const int before = delivered;
        ASSERT_TRUE(instructor.publish(topic, json));
        ASSERT_TRUE(waitFor([&] { return delivered > before; }, 10000, &clock));
    };
    const QString sub = kEvent + "/" + student;

    // During the checks, before the exam runs: ignored.
    say(sub, R"({"type":"remove_student","value":true})");
    // Ignored: runExam has not been called yet.
    EXPECT_EQ(ended, 0);

    runExam();
    // The change arrives as the string "5" and still takes 600 to 900.
    say(sub, R"({"type":"diff_in_duration","value":"5"})");
    EXPECT_EQ(Exam::shared().time, 900);
    // The stream switch is echoed to the phone with the client's state.
    say(sub, R"({"type":"stream","value":true})");
    QString topic;
    QByteArray payload;
    // Waits up to ten seconds for the client's echo on the mobile topic.
    ASSERT_TRUE(instructor.next(&topic, &payload, 10s));
    EXPECT_EQ(nlohmann::json::parse(payload.toStdString()),
              (nlohmann::json{{"online", true}, {"stream", true}, {"monitor_type", 0}, {"End_Exam", false}}));
    // The flag topic sets both dark mode and online on the companion.
    say(kEvent + "/mobile_flag/" + student, R"({"MobileOn":true,"isDark":true})");
    EXPECT_TRUE(Monitor::Mobile::shared().isDark);
    EXPECT_TRUE(Monitor::Mobile::shared().isOnline);
    // The removal value "TRUE", a capitalised string, still ends the exam.
    say(sub, R"({"type":"remove_student","value":"TRUE"})");
    EXPECT_EQ(ended, 1);

    router.unsubscribe();
    // The probe still hears this, so say returns, but the unsubscribed router does not act and
    // ended stays 1.
    say(sub, R"({"type":"remove_student","value":true})");
    EXPECT_EQ(ended, 1);
    test::dropFresh<MQTT>();
}

TEST_F(MessageRouterTest, WordAndExcelDocumentsGetNumberedNames) {
    QList<QUrl> opened;
    // Checks the creation flag is set while a document opens, records the URL and reports success.
    const ExamDocuments::Opener open = [&](const QUrl& url) {
        EXPECT_TRUE(ExamDocuments::hasDocumentCreatingInProgress());
        opened << url;
        return true;
    };
    const QString folder = ExamDocuments::studentFolder();
    const QString word = Response::shared().fileName("docx");
    const QString excel = Response::shared().fileName("xlsx");
    // Moves the clock past its start so the lastFileOpened check compares a real time.
    clock.advance(5s);
    // Numbers count per file name: two Word files get 000 and 001, the first Excel file 000 again.
    ASSERT_EQ(ExamDocuments::create(ExamDocuments::Kind::word, open), QDir(folder).filePath("000_" + word));
    ASSERT_EQ(ExamDocuments::create(ExamDocuments::Kind::word, open), QDir(folder).filePath("001_" + word));
    ASSERT_EQ(ExamDocuments::create(ExamDocuments::Kind::excel, open), QDir(folder).filePath("000_" + excel));
    EXPECT_FALSE(ExamDocuments::hasDocumentCreatingInProgress());
    EXPECT_EQ(opened.size(), 3);
    EXPECT_EQ(opened.last(), QUrl::fromLocalFile(QDir(folder).filePath("000_" + excel)));
    EXPECT_EQ(Response::shared().userFiles.size(), 3);
    EXPECT_EQ(Response::shared().userDocuments.last(), "000_" + excel.section('.', 0, 0));
    // Creating a document records the clock's current time as the last file opened.
    EXPECT_EQ(GlobalConstants::lastFileOpened(), clock.now());
    // Each document is the bundled template: a package the office suite opens, writable.
    for (const char* ext : {"docx", "xlsx"}) {
        const QString copy = QDir(folder).filePath(QString("000_") + (QString(ext) == "docx" ? word : excel));
        EXPECT_EQ(sha256(copy), sha256(GlobalConstants::resourcePath("TEMPLATE", ext))) << ext;
        EXPECT_TRUE(QFileInfo(copy).isWritable());
        // unzip -Z1 lists member names one per line; both copies must be packages with content
        // types and their main part.
        const auto listing = runTool("unzip", {"-Z1", copy});
        ASSERT_TRUE(listing) << ext;
        EXPECT_TRUE(listing->contains("[Content_Types].xml"));
        EXPECT_TRUE(
            listing->contains(QString(ext) == "docx" ? "word/document.xml" : "xl/worksheets/sheet1.xml"));
    }
    // Cleared so the later check shows the failing creation set nothing.
    GlobalConstants::setLastFileOpened(std::nullopt);

    // The student's folder cannot be made: the copy fails with the alert, nothing is added.
    Response::shared().event().eventName = "Blocked Exam";
    // A plain file with the event folder's name under the home root, so the student's folder
    // cannot be created.
    const QString blocked = QDir(GlobalConstants::homeExamRoot()).filePath("Blocked Exam");
    writeFile(blocked, "a file where the folder should be");
    EXPECT_FALSE(ExamDocuments::create(ExamDocuments::Kind::word, open));
    QFile::remove(blocked);
    EXPECT_EQ(Response::shared().userFiles.size(), 3);
    EXPECT_EQ(opened.size(), 3);
    EXPECT_FALSE(GlobalConstants::lastFileOpened());
    QMessageBox* alert = nullptr;
    // Keeps the last visible message box among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) alert = box;
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), "Creating `" + Response::shared().fileName("docx") + "` is failed");
    EXPECT_FALSE(alert->informativeText().isEmpty());
    // Closed so the alert does not stay open into later tests.
    alert->close();
}
