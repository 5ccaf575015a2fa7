// The exam session and the evidence composer against the project's local exam server:
// the start request with its answers and retries, the end-of-exam report and files,
// and the upload of composed videos.
#include "ExamServerFixture.h"
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Cheating.h"
#include "monitoring/Cryptography.h"
#include "monitoring/Exam.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/TitleFrame.h"
#include "platform/Connectivity.h"
#include "server/Network.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

// Serves both as the event the session runs under and as the source of the file encryption key
// below.
const QString kEvent = "5D2E7B0C41F3A98E6C07B2D";  // the trial event among the local server's sample events
// Route, relative to the server base, under which the report, user files and composed videos are
// all recorded; uploads() filters by it.
const std::string kSingle = "external_notifications/upload_single_cheat/";

// Keeps every status text in order, so tests can compare the whole retry countdown sequence, and
// counts time-over calls.
struct StatusLog : ExamDelegate {
    QStringList statuses;
    int timeOver = 0;
    void showExamStatus(const QString& text) override { statuses << text; }
    void examTimeOver() override { ++timeOver; }
};

// Plays nothing, so no test depends on audio output.
struct Silent : SoundPlayer {
    void play(const QString&) override {}
};

class ExamServerTest : public ::testing::Test {
protected:
    // The test stops at once if the server did not announce a base. The network singleton and its
    // queue are then rebuilt so no request from an earlier test is still pending. Finally a fresh
    // Exam for the trial event gets the silent player and the recording delegate.
    void SetUp() override {
        ASSERT_TRUE(server.running());
        server.useAsService();
        test::fresh<Network>();
        test::fresh<Network::Que>();
        Response::Event& e = useEvent("Trial Class: Trial exam", kEvent, 0);
        e.studentName = "Grace Student";
        test::fresh<Exam>();
        Exam::shared().setSoundPlayer(std::make_shared<Silent>());
        Exam::shared().delegate = &log;
    }
    // Drops the exam, any fake connectivity probe and any virtual clock a test installed, so the
    // next test starts on real time and real connectivity.
    void TearDown() override {
        test::fresh<Exam>();
        platform::Connectivity::setProbe(nullptr);
        Scheduler::setShared(nullptr);
    }
    // Returns empty bytes for a missing file, so a failed encryption shows up as a content
    // mismatch.
    QByteArray bytesOf(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    ExamServerFixture server;
    StatusLog log;
    // Holds the user files and the PNG frames extracted by the piece test.
    QTemporaryDir files;
};

}  // namespace

