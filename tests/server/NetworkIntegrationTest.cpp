// Senders, upload lists and the photo download against the real local exam server over loopback.
#include "ExamServerFixture.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/Connectivity.h"
#include "server/Network.h"
#include "server/Response.h"
#include "server/VersionCheck.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;
using test::waitFor;

namespace {

// Event code put into the shared event in SetUp; uploads must carry it as their "code" field.
const QString kTrial = "5D2E7B0C41F3A98E6C07B2D";

// Fills every byte from the global generator, so the uninitialized allocation is never read before
// being written. bounded(256) gives 0..255, which covers all byte values.
QByteArray randomBytes(int size) {
    QByteArray b(size, Qt::Uninitialized);
    auto* g = QRandomGenerator::global();
    for (int i = 0; i < size; ++i) b[i] = char(g->bounded(256));
    return b;
}

class NetworkIntegration : public ::testing::Test {
protected:
    // The event set here supplies the code, id and s_name fields of each upload, as the first test
    // checks. The connectivity probe reads online_, so a test reports going offline by setting it
    // to false.
    void SetUp() override {
        ASSERT_TRUE(server_.running());
        server_.useAsService();
        test::fresh<Response>();
        test::fresh<Network>();
        test::fresh<Network::Que>();
        Response::Event e;
        e.eventCode = kTrial;
        e.studentCode = 1001;
        e.studentName = "Ann Lee";
        Response::shared()._event = e;
        platform::Connectivity::setProbe([this] { return online_.load(); });
    }
    // Clears the shared scheduler, send observer, probe and service URL override. This lets the
    // next test start with real timers and the fixture's own address, even when a test pointed the
    // URL at a dead port.
    void TearDown() override {
        Scheduler::setShared(nullptr);
        Network::setSendObserver(nullptr);
        platform::Connectivity::setProbe(nullptr);
        test::fresh<Response>();
        qunsetenv("ZELVAN_SERVICE_URL");
    }
    // Writes into the test's temporary directory and returns the full path, which the uploads take
    // as their file argument.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        QString path = dir_.filePath(name);
        test::writeFile(path, bytes);
        return path;
    }

    ExamServerFixture server_;
    QTemporaryDir dir_;
    // Value returned by the connectivity probe set in SetUp.
    std::atomic<bool> online_{true};
};

// A 300 KiB random file is large enough to span many reads. Its size, SHA-256 and stored copy on
// the server must all match the bytes written, and the quotes and ampersand in the program name
// must arrive unchanged as a plain form field.
TEST_F(NetworkIntegration, multipartUploadArrivesWithFieldsAndFileIntact) {
    const QByteArray bytes = randomBytes(300 * 1024);
    const QString file = writeFile("img24.jpg", bytes);
    std::optional<bool> result;
    Network::Que::shared().que(Router::Notification::Upload::screenShot("Terminal \"x\" & y", file),
                               [&](bool ok) { result = ok; });
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);

    json uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    const json& u = uploads[0];
    EXPECT_EQ(u["route"], "external_notifications/open_program/");
    EXPECT_EQ(u["fields"]["code"], kTrial.toStdString());
    EXPECT_EQ(u["fields"]["id"], "1001");
    EXPECT_EQ(u["fields"]["s_name"], "Ann Lee");
    EXPECT_EQ(u["fields"]["names"], "Terminal \"x\" & y");
    // ctime is only checked to hold a time of day (it contains ':'), not an exact value.
    EXPECT_TRUE(QString::fromStdString(u["fields"]["ctime"]).contains(':'));
    EXPECT_EQ(u["user_agent"], GlobalConstants::userAgent().toStdString());
    ASSERT_EQ(u["files"].size(), 1u);
    const json& f = u["files"][0];
    // The file goes in the part named "image" under its base name, not under its full path.
    EXPECT_EQ(f["part"], "image");
    EXPECT_EQ(f["file_name"], "img24.jpg");
    EXPECT_EQ(f["content_type"], "\"content-type header\"");
    EXPECT_EQ(f["size"], bytes.size());
    EXPECT_EQ(f["sha256"], QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString());
    QFile stored(server_.dataFolder() + "/data/" + QString::fromStdString(f["stored"]));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), bytes);
}

// sendUpload answers true and leaves nothing in the que list. The server then records one "mobile"
// admission, the test allows it through the admin route, and the permission poll reads that
// decision.
TEST_F(NetworkIntegration, sendUploadOpensTheAdmissionAndPollsReadTheDecision) {
    std::optional<bool> sent;
    Network::sendUpload(Router::Notification::Upload::allowNoMobile(writeFile("mobile.jpg", "JPEG")),
                        [&](bool ok) { sent = ok; });
    ASSERT_TRUE(waitFor([&] { return sent.has_value(); }));
    EXPECT_TRUE(*sent);
    EXPECT_EQ(Network::Que::shared().waiting(Network::Que::List::que), 0u);
    json admissions = server_.admin("admissions")["admissions"];
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_EQ(admissions[0]["kind"], "mobile");
    server_.admin("decision", {{"id", admissions[0]["id"]}, {"allowed", true}});
    std::optional<json> poll;
    Network::sendUntilSuccess(Network::request(Router::Check::checkMobilePermission), [&](const json& a) { poll = a; });
    ASSERT_TRUE(waitFor([&] { return poll.has_value(); }));
    EXPECT_EQ((*poll)["allowed"], true);
}

// The name holds '&', '=', '+', a literal "%20" and a non-ASCII letter. The server stores exactly
// this name, so every one of them must be escaped on the way out, '%' included. Event::read gives
// a variant holding an Event when the answer is usable.
TEST_F(NetworkIntegration, loginWithAwkwardNameIsFormEncodedAndReadBack) {
    const QString name = "Tom & Jerry=1+1 %20 ü";
    std::optional<json> answer;
    Network::sendUntilSuccess(Network::request(Router::Account::addNotRegStudent({{"e_code", kTrial}, {"s_name", name}})),
                              [&](const json& a) { answer = a; });
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    auto read = Response::Event::read(*answer, kTrial, name);
    ASSERT_TRUE(std::holds_alternative<Response::Event>(read));
    const auto& e = std::get<Response::Event>(read);
    EXPECT_EQ(e.eventCode, kTrial);
    EXPECT_GT(e.studentCode, 0);
    EXPECT_EQ(e.className, "Trial Class");
    EXPECT_TRUE(e.canRecordFace);
    EXPECT_EQ(e.allowedPrograms, QStringList{"calculator"});
    json students = server_.admin("students")["students"];
    ASSERT_EQ(students.size(), 1u);
    EXPECT_EQ(students[0]["name"], name.toStdString());
}

TEST_F(NetworkIntegration, threeQueuedUploadsAreInFlightTogetherAndEachHearsItsOwnAnswer) {
    const char* route = "external_notifications/upload_cam/";
    // Each steered answer matches one file name and is held until three requests are waiting
    // ("wait_for": 3). The answers can therefore only come if all three uploads are in flight at
    // once, and the server reports this as "together" for each held request.
    server_.admin("next-answer", {{"route", route}, {"match_file", "a.jpg"}, {"wait_for", 3}, {"body", {{"status", "done"}}}});
    server_.admin("next-answer", {{"route", route}, {"match_file", "b.jpg"}, {"wait_for", 3}, {"body", {{"status", "failed"}}}});
    server_.admin("next-answer", {{"route", route}, {"match_file", "c.jpg"}, {"wait_for", 3}, {"body", {{"status", "OK"}}}});
    std::map<QString, bool> heard;
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) {
        QString name = n;
        // Each hears its own answer: a refusal reaches the handler instead of going again.
        Network::Que::shared().enqueue(Network::Que::List::que,
                                       Router::Notification::Upload::camera(writeFile(name, name.toUtf8())),
                                       [&heard, name](bool ok) { heard[name] = ok; }, Network::Que::Refused::answer);
        // Zero waiting right after each enqueue shows that the upload was sent at once rather than
        // left in the list behind the others.
        EXPECT_EQ(Network::Que::shared().waiting(Network::Que::List::que), 0u);
    }
    ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }));
    EXPECT_TRUE(heard["a.jpg"]);
    EXPECT_FALSE(heard["b.jpg"]);
    EXPECT_TRUE(heard["c.jpg"]);
    json held = server_.admin("held")["held"];
    ASSERT_EQ(held.size(), 3u);
    for (const auto& h : held) EXPECT_TRUE(h["together"].get<bool>()) << h.dump();
}

// Four threads each enqueue five live-stream uploads, giving twenty in total. Each handler
// compares its own thread with the test's thread, and offMain counts every answer delivered
// elsewhere.
TEST_F(NetworkIntegration, uploadsEnqueuedFromOtherThreadsAllArriveAndAnswerOnTheMainThread) {
    std::atomic<int> answered{0};
    std::atomic<int> offMain{0};
    QThread* mainThread = QThread::currentThread();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        QString file = writeFile(QString("t%1.jpg").arg(t), "x");
        // file is captured by value because the loop variable changes before the thread runs.
        // Everything else is captured by reference and outlives the threads, since they are joined
        // below.
        threads.emplace_back([&, file] {
            for (int i = 0; i < 5; ++i)
                Network::Que::shared().liveStream(Router::Notification::Upload::monitor(file), [&](bool ok) {
                    if (QThread::currentThread() != mainThread) ++offMain;
                    if (ok) ++answered;
                });
        });
    }
    // Joining first means all twenty enqueues have happened before the wait for their answers
    // starts.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(waitFor([&] { return answered == 20; }));
    EXPECT_EQ(offMain, 0);
    EXPECT_EQ(server_.requests("external_notifications/upload_for_monitor/").size(), 20u);
}