// Two report rows make the CSV non-empty. Two user files differ in name and size, and the server
// is told to refuse the second one.
TEST_F(ExamServerTest, ReportThenFilesOneByOneEachEncryptedAfterItsUpload) {
    auto& exam = Exam::shared();
    exam.report.excel.append(Exam::Report::Excel{Exam::Report::CheatingType::audio, 1, "9:1:2", "9:1:9", "0:7", ""});
    exam.report.excel.append(
        Exam::Report::Excel{Exam::Report::CheatingType::program, 1, "9:0:0", "9:0:5", "0:5", "Calculator"});
    const QString a = QDir(files.path()).filePath("Exam_answers.pdf");
    const QString b = QDir(files.path()).filePath("Exam_sheet.xlsx");
    writeFile(a, "%PDF-1.4 first file");
    writeFile(b, QByteArray(40000, 'x'));
    Response::shared().userFiles = {a, b};
    // The second file's upload is refused: it is still encrypted and the chain still ends.
    server.admin("next-answer", {{"route", kSingle}, {"match_file", "Exam_sheet.xlsx"},
                                      {"body", {{"status", "failed"}}}});

    // The order in which the uploads leave: the report first, then one file after the other.
    QList<QByteArray> sent;
    // The observer sees each request as it leaves. Matching the multipart filename records the
    // order in which the three uploads are sent.
    Network::setSendObserver([&](const HTTPRequest& r) {
        const QByteArray body = r.bodyBytes();
        for (const char* name : {"report.csv", "Exam_answers.pdf", "Exam_sheet.xlsx"})
            if (body.contains(QByteArray("filename=\"") + name + "\"")) sent << name;
    });
    exam.sendReport();
    // Both flags must turn true within 30 s, even though the server refuses the second file.
    ASSERT_TRUE(waitFor([&] { return exam.report.isExamFilesSent && exam.report.isExcelReportSent; }, 30000));
    Network::setSendObserver(nullptr);
    EXPECT_EQ(sent, QList<QByteArray>({"report.csv", "Exam_answers.pdf", "Exam_sheet.xlsx"}));

    // At the server: all three under their names; the report goes out at once beside the first
    // file (uploads of the list are never held back), the files strictly one after the other.
    const nlohmann::json ups = server.uploads(kSingle);
    ASSERT_EQ(ups.size(), 3u);
    std::map<QString, nlohmann::json> byName;
    // Keyed by uploaded file name. Two uploads under one name would collapse into one entry, and
    // the size check below would then fail.
    for (const auto& u : ups) byName[QString::fromStdString(u["files"][0]["file_name"].get<std::string>())] = u;
    ASSERT_EQ(byName.size(), 3u);
    const auto& report = byName["report.csv"];
    const auto& first = byName["Exam_answers.pdf"];
    const auto& second = byName["Exam_sheet.xlsx"];
    // seq is the server's arrival counter, so the answers file must reach the server before the
    // sheet.
    EXPECT_LT(first["seq"].get<int>(), second["seq"].get<int>());
    EXPECT_EQ(report["files"][0]["part"], "report");
    EXPECT_EQ(report["fields"]["code"], kEvent.toStdString());
    EXPECT_EQ(report["fields"]["s_name"], "Grace Student");
    // The stored report equals the session's CSV text encoded as UTF-8.
    EXPECT_EQ(server.storedFile(report["files"][0]), exam.report.csv().toUtf8());
    EXPECT_EQ(server.storedFile(first["files"][0]), QByteArray("%PDF-1.4 first file"));
    EXPECT_EQ(server.storedFile(second["files"][0]), QByteArray(40000, 'x'));

    // Each user file is replaced by a .aes file holding the plain bytes encrypted under the key
    // derived from the event code. Comparing against a fresh encrypt of the same input relies on
    // encryption being repeatable for a given key and input.
    const QByteArray key = Cryptography::keyFromEventCode(kEvent);
    for (const auto& [path, plain] : {std::pair{a, QByteArray("%PDF-1.4 first file")}, std::pair{b, QByteArray(40000, 'x')}}) {
        EXPECT_FALSE(QFileInfo::exists(path));
        EXPECT_EQ(bytesOf(path + ".aes"), *Cryptography::encrypt(plain, key));
    }
    // Each encryption is also logged with the full .aes path.
    const QString logText = readFile(Logger::shared().path());
    EXPECT_TRUE(logText.contains("File encrypted at: " + a + ".aes"));
    EXPECT_TRUE(logText.contains("File encrypted at: " + b + ".aes"));
    EXPECT_TRUE(exam.report.isExamFilesSent);
}