TEST_F(NetworkIntegration, answersThatAreNotJSONAndErrorPages) {
    const char* route = "external_notifications/chat_seen/";
    // Steers the next answer of the chat-seen route and sends one request with no retry, returning
    // its SendResult.
    auto once = [&](json steer) {
        steer["route"] = route;
        server_.admin("next-answer", steer);
        std::optional<SendResult> result;
        Network::send(Network::request(Router::Chat::chatSeen()), [&](const SendResult& r) { result = r; });
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        return *result;
    };
    // A plain-text "OK" body is read as the JSON value true, and that value counts as a success
    // status.
    SendResult plain = once({{"raw", "OK"}});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain.answer, json(true));
    EXPECT_TRUE(Network::isSuccessStatus(*plain.answer));

    // A JSON body makes the result ok() even with status 404. Whether it is a success is decided
    // by isSuccessStatus on the answer itself, which is false for {"status":"failed"}.
    SendResult notFound = once({{"status", 404}, {"body", {{"status", "failed"}, {"cause", "x"}}}});
    ASSERT_TRUE(notFound.ok());  // a JSON answer is read whatever the status
    EXPECT_FALSE(Network::isSuccessStatus(*notFound.answer));

    // A proxy's HTML page for another status is no answer of the service either: a refusal.
    SendResult tooLarge = once({{"status", 413}, {"raw", "<html>413 Request Entity Too Large</html>"}});
    EXPECT_FALSE(tooLarge.ok());
    EXPECT_TRUE(tooLarge.refused);
    EXPECT_EQ(tooLarge.httpStatus, 413);

    // For 502 with an HTML page and 503 with an empty body there is no answer, so ok() is false.
    // For 500 with a JSON body the answer is read and ok() is true.
    SendResult gateway = once({{"status", 502}, {"raw", "<html>Bad gateway</html>"}});
    EXPECT_FALSE(gateway.ok());  // an error page is no answer: the senders retry
    SendResult emptyFailure = once({{"status", 503}, {"raw", ""}});
    EXPECT_FALSE(emptyFailure.ok());
    SendResult jsonFailure = once({{"status", 500}, {"body", {{"status", "error"}}}});
    EXPECT_TRUE(jsonFailure.ok());

    // sendForData reports a failed exchange (502 with non-JSON text) as an empty optional, and it
    // still calls its handler.
    std::optional<QByteArray> data;
    server_.admin("next-answer", {{"route", route}, {"status", 502}, {"raw", "down"}});
    bool called = false;
    Network::sendForData(Network::request(Router::Chat::chatSeen()), [&](std::optional<QByteArray> d) {
        called = true;
        data = d;
    });
    ASSERT_TRUE(waitFor([&] { return called; }));
    EXPECT_FALSE(data.has_value());
}

// An evidence upload counts as sent only when the server takes it: a 2xx answer with a success
// status. A proxy's HTML 413 page, a redirect that turned the POST into a GET, a JSON refusal of
// any status: the file stays, the upload goes again 3 s later, the log names it once, and while it
// waits it is listed as refused. The student's files (sent once) hear the refusal as false.
TEST_F(NetworkIntegration, refusedUploadsAreKeptSentAgainAndNamedOnce) {
    // The virtual scheduler stands in for real timers, so the 3 s retry delays below are only
    // passed when advance() is called.
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    const std::string route = "external_notifications/upload_single_cheat/";
    struct Row {
        const char* name;
        json steer;
        const char* why;
    };
    const Row rows[] = {
        {"proxy_413_html",
         {{"status", 413}, {"raw", "<html><head><title>413 Request Entity Too Large</title></head></html>"}},
         "HTTP status 413 without an answer"},
        {"redirect_to_get", {{"status", 302}, {"headers", {{"Location", "/admin/health"}}}, {"raw", ""}},
         "redirected (HTTP 200), the request was not delivered as sent"},
        {"json_404_failed", {{"status", 404}, {"body", {{"status", "failed"}}}}, "HTTP status 404, answer"},
        {"json_413_without_status", {{"status", 413}, {"body", {{"error", "too large"}}}}, "HTTP status 413, answer"},
        {"json_200_failed", {{"body", {{"status", "failed"}}}}, "HTTP status 200, answer"},
        {"html_404", {{"status", 404}, {"raw", "<html>Not Found</html>"}}, "HTTP status 404 without an answer"},
    };
    int attempts = 0;
    // Counts every request handed to the sender, first attempts and retries alike.
    Network::setSendObserver([&](const HTTPRequest&) { ++attempts; });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = QString(row.name) + ".mp4";
        const QString file = writeFile(name, randomBytes(4096));
        json steer = row.steer;
        steer["route"] = route;
        server_.admin("next-answer", steer);
        // The log's current size is an offset: only lines written during this row are read back
        // and counted below.
        const qint64 logStart = QFile(Logger::shared().path()).size();
        attempts = 0;
        std::vector<bool> heard;
        // Each row steers one refused answer only, so the retry meets the server's usual answer
        // and is taken.
        Network::Que::shared().que(Router::Notification::Upload::singleFile(file, name), [&](bool ok) {
            heard.push_back(ok);
            if (ok) QFile::remove(file);  // as the monitors do with a sent video
        });
        // After the first attempt, exactly one timer pending means the retry is scheduled and
        // nothing else is waiting.
        ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
        EXPECT_TRUE(heard.empty()) << "a refused upload is not answered to its owner";
        EXPECT_TRUE(QFile::exists(file));
        EXPECT_EQ(Network::Que::shared().unanswered(Network::Que::List::que), 1u) << "the end waits for it";
        EXPECT_EQ(Network::refusedRequests(), QStringList{name});
        // The retry delay is exactly 3000 ms: after 2999 ms there is still one attempt, and the
        // last millisecond sends the second.
        virt.advance(Millis(2999));
        EXPECT_EQ(attempts, 1);
        virt.advance(Millis(1));
        ASSERT_TRUE(waitFor([&] { return !heard.empty(); }, 60000, &virt));
        EXPECT_EQ(attempts, 2);
        EXPECT_EQ(heard, std::vector<bool>{true});
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_TRUE(Network::refusedRequests().isEmpty());
        EXPECT_EQ(Network::Que::shared().unanswered(Network::Que::List::que), 0u);
        QFile log(Logger::shared().path());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        log.seek(logStart);
        const QString lines = QString::fromUtf8(log.readAll());
        // Each reason appears once for the refusal and once for the acceptance, even though the
        // upload went twice.
        EXPECT_EQ(lines.count(name + " refused: " + row.why), 1) << lines.toStdString();
        EXPECT_EQ(lines.count(name + " taken after"), 1) << lines.toStdString();
        int arrived = 0;
        // Counts this row's file among everything received on the route. Two copies show that the
        // refused attempt also reached the server.
        for (const auto& u : server_.uploads(route))
            if (u["files"][0]["file_name"] == name.toStdString()) ++arrived;
        EXPECT_EQ(arrived, 2) << "the refused attempt and the one taken";
    }

    // Refused for a while: named once however many times it goes again.
    {
        const QString file = writeFile("report.csv", "Cheating type");
        // Five 413 pages in a row, then the usual answer. The loop advances 3 s each time a retry
        // is scheduled, with at most 20 rounds so a stuck queue cannot loop forever.
        server_.admin("next-answer", {{"route", route}, {"count", 5}, {"status", 413}, {"raw", "<html>413</html>"}});
        const qint64 logStart = QFile(Logger::shared().path()).size();
        attempts = 0;
        std::optional<bool> taken;
        Network::Que::shared().que(Router::Notification::Upload::singleFile(file, "report.csv"),
                                   [&](bool ok) { taken = ok; });
        for (int i = 0; i < 20 && !taken; ++i) {
            waitFor([&] { return virt.pendingTimers() > 0 || taken.has_value(); }, 60000, &virt);
            virt.advance(Millis(3000));
        }
        ASSERT_TRUE(waitFor([&] { return taken.has_value(); }, 60000, &virt));
        EXPECT_TRUE(*taken);
        // Six attempts: five refused and the sixth taken. The refusal is still logged only once
        // below.
        EXPECT_EQ(attempts, 6);
        QFile log(Logger::shared().path());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        log.seek(logStart);
        const QString lines = QString::fromUtf8(log.readAll());
        EXPECT_EQ(lines.count("report.csv refused: HTTP status 413 without an answer"), 1) << lines.toStdString();
    }

    // The student's files go once: a refusal is their handler's false, nothing goes again.
    {
        const QString file = writeFile("answers.pdf", "%PDF");
        // With Refused::answer, an HTML 413 page is still treated as no answer and goes again
        // after 3 s. The server's usual answer then reaches the handler as true.
        server_.admin("next-answer", {{"route", route}, {"status", 413}, {"raw", "<html>413</html>"}});
        attempts = 0;
        std::optional<bool> answered;
        Network::Que::shared().enqueue(Network::Que::List::que,
                                       Router::Notification::Upload::singleFile(file, "answers.pdf"),
                                       [&](bool ok) { answered = ok; }, Network::Que::Refused::answer);
        // The HTML page is no answer: sent again as after a transport error, then the server's
        // own answer is heard.
        ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
        virt.advance(Millis(3000));
        ASSERT_TRUE(waitFor([&] { return answered.has_value(); }, 60000, &virt));
        EXPECT_TRUE(*answered);
        // A JSON answer with status 413 is a real answer, so with Refused::answer it reaches the
        // handler at once as false after a single attempt.
        server_.admin("next-answer", {{"route", route}, {"status", 413}, {"body", {{"error", "too large"}}}});
        answered.reset();
        attempts = 0;
        Network::Que::shared().enqueue(Network::Que::List::que,
                                       Router::Notification::Upload::singleFile(file, "answers.pdf"),
                                       [&](bool ok) { answered = ok; }, Network::Que::Refused::answer);
        ASSERT_TRUE(waitFor([&] { return answered.has_value(); }, 60000, &virt));
        EXPECT_FALSE(*answered) << "a JSON answer of status 413 is no acceptance";
        EXPECT_EQ(attempts, 1);
    }
}