TEST_F(ExamServerTest, RefusedReportKeepsTheEndWaitingAndIsSentAgainEveryThreeSeconds) {
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    // The destructor also runs when an ASSERT returns early. It drops the exam, and with it any
    // resend timer on this local clock, before the clock goes out of scope.
    struct Restore {
        ~Restore() {
            test::fresh<Exam>();  // a resend still pending goes with this clock
            Scheduler::setShared(nullptr);
        }
    } restore;
    // No user files, and withURL makes the all-sent check ignore the answers flag, so the report
    // is the only thing owed.
    Response::shared().userFiles = {};
    Response::shared().event().withURL = true;
    // Two error answers: the first two report uploads are refused and the third is accepted.
    server.admin("next-answer", {{"route", kSingle}, {"body", {{"status", "error"}}}, {"count", 2}});
    auto& exam = Exam::shared();
    exam.sendReport();
    auto reports = [&] { return server.uploads(kSingle).size(); };
    // Refused, the report stays in the upload list (the end waits for it) and goes again from there.
    ASSERT_TRUE(waitFor([&] { return reports() == 1 && clock.pendingTimers() > 0; }, 30000, &clock));
    EXPECT_EQ(Network::Que::shared().unanswered(Network::Que::List::que), 1u);
    EXPECT_FALSE(exam.report.isExcelReportSent);
    EXPECT_FALSE(exam.report.isAllSent());
    // After 2.9 virtual seconds, the short real wait only lets pending events run; no resend may
    // leave yet.
    clock.advance(2900ms);
    waitFor([] { return false; }, 300, &clock);
    EXPECT_EQ(reports(), 1u) << "not before 3 s";
    // The last 100 ms reach 3 s and trigger the second attempt, which is refused again.
    clock.advance(100ms);
    ASSERT_TRUE(waitFor([&] { return reports() == 2 && clock.pendingTimers() > 0; }, 30000, &clock));
    EXPECT_FALSE(exam.report.isExcelReportSent);
    // Another 3 s brings the third attempt, which the server accepts.
    clock.advance(3000ms);
    ASSERT_TRUE(waitFor([&] { return exam.report.isAllSent(); }, 30000, &clock));
    EXPECT_EQ(reports(), 3u);
    // Ten more seconds show that nothing is rescheduled once the report is accepted.
    clock.advance(10000ms);
    waitFor([] { return false; }, 300, &clock);
    EXPECT_EQ(reports(), 3u) << "an accepted report is not sent again";
}

TEST_F(ExamServerTest, ComposedVideoIsUploadedUnderItsPieceNameThenDeleted) {
    const QString folder = QDir(GlobalConstants::recordingsFolder("Trial Class: Trial exam")).filePath("face7");
    // Six red pictures, img24 to img29, give the composer frames for one video.
    for (int i = 24; i < 30; ++i) writePicture(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), Qt::red);
    std::optional<QString> video;
    bool done = false;
    // The callback receives the composed video path, or nullopt when composing failed.
    FFMPEG(folder).makeVideo("Face_cheat_0_0007.mp4", [&](std::optional<QString> v) {
        video = v;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(video.has_value());
    // The video file disappears only after its upload is accepted, so its absence is the sign that
    // the upload finished.
    ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(*video); }, 30000)) << "deleted after the upload";
    const nlohmann::json ups = server.uploads(kSingle);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]["files"][0]["file_name"], "Face_cheat_0_0007.mp4");
    // More than 100 bytes shows the upload carried real encoded content.
    EXPECT_GT(ups[0]["files"][0]["size"].get<int>(), 100);

    // A refused upload leaves the video, which keeps the end-of-exam check waiting until the
    // upload, sent again 3 s later, is taken.
    server.admin("next-answer", {{"route", kSingle}, {"body", {{"status", "failed"}}}});
    // Four pictures are enough for a second, shorter video; the server refuses its first upload.
    for (int i = 24; i < 28; ++i) writePicture(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), Qt::red);
    done = false;
    FFMPEG(folder).makeVideo("Face_cheat_0_0008.mp4", [&](std::optional<QString> v) {
        video = v;
        done = true;
    });
    // The second upload is recorded as refused.
    ASSERT_TRUE(waitFor([&] { return done && server.uploads(kSingle).size() == 2; }, 30000));
    waitFor([] { return false; }, 300);
    // After a short pause the refused video is still on disk, waiting for its resend.
    EXPECT_TRUE(QFileInfo::exists(*video));
    auto& report = Exam::shared().report;
    // With every other flag set, only the video still on disk keeps isAllSent() false.
    report.isExcelReportSent = report.isExamFilesSent = report.isExamAnswersSent = true;
    EXPECT_FALSE(report.isAllSent());
    // The resend is accepted: a third upload is recorded and the video is removed.
    ASSERT_TRUE(waitFor([&] { return server.uploads(kSingle).size() == 3 && !QFileInfo::exists(*video); }, 30000));
    EXPECT_TRUE(waitFor([&] { return report.isAllSent(); }, 5000));
}