TEST_F(NetworkIntegration, dataTaskHandsOverBytesAndHeadersUnparsed) {
    // The event code selects which brand file the download route serves.
    Response::shared().event().eventCode = "BRAND-0005";
    bool called = false;
    std::optional<QByteArray> data;
    std::optional<HTTPResponse> response;
    Network::dataTask(Network::request(Router::Content::downloadBrandFile),
                      [&](std::optional<QByteArray> d, std::optional<HTTPResponse> r, std::optional<QString> error) {
                          called = true;
                          data = d;
                          response = r;
                          EXPECT_FALSE(error.has_value());
                      });
    ASSERT_TRUE(waitFor([&] { return called; }));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    // Header names are looked up in lower case, and the value is handed over as sent.
    EXPECT_EQ(response->header("content-disposition"), "attachment; filename=welcome.png.zip");
    ASSERT_TRUE(data.has_value());
    // The body is handed over unparsed: it begins with the ZIP local file header signature,
    // matching the .zip name in the header.
    EXPECT_TRUE(data->startsWith("PK\x03\x04"));

    // No server: no response, an error.
    qputenv("ZELVAN_SERVICE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(ExamServerFixture::freePort()) + "/");
    // The service URL now points at a free port where nothing listens, so the handler gets an
    // error and neither data nor a response.
    called = false;
    Network::dataTask(Network::request(Router::Content::downloadBrandFile),
                      [&](std::optional<QByteArray> d, std::optional<HTTPResponse> r, std::optional<QString> error) {
                          called = true;
                          EXPECT_FALSE(d.has_value());
                          EXPECT_FALSE(r.has_value());
                          EXPECT_TRUE(error.has_value());
                      });
    ASSERT_TRUE(waitFor([&] { return called; }));
}

TEST_F(NetworkIntegration, sendUntilSuccessRepeatsAfterAnErrorPage) {
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    int attempts = 0;
    Network::setSendObserver([&](const HTTPRequest&) { ++attempts; });
    // Two empty 503 answers, then the usual one. An error page counts as no answer, so
    // sendUntilSuccess retries every 3000 ms until the third attempt is answered.
    server_.admin("next-answer", {{"route", "mod_api/get_team_url_new/"}, {"status", 503}, {"raw", ""}, {"count", 2}});
    std::optional<json> answer;
    Network::sendUntilSuccess(Network::request(Router::Exam::getTeamURLNew), [&](const json& a) { answer = a; });
    ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
    virt.advance(Millis(2999));
    EXPECT_EQ(attempts, 1);
    virt.advance(Millis(1));
    EXPECT_EQ(attempts, 2);
    // After the second failure a new retry timer is pending. The third attempt, 3000 ms later,
    // gets the answer.
    ASSERT_TRUE(waitFor([&] { return virt.pendingTimers() == 1; }, 60000, &virt));
    virt.advance(Millis(3000));
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 60000, &virt));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ((*answer)["status"], "success");
    EXPECT_TRUE((*answer)["face_rec"].get<bool>());
}

// The URL points at a port where no server runs yet, and the probe reports offline.
TEST_F(NetworkIntegration, sendUntilSuccessWaitsForConnectivityThenSendsAtOnce) {
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    const int deadPort = ExamServerFixture::freePort();
    qputenv("ZELVAN_SERVICE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(deadPort) + "/");
    online_ = false;
    int attempts = 0;
    Network::setSendObserver([&](const HTTPRequest&) { ++attempts; });
    std::optional<json> answer;
    Network::sendUntilSuccess(Network::request(Router::App::macVersion2), [&](const json& a) { answer = a; });
    // The first attempt is still made while offline. Once it fails, a single timer is pending.
    ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
    // Thirty seconds of 1 s ticks while offline bring no second request: the pending check does
    // not send while the probe reports false.
    for (int i = 0; i < 30; ++i) virt.advance(Millis(1000));
    EXPECT_EQ(attempts, 1);  // offline: nothing is sent

    // The server comes up on that port late; connectivity returns.
    ExamServerFixture late(ExamServerFixture::Options{false, true, deadPort});
    // A second fixture now listens on the port that was dead.
    ASSERT_TRUE(late.running());
    online_ = true;
    // The first tick after connectivity returns sends at once instead of waiting out a longer
    // retry delay.
    virt.advance(Millis(1000));
    EXPECT_EQ(attempts, 2);  // at the first successful check
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 60000, &virt));
    EXPECT_EQ((*answer)["version"], 2);
    // After success no timer is left, and the late server saw exactly one request.
    EXPECT_EQ(virt.pendingTimers(), 0u);
    EXPECT_EQ(late.requests("notification/mac_version2/").size(), 1u);
}

// Against a dead port the three attempts come at 0 s, 5 s, and 20 s after the second, which is 25
// s after the first. Each boundary is checked one millisecond before and at the moment of sending.
TEST_F(NetworkIntegration, sendWithRetriesTriesThreeTimesAtZeroFiveAndTwentySeconds) {
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    qputenv("ZELVAN_SERVICE_URL",
            QByteArray("http://127.0.0.1:") + QByteArray::number(ExamServerFixture::freePort()) + "/");
    int attempts = 0;
    Network::setSendObserver([&](const HTTPRequest&) { ++attempts; });
    std::optional<SendResult> result;
    Network::sendWithRetries(Network::request(Router::Notification::Upload::camera(writeFile("s.jpg", "x"))),
                             [&](const SendResult& r) { result = r; });
    ASSERT_TRUE(waitFor([&] { return virt.pendingTimers() == 1; }, 60000, &virt));
    virt.advance(Millis(4999));
    EXPECT_EQ(attempts, 1);
    virt.advance(Millis(1));
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(waitFor([&] { return virt.pendingTimers() == 1; }, 60000, &virt));
    virt.advance(Millis(19999));
    EXPECT_EQ(attempts, 2);
    virt.advance(Millis(1));
    EXPECT_EQ(attempts, 3);
    // After the third failure the result carries an error text, and no timer is left for a fourth
    // attempt.
    ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 60000, &virt));
    EXPECT_FALSE(result->ok());
    EXPECT_FALSE(result->error.isEmpty());
    EXPECT_EQ(virt.pendingTimers(), 0u);
}

TEST_F(NetworkIntegration, versionCheck) {
    std::optional<std::optional<NewVersion>> got;
    checkForNewVersion([&](std::optional<NewVersion> v) { got = v; });
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    // With the server's default version data, no newer version is reported.
    EXPECT_FALSE(got->has_value());

    // The version arrives as the string "3" and is read back as the integer 3, together with its
    // link.
    server_.admin("version", {{"version", "3"}, {"link", "https://zelvan.example/new"}});
    got.reset();
    checkForNewVersion([&](std::optional<NewVersion> v) { got = v; });
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }));
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, 3);
    EXPECT_EQ((*got)->link, "https://zelvan.example/new");
}

TEST_F(NetworkIntegration, profileImageDownload) {
    QImage photo(64, 48, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        photo.save(&buffer, "PNG");
    }
    // Stores the PNG on the fixture, which answers with the URL to download it from; that URL
    // becomes the student's photo.
    json stored = server_.post("/admin/photos/me.png", png.toStdString(), "application/octet-stream").json();
    ASSERT_TRUE(stored.contains("url"));
    Response::shared().event().studentImage = QUrl(QString::fromStdString(stored["url"]));

    std::optional<QImage> first, second;
    Network::shared().downloadProfileImage([&](const QImage& i) { first = i; });
    // isDownloadingProfileImage is already true right after both calls. Both handlers then get the
    // same 64 by 48 image, and it is kept on Response as the profile image.
    Network::shared().downloadProfileImage([&](const QImage& i) { second = i; });  // waits for the first
    EXPECT_TRUE(Network::shared().isDownloadingProfileImage());
    ASSERT_TRUE(waitFor([&] { return first && second; }));
    EXPECT_EQ(first->size(), QSize(64, 48));
    EXPECT_EQ(second->size(), QSize(64, 48));
    ASSERT_TRUE(Response::shared().profileImage().has_value());
    EXPECT_FALSE(Network::shared().isDownloadingProfileImage());
    EXPECT_EQ(server_.get("/photos/me.png").status, 200);

    // Only http and https addresses are fetched; a missing photo gives the placeholder.
    const QImage placeholder(GlobalConstants::resourcePath("image-person", "png"));
    ASSERT_FALSE(placeholder.isNull());
    for (const QString& address : {QString("file:///etc/passwd"), server_.baseURL() + "photos/none.png"}) {
        Response::shared().setProfileImage(std::nullopt);
        Response::shared().event().studentImage = QUrl(address);
        std::optional<QImage> got;
        Network::shared().downloadProfileImage([&](const QImage& i) { got = i; });
        ASSERT_TRUE(waitFor([&] { return got.has_value(); })) << address.toStdString();
        EXPECT_EQ(got->size(), placeholder.size()) << address.toStdString();
        EXPECT_FALSE(Response::shared().profileImage().has_value());
    }

    // A photo that arrives after a new launch (another student) is not the new reference.
    Response::shared().event().studentImage = QUrl(QString::fromStdString(stored["url"]));
    std::optional<QImage> late;
    Network::shared().downloadProfileImage([&](const QImage& i) { late = i; });
    // Changing the student code after the download has started makes its result stale: the handler
    // gets the placeholder and nothing is stored.
    Response::shared().event().studentCode += 1;
    ASSERT_TRUE(waitFor([&] { return late.has_value(); }));
    EXPECT_EQ(late->size(), placeholder.size());
    EXPECT_FALSE(Response::shared().profileImage().has_value());
}