TEST_F(ExamServerTest, EachPieceOfAnAttemptKeepsItsPicturesAndItsVideo) {
    // A camera attempt as the monitor runs it: the title frame and pictures of piece 1, a split,
    // at once the pictures of piece 2 into the attempt folder, then the end (piece 2). Piece 1
    // is composed in the background meanwhile.
    QDir(GlobalConstants::eventFolder("Trial Class: Trial exam")).removeRecursively();
    Monitor::Cheating face(Monitor::Cheating::EvidenceKind::visual);
    const QSize size(160, 120);
    face.startCheating();
    // The title frame is written into the attempt folder, labelled with the attempt's current file
    // name, before the first picture.
    TitleFrame::write(face.folder(), size, TitleFrame::label("Face_cheat_", face.currentCheatingFileName));
    writePicture(face.currentImagePath(), Qt::red, size);
    // Each further startCheating call continues the running attempt and hands out a new picture
    // path.
    for (int i = 0; i < 5; ++i) {
        face.startCheating();
        writePicture(face.currentImagePath(), Qt::red, size);
    }
    // Closes piece 1 for composing in the background while the attempt goes on as piece 2.
    ASSERT_TRUE(face.splitCheating());
    auto& report = Exam::shared().report;
    report.isExcelReportSent = report.isExamFilesSent = report.isExamAnswersSent = true;
    EXPECT_FALSE(report.isAllSent()) << "piece 1 is still owed while it is composed";
    for (int i = 0; i < 3; ++i) {
        face.startCheating();
        writePicture(face.currentImagePath(), Qt::blue, size);
    }
    ASSERT_TRUE(face.endCheating());

    // Within 60 s both pieces must be composed and uploaded, and nothing may be owed any more.
    ASSERT_TRUE(waitFor([&] { return server.uploads(kSingle).size() == 2 && report.isAllSent(); }, 60000));
    std::map<QString, QString> stored;  // upload name -> stored file
    for (const auto& u : server.uploads(kSingle))
        stored[QString::fromStdString(u["files"][0]["file_name"].get<std::string>())] =
            server.storedPath(u["files"][0]);
    ASSERT_EQ(stored.size(), 2u);
    const QString first = stored["Face_cheat_0_0001.mp4"];
    const QString second = stored["Face_cheat_0_0002.mp4"];
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(second.isEmpty());
    EXPECT_EQ(countFrames(first), 5 + 5) << "five title frames, then img25..img29";
    EXPECT_EQ(countFrames(second), 3) << "img25..img27 of piece 2 only";
    // Piece 1 holds only red pictures after its title, piece 2 only blue ones.
    auto colourAt = [&](const QString& video, int frame) {
        const QString png = QDir(files.path()).filePath(QStringLiteral("f%1.png").arg(frame));
        runTool("ffmpeg", {"-v", "error", "-y", "-i", video, "-vf", QStringLiteral("select=eq(n\\,%1)").arg(frame),
                           "-vframes", "1", png});
        return QImage(png).pixel(80, 60);
    };
    // Frames 0 to 4 of piece 1 are the title, so frame 9 is its fifth picture and must be red.
    // Frame 0 of piece 2 must be blue.
    EXPECT_GT(qRed(colourAt(first, 9)), 200);
    EXPECT_LT(qBlue(colourAt(first, 9)), 60);
    EXPECT_GT(qBlue(colourAt(second, 0)), 200);
    EXPECT_LT(qRed(colourAt(second, 0)), 60);
    // Nothing is left behind: every piece folder and video went after its upload.
    const QString recordings = GlobalConstants::recordingsFolder("Trial Class: Trial exam");
    // An empty recordings folder proves each piece folder and video was removed after its upload.
    EXPECT_EQ(QDir(recordings).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // The split does not add a report row; the attempt stays a single row.
    EXPECT_EQ(report.excel.size(), 1);
}

TEST_F(ExamServerTest, SecondExamInTheSameProcessSendsItsOwnReportAndFiles) {
    auto& exam = Exam::shared();
    const QString a = QDir(files.path()).filePath("First_exam.pdf");
    writeFile(a, "first exam's file");
    Response::shared().userFiles = {a};
    exam.sendReport();
    ASSERT_TRUE(waitFor([&] { return exam.report.isExamFilesSent && exam.report.isExcelReportSent; }, 30000));

    // A new launch: the session is reset and the new event brings its own files.
    exam.reset();
    Response::Event& e = useEvent("Trial Class: Trial exam", kEvent, 0);
    e.studentName = "Grace Student";
    const QString b = QDir(files.path()).filePath("Second_exam.pdf");
    writeFile(b, "second exam's file");
    Response::shared().userFiles = {b};
    // With answers marked as sent, the all-sent check waits only on this exam's report and file.
    exam.report.isExamAnswersSent = true;
    exam.sendReport();
    EXPECT_FALSE(exam.report.isExcelReportSent) << "the first exam's report does not count";
    EXPECT_FALSE(exam.report.isAllSent());
    ASSERT_TRUE(waitFor([&] { return exam.report.isAllSent(); }, 30000));
    QStringList names;
    for (const auto& u : server.uploads(kSingle))
        names << QString::fromStdString(u["files"][0]["file_name"].get<std::string>());
    names.sort();
    // Two report.csv entries show that each exam sent its own report.
    EXPECT_EQ(names, QStringList({"First_exam.pdf", "Second_exam.pdf", "report.csv", "report.csv"}));
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_TRUE(QFileInfo::exists(b + ".aes"));
}

TEST_F(ExamServerTest, StartRequestStartsTheExamWithTheServersTime) {
    // The outer optional records whether the callback ran; the inner one holds the error, or
    // nullopt on success.
    std::optional<std::optional<AppError>> result;
    Exam::shared().requestStart([&](std::optional<AppError> e) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
    EXPECT_EQ(*result, std::nullopt);
    // Remaining time is held in seconds, so 30 minutes give 1800.
    EXPECT_EQ(Exam::shared().time, 30 * 60);
    EXPECT_TRUE(Exam::shared().isRunning);
    EXPECT_EQ(log.statuses.first(), "Starting Exam...");
    // The start_student_event notification follows the start answer, so it is awaited before the
    // start requests are inspected.
    ASSERT_TRUE(waitFor([&] { return !server.requests("external_notifications/start_student_event/").empty(); }, 30000));
    const auto starts = server.requests("mod_api/inv_stu_start_exam/");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["fields"]["e_code"], kEvent.toStdString());
    EXPECT_EQ(starts[0]["fields"]["s_name"], "Grace Student");
    // Stops the minute timer so no tick runs after the test.
    Exam::shared().stopTimer();
}

TEST_F(ExamServerTest, StartRequestErrorsFromTheServer) {
    // A JSON failure answer ends the request at once, with no retry.
    server.admin("next-answer", {{"route", "mod_api/inv_stu_start_exam/"},
                                      {"body", {{"status", "failed"}, {"cause", "wrong_student"}}}});
    std::optional<std::optional<AppError>> result;
    Exam::shared().requestStart([&](std::optional<AppError> e) { result = e; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000));
    ASSERT_TRUE(result->has_value());
    // The cause wrong_student maps to this exact message.
    EXPECT_EQ((*result)->message, "Cannot start exam. Wrong student!");
    EXPECT_FALSE(Exam::shared().isRunning);
}

TEST_F(ExamServerTest, StartRequestRetriesAfterTransportFailures) {
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    // Two failures that reach no answer (server errors without JSON), then the real answer.
    server.admin("next-answer", {{"route", "mod_api/inv_stu_start_exam/"}, {"status", 503}, {"raw", ""}, {"count", 2}});
    bool online = true;
    platform::Connectivity::setProbe([&] { return online; });
    std::optional<std::optional<AppError>> result;
    Exam::shared().requestStart([&](std::optional<AppError> e) { result = e; });

    const QString retry = "Unable to start Exam!\nRetry in %1 seconds";
    ASSERT_TRUE(waitFor([&] { return log.statuses.size() == 2; }, 10000, &clock)) << log.statuses.join("|").toStdString();
    // The first failure starts a countdown at 5 s.
    EXPECT_EQ(log.statuses, QStringList({"Starting Exam...", retry.arg(5)}));
    // Each virtual second shows the next count, 4 down to 1, and no answer reaches the caller in
    // between.
    for (int i = 0; i < 4; ++i) clock.advance(1s);
    EXPECT_EQ(log.statuses.mid(2), QStringList({retry.arg(4), retry.arg(3), retry.arg(2), retry.arg(1)}));
    EXPECT_FALSE(result.has_value());

    // The network goes away before the second attempt fails: wait for it, then try again.
    online = false;
    // The fifth second ends the countdown and shows the start status again for the second attempt.
    clock.advance(1s);
    EXPECT_EQ(log.statuses.last(), "Starting Exam...");
    // That attempt fails while offline, so the session waits for connectivity instead of counting
    // down.
    ASSERT_TRUE(waitFor([&] { return log.statuses.last() == "Internet connection not available!"; }, 30000, &clock));
    // Three more offline seconds change nothing.
    clock.advance(3s);
    EXPECT_EQ(log.statuses.last(), "Internet connection not available!");
    online = true;
    // Once back online, the next second starts the third attempt, which gets the real answer. That
    // makes 3 start requests in all.
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000, &clock));
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(server.requests("mod_api/inv_stu_start_exam/").size(), 3u);
    EXPECT_EQ(Exam::shared().time, 30 * 60);
    Exam::shared().stopTimer();
}