TEST_F(NetworkIntegration, failedPhotoDownloadIsRetriedWhileTheEventIsCurrent) {
    VirtualScheduler virt;
    Scheduler::setShared(&virt);
    const int port = ExamServerFixture::freePort();
    // Nothing listens on this port at first, so the first download attempt fails.
    Response::shared().event().studentImage = QUrl(QString("http://127.0.0.1:%1/photos/me.png").arg(port));
    int attempts = 0;
    Network::setSendObserver([&](const HTTPRequest&) { ++attempts; });
    std::optional<QImage> got;
    Network::shared().downloadProfileImage([&](const QImage& i) { got = i; });
    ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
    // After the failure only the retry timer is pending; the download is no longer marked as in
    // progress.
    EXPECT_FALSE(Network::shared().isDownloadingProfileImage());  // released: the task is cleared

    ExamServerFixture late(ExamServerFixture::Options{false, true, port});
    ASSERT_TRUE(late.running());
    QImage photo(20, 10, QImage::Format_RGB32);
    photo.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "PNG");
    late.post("/admin/photos/me.png", png.toStdString(), "application/octet-stream");
    // The retry 3000 ms later reaches the late server and gets the 20 by 10 photo, making two
    // attempts in all.
    virt.advance(Millis(3000));
    ASSERT_TRUE(waitFor([&] { return got.has_value(); }, 60000, &virt));
    EXPECT_EQ(got->size(), QSize(20, 10));
    EXPECT_EQ(attempts, 2);

    // Another event in the meantime: no retry.
    Response::shared().setProfileImage(std::nullopt);
    // The server is stopped so the next download fails and schedules a retry.
    late.stop();
    attempts = 0;
    got.reset();
    Network::shared().downloadProfileImage([&](const QImage& i) { got = i; });
    ASSERT_TRUE(waitFor([&] { return attempts == 1 && virt.pendingTimers() == 1; }, 60000, &virt));
    // Changing the event code before the retry is due cancels it: 10 s later there is still one
    // attempt and no answer.
    Response::shared().event().eventCode = "OTHER";
    virt.advance(Millis(10000));
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(got.has_value());
}

// The process's resident memory ("VmRSS") or its peak ("VmHWM") in KiB.
long memoryKiB(const char* field) {
    // Linux reports each field as "Name:   value kB". The number after the field name is returned,
    // or -1 if the file cannot be read or the field is absent.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

TEST_F(NetworkIntegration, queuedUploadsOfALargeFileAreReadFromDiskNotHeldInMemory) {
    // Three uploads of a 32 MiB file queued at once: the process's memory (its peak included)
    // grows by far less than one copy of the file while they are queued and sent.
    const qint64 size = 32 * 1024 * 1024;
    // The file is written in 1 MiB random chunks, 32 writes in all, so the test itself never holds
    // the whole file in memory.
    const QString file = dir_.filePath("Face_cheat_1001_0001.mp4");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        const QByteArray chunk = randomBytes(1024 * 1024);
        for (qint64 written = 0; written < size; written += chunk.size()) out.write(chunk);
    }
    QFile in(file);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QCryptographicHash sha(QCryptographicHash::Sha256);
    // The digest is computed by streaming from the open file, for the same reason.
    sha.addData(&in);
    const std::string digest = sha.result().toHex().toStdString();
    in.close();

    QFile clear("/proc/self/clear_refs");  // resets the peak to the present size
    // Writing "5" must report one byte written before the peak (VmHWM) is trusted. Otherwise the
    // check falls back to comparing the current resident size (VmRSS).
    const bool peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
    clear.close();
    const long before = memoryKiB(peakReset ? "VmHWM:" : "VmRSS:");
    int answered = 0;
    for (int i = 0; i < 3; ++i)
        Network::Que::shared().que(Router::Notification::Upload::singleFile(file, "Face_cheat_1001_0001.mp4"),
                                   [&](bool ok) { answered += ok; });
    // Measured right after the three enqueues, before any sending has finished.
    const long queued = memoryKiB("VmRSS:");
    ASSERT_TRUE(waitFor([&] { return answered == 3; }, 120000));
    const long after = memoryKiB(peakReset ? "VmHWM:" : "VmRSS:");
    // Limits in KiB: 8 MiB while queued and 16 MiB at the peak, where one copy of the file alone
    // would be 32 MiB.
    EXPECT_LT(queued - before, 8 * 1024) << "KiB held by the queued uploads";
    EXPECT_LT(after - before, 16 * 1024) << "KiB at the peak of sending 3 x 32 MiB";

    const json uploads = server_.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    for (const auto& u : uploads) {
        EXPECT_EQ(u["files"][0]["size"], size);
        EXPECT_EQ(u["files"][0]["sha256"], digest);
    }
}

TEST_F(NetworkIntegration, aFileIsSentAsItIsWhenTheRequestIsSent) {
    // The request is built (queued) with one content; the file changes before it is sent. What
    // is sent is the file as it is at sending time, with a matching length; a file that is gone
    // by then leaves its part out, as the body's encoding does for an unreadable file.
    enum Change { grown, shrunk, replaced, removed };
    // Each case builds the request from a 100 KiB file, then grows it to 300 KiB, shrinks it to
    // 1000 bytes, swaps in another file under the same path, or deletes it, before sending.
    const Change changes[] = {grown, shrunk, replaced, removed};
    for (Change change : changes) {
        SCOPED_TRACE(int(change));
        const QString file = writeFile("img25.jpg", randomBytes(100 * 1024));
        // The request is built here, before the file changes, and sent only after.
        const HTTPRequest request = Network::request(Router::Notification::Upload::camera(file));
        QByteArray now;
        switch (change) {
        case grown: now = randomBytes(300 * 1024); break;
        case shrunk: now = randomBytes(1000); break;
        case replaced: now = randomBytes(100 * 1024); break;
        case removed: break;
        }
        if (change == replaced) {
            // The new content is written under another name and then renamed onto the path, so the
            // path names a different file from the one the request was built with.
            writeFile("img25.new", now);
            ASSERT_TRUE(QFile::remove(file) && QFile::rename(dir_.filePath("img25.new"), file));
        } else if (change == removed) {
            ASSERT_TRUE(QFile::remove(file));
        } else {
            writeFile("img25.jpg", now);
        }
        std::optional<SendResult> result;
        Network::send(request, [&](const SendResult& r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        ASSERT_TRUE(result->ok()) << result->error.toStdString();
        const json all = server_.requests("external_notifications/upload_cam/");
        ASSERT_FALSE(all.empty());
        const json& files = all.back()["files"];
        // Even with the file gone the upload succeeds, and the server receives no file part.
        if (change == removed) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        // The size and hash match the file as it is at sending time, not as it was when the
        // request was built.
        EXPECT_EQ(files[0]["size"], now.size());
        EXPECT_EQ(files[0]["sha256"], QCryptographicHash::hash(now, QCryptographicHash::Sha256).toHex().toStdString());
    }
}

// openssl with arguments; true when it exited with status 0.
bool openssl(const QStringList& arguments) {
    // waitForFinished also fails if openssl cannot be started, so a missing binary counts as false
    // rather than as success. Each call may take at most 30 s.
    QProcess p;
    p.start("openssl", arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST_F(NetworkIntegration, certificatesAreVerifiedAgainstTheTrustRoots) {
    // A certificate authority made for the run and two server certificates it signs: one for
    // 127.0.0.1, one for another host. openssl's own TLS server answers with a page.
    const QString d = dir_.path() + "/";
    // A self-signed authority made for this run, valid for one day, with its key written
    // unencrypted (-nodes).
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Run CA",
                         "-keyout", d + "ca.key", "-out", d + "ca.pem"}));
    for (const QString& name : {QString("good"), QString("other")}) {
        const QString san = name == "good" ? "IP:127.0.0.1" : "DNS:other.example";
        writeFile(name + ".ext", ("subjectAltName=" + san + "\n").toUtf8());
        ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
                             d + name + ".key", "-out", d + name + ".csr"}));
        ASSERT_TRUE(openssl({"x509", "-req", "-in", d + name + ".csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                             "-CAcreateserial", "-days", "1", "-extfile", d + name + ".ext", "-out", d + name + ".pem"}));
    }
    struct Case {
        const char* what;
        QString certificate;
        bool trustRunCA;
        const char* refusal;  // what the TLS refusal says; null: the page is answered
    };
    // With the system roots alone, the run's authority is unknown. With it added, the right host
    // is answered, and the certificate for another host is refused because its name does not
    // match.
    const Case cases[] = {{"unknown authority", "good", false, "SSL certificate problem"},
                          {"trusted authority, right host", "good", true, nullptr},
                          {"trusted authority, other host", "other", true, "no alternative certificate subject name"}};
    // The default configuration is changed for each case and restored after the loop, so later
    // tests use the original roots.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QSslConfiguration config = original;
        if (c.trustRunCA) config.addCaCertificates(d + "ca.pem");
        QSslConfiguration::setDefaultConfiguration(config);
        // Each case takes a fresh free port for its own server process.
        const int port = ExamServerFixture::freePort();
        QProcess tls;
        // Without -quiet the server writes ACCEPT once its port is bound.
        tls.start("openssl", {"s_server", "-www", "-accept", QString::number(port), "-cert",
                              d + c.certificate + ".pem", "-key", d + c.certificate + ".key"});
        ASSERT_TRUE(tls.waitForStarted());
        QByteArray out;
        // Reads the server's output until it reports ACCEPT, or until the process exits, so a
        // failed start does not hang the wait.
        ASSERT_TRUE(waitFor([&] {
            out += tls.readAllStandardOutput();
            return out.contains("ACCEPT") || tls.state() == QProcess::NotRunning;
        }));
        // On failure the message shows both output streams from openssl.
        ASSERT_TRUE(out.contains("ACCEPT")) << out.toStdString() << tls.readAllStandardError().toStdString();
        HTTPRequest request;
        // A bare request with only the URL set. The -www option makes the server answer it with a
        // status page.
        request.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(port));
        std::optional<SendResult> result;
        Network::send(request, [&](SendResult r) { result = r; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
        if (c.refusal) {
            // Refused by the TLS check itself, not for want of a server.
            EXPECT_FALSE(result->ok());
            // The error text must contain the given phrase, which tells a certificate refusal
            // apart from a failed connection.
            EXPECT_TRUE(result->error.contains(c.refusal)) << result->error.toStdString();
        } else {
            EXPECT_TRUE(result->ok()) << result->error.toStdString();
        }
        // The server is killed and reaped before the next case starts its own.
        tls.kill();
        tls.waitForFinished();
    }
    QSslConfiguration::setDefaultConfiguration(original);
}

}  // namespace