TEST_F(ExamServerTest, OnlyTheLatestStartRequestRetriesAndHearsTheAnswer) {
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    platform::Connectivity::setProbe([] { return true; });
    const std::string route = "mod_api/inv_stu_start_exam/";
    auto starts = [&] { return server.requests(route).size(); };
    // Each failed attempt shows this status once, so the count equals the number of refused
    // attempts.
    auto retrying = [&] { return log.statuses.count("Unable to start Exam!\nRetry in 5 seconds"); };
    server.admin("next-answer", {{"route", route}, {"status", 503}, {"raw", ""}, {"count", 2}});

    std::optional<std::optional<AppError>> first, second;
    Exam::shared().requestStart([&](std::optional<AppError> e) { first = e; });
    ASSERT_TRUE(waitFor([&] { return retrying() == 1; }, 30000, &clock));
    // A second request (the exam screen shown again) replaces the first: one countdown, one
    // request to the server, and the answer goes to the second caller.
    Exam::shared().requestStart([&](std::optional<AppError> e) { second = e; });
    // The second request fails too and starts the only countdown still running.
    ASSERT_TRUE(waitFor([&] { return retrying() == 2; }, 30000, &clock));
    clock.advance(5s);
    ASSERT_TRUE(waitFor([&] { return second.has_value(); }, 15000, &clock));
    waitFor([] { return false; }, 300, &clock);
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_FALSE(first.has_value());
    // Three requests: the first caller's refused attempt, the second caller's refused attempt, and
    // the second caller's accepted retry.
    EXPECT_EQ(starts(), 3u);
    EXPECT_TRUE(Exam::shared().isRunning);

    // A new launch resets the session: a request still retrying stops for good.
    Exam::shared().reset();
    server.admin("next-answer", {{"route", route}, {"status", 503}, {"raw", ""}, {"count", 1}});
    std::optional<std::optional<AppError>> third;
    Exam::shared().requestStart([&](std::optional<AppError> e) { third = e; });
    ASSERT_TRUE(waitFor([&] { return retrying() == 3; }, 30000, &clock));
    // Resetting during the countdown must cancel the retry.
    Exam::shared().reset();
    // 30 s is well past the 5 s countdown. The count stays at 4, the three above plus the refused
    // attempt, and the third caller never hears an answer.
    clock.advance(30s);
    waitFor([] { return false; }, 500, &clock);
    EXPECT_EQ(starts(), 4u);
    EXPECT_FALSE(third.has_value());
    EXPECT_FALSE(Exam::shared().isRunning);
}
