// The local exam server program: its answers read by the client's own readers, admissions,
// exam mode, packages, and strict handling of bad input.
#include "ExamServerFixture.h"

#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "core/Utility.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;
using Part = ExamServerFixture::Part;

namespace {

// A seeded event code that most tests log in or act under. Its login grants two allowed websites,
// one public web list entry and no URL, and its exam start reports 30.
const std::string kTrial = "5D2E7B0C41F3A98E6C07B2D";

// The event the client holds after a login or a launch link: what every route reads.
void useEvent(const std::string& code, qint64 studentCode, const QString& name) {
    // The test starts from a fresh shared Response, so only the event set here is what the routes
    // read.
    test::fresh<Response>();
    Response::Event e;
    e.eventCode = QString::fromStdString(code);
    e.studentCode = studentCode;
    e.studentName = name;
    Response::shared()._event = e;
}

// The login as the client sends it (URL-encoded "e_code" and "s_name"), read by the client's reader.
std::variant<Response::Event, AppError> login(const ExamServerFixture& server, const std::string& code,
                                              const std::string& name) {
    // The login goes to this server, and its body is parsed with Answer::json, so a body that
    // isn't JSON reaches the reader as null.
    const json answer = server
                            .send(Router::Account::addNotRegStudent(
                                {{"e_code", QString::fromStdString(code)}, {"s_name", QString::fromStdString(name)}}))
                            .json();
    // The client's own reader decides between an Event and an AppError. Tests compare the
    // AppError's message for refused or unknown codes.
    return Response::Event::read(answer, QString::fromStdString(code), QString::fromStdString(name));
}

// Each test gets its own server with the default options: seeded events, no automatic approval and
// a free port.
class ExamServerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test at once when the server didn't start or its port couldn't be read from
        // its first line.
        ASSERT_TRUE(server.running());
        // Sets ZELVAN_SERVICE_URL, so the client's routes reach this server.
        server.useAsService();
    }
    // Resets the shared Response, so an event set by one test doesn't reach the next.
    void TearDown() override { test::fresh<Response>(); }
    ExamServerFixture server;
};

// Each argument list must make the program exit with code 2 without printing on stdout. The lists
// cover a missing --data or --port, a port that is not a number or is above 65535 (70000), an
// unknown flag, a missing events file, TLS flags on their own, and a client timeout that is zero,
// negative or not a number.
TEST(ExamServerCommandLine, isChecked) {
    const QString program = test::buildDir() + "/bin/zelvan-exam-server";
    QTemporaryDir dir;
    for (const QStringList& args :
         {QStringList{"--port", "0"}, QStringList{"--data", dir.path()}, QStringList{"--port", "x1", "--data", dir.path()},
          QStringList{"--port", "70000", "--data", dir.path()},
          QStringList{"--port", "0", "--data", dir.path(), "--bogus"},
          QStringList{"--port", "0", "--data", dir.path(), "--events", dir.filePath("no.json")},
          QStringList{"--port", "0", "--data", dir.path(), "--tls"},
          QStringList{"--port", "0", "--data", dir.path(), "--tls-host", "localhost"},
          QStringList{"--port", "0", "--data", dir.path(), "--client-timeout", "0"},
          QStringList{"--port", "0", "--data", dir.path(), "--client-timeout", "-1"},
          QStringList{"--port", "0", "--data", dir.path(), "--client-timeout", "soon"}}) {
        QProcess p;
        p.start(program, args);
        // If the program keeps running instead of exiting, the loop stops here and the message
        // names the arguments it was given.
        ASSERT_TRUE(p.waitForFinished(10000)) << args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        // Empty stdout shows that no "listening on" line was printed for the rejected arguments.
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    }
}

// Every seeded event is logged in through the client's reader, and the resulting event is then
// updated from the team URL route.
TEST_F(ExamServerProgram, everySampleEventReadsAndUpdatesThroughTheClientReaders) {
    json events = server.admin("events")["events"];
    // The seed file must hold at least 8 events for this to cover the variety the checks below
    // expect.
    ASSERT_GE(events.size(), 8u);
    int refused = 0;
    for (auto it = events.begin(); it != events.end(); ++it) {
        SCOPED_TRACE(it.key());
        auto read = login(server, it.key(), "Student " + it.key());
        // Seeded events that carry a "login_status" member are the ones whose login is refused, so
        // the reader must give an AppError for them.
        if (it.value().contains("login_status")) {
            ++refused;
            ASSERT_TRUE(std::holds_alternative<AppError>(read));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Response::Event>(read)) << std::get<AppError>(read).message.toStdString();
        // The read event goes into a fresh Response, so the update below merges into this event
        // alone.
        test::fresh<Response>();
        Response::shared()._event = std::get<Response::Event>(read);
        const auto& e = Response::shared().event();
        EXPECT_EQ(e.eventCode.toStdString(), it.key());
        // Student codes given by the server are above 1000.
        EXPECT_GT(e.studentCode, 1000);
        EXPECT_TRUE(e.isSuccess);
        EXPECT_FALSE(e.isExistingExam());
        // When an event has a student photo, its URL must point back at this server's own port.
        if (e.studentImage) {
            EXPECT_EQ(e.studentImage->port(), server.port());
        }

        // update returns an error only when the answer can't be merged, and none is expected for
        // any seeded event.
        auto error = Response::shared().update(server.send(Router::Exam::getTeamURLNew).json());
        EXPECT_FALSE(error.has_value()) << error->message.toStdString();
    }
    // Exactly two seeded events refuse the login.
    EXPECT_EQ(refused, 2);

    // std::get throws if the login failed, which ends the test with an exception instead of a
    // wrong comparison.
    auto trial = std::get<Response::Event>(login(server, kTrial, "Trial"));
    EXPECT_EQ(trial.allowedWebsite.size(), 2);
    EXPECT_EQ(trial.publicWebList.size(), 1);
    EXPECT_FALSE(trial.withURL);
    // Codes that are unknown, not started or ended each map to their own message in the client's
    // reader.
    EXPECT_EQ(std::get<AppError>(login(server, "NO-SUCH-CODE", "x")).message, "Event code maybe incorrect");
    EXPECT_EQ(std::get<AppError>(login(server, "NOTSTARTED-0007", "x")).message, "This event did not start yet");
    EXPECT_EQ(std::get<AppError>(login(server, "ENDED-0008", "x")).message, "This exam has ended");
}

TEST_F(ExamServerProgram, startedExamIsExistingOnTheNextLogin) {
    Response::shared()._event = std::get<Response::Event>(login(server, kTrial, "Ann"));
    const qint64 code = Response::shared().event().studentCode;
    // The first start of the trial event reports 30 as the remaining time and no url.
    json start = server.send(Router::Exam::start).json();
    EXPECT_EQ(start["status"], "success");
    EXPECT_EQ(start["remaining_time"], 30);
    EXPECT_FALSE(start.contains("url"));

    // Logging in again with the same event and name returns the same student code, now marked as
    // an existing exam.
    Response::shared()._event = std::get<Response::Event>(login(server, kTrial, "Ann"));
    EXPECT_EQ(Response::shared().event().studentCode, code);
    EXPECT_TRUE(Response::shared().event().isExistingExam());
    // For an existing exam the start route resolves to the remaining-time path, so the next start
    // asks only for the time left.
    EXPECT_EQ(Router::Route(Router::Exam::start).path, "mod_api/get_remaining_time/");
    EXPECT_EQ(server.send(Router::Exam::start).json()["remaining_time"], 30);
    // Only the second start went to get_remaining_time, so the log holds a single request for that
    // route.
    EXPECT_EQ(server.requests("mod_api/get_remaining_time/").size(), 1u);

    // For the LMS event the start answer carries a quiz URL on this server's own base URL, with 45
    // as the remaining time.
    Response::shared()._event = std::get<Response::Event>(login(server, "LMS-QUIZ-0001", "Bo"));
    json lms = server.send(Router::Exam::start).json();
    EXPECT_EQ(lms["remaining_time"], 45);
    EXPECT_EQ(lms["url"], server.baseURL().toStdString() + "lms/mod/quiz/view.php?id=7");
}

TEST_F(ExamServerProgram, admissionsWaitForTheTestersDecision) {
    useEvent(kTrial, 1001, "Ann");
    // Before any admission request, the check answers only {"status": "pending"}.
    EXPECT_EQ(server.send(Router::Check::checkCamPermission).json(), (json{{"status", "pending"}}));
    // The request opens an admission, and the check then has no "allowed" member until the tester
    // decides.
    EXPECT_EQ(server.send(Router::Request::allowNoCam).json()["status"], "done");
    EXPECT_FALSE(server.send(Router::Check::checkCamPermission).json().contains("allowed"));
    // No mic request was made, so the mic check has no decision either.
    EXPECT_FALSE(server.send(Router::Check::checkMicPermission).json().contains("allowed"));
    // The single admission is of kind "cam" and undecided, which the admin API shows as a null
    // "allowed".
    json admissions = server.admin("admissions")["admissions"];
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_EQ(admissions[0]["kind"], "cam");
    EXPECT_TRUE(admissions[0]["allowed"].is_null());
    // Deciding by admission id with allowed false is what the cam check reports from now on.
    server.admin("decision", {{"id", admissions[0]["id"]}, {"allowed", false}});
    EXPECT_EQ(server.send(Router::Check::checkCamPermission).json()["allowed"], false);

    // A decision given for one kind waits for a request of that kind.
    server.admin("decision", {{"event", kTrial}, {"student", "1001"}, {"kind", "vm"}, {"allowed", false}});
    // A mic request does not take the preset for "vm", so the mic check stays undecided.
    server.send(Router::Request::allowNoMic);
    EXPECT_FALSE(server.send(Router::Check::checkMicPermission).json().contains("allowed"));
    // The vm request takes the waiting preset, so its check answers false at once.
    server.send(Router::Request::allowVM);
    EXPECT_EQ(server.send(Router::Check::checkVMPermission).json()["allowed"], false);

    // A second server started with --auto-approve on its own port. useAsService repoints the
    // service URL at it for the rest of the test.
    ExamServerFixture::Options approve;
    approve.autoApprove = true;
    ExamServerFixture approving(approve);
    ASSERT_TRUE(approving.running());
    approving.useAsService();
    // With automatic approval the vm request is answered true without any decision.
    approving.send(Router::Request::allowVM);
    EXPECT_EQ(approving.send(Router::Check::checkVMPermission).json()["allowed"], true);
}

// A web page of another site, in any browser on the machine, could post to the admin API: a
// form, a plain-text or untyped body, or any request naming another origin is refused and
// changes nothing. Programs (no origin) and the console page (this server's origin) still act.
TEST_F(ExamServerProgram, adminChangesComeOnlyFromProgramsAndThisServersPages) {
    useEvent(kTrial, 1001, "Ann");
    ASSERT_EQ(server.send(Router::Request::allowNoCam).json()["status"], "done");
    // The admission opened just above supplies the id that the decision body targets.
    const int id = server.admin("admissions")["admissions"][0]["id"];
    const std::string decision = json{{"id", id}, {"allowed", true}}.dump();
    // The steering body asks the server to answer the cam check with allowed true, which would
    // approve the admission without a decision.
    const std::string steering = json{{"route", "external_notifications/check_cam_permission/"},
                                      {"body", {{"status", "done"}, {"allowed", true}}}}
                                     .dump();
    const std::string elsewhere = "http://elsewhere.example";
    struct Row {
        const char* what;
        std::string path, body, type, origin;
        int status;
    };
    // Bodies that aren't typed as JSON (form, plain text, multipart, no type) must get 415, and
    // JSON from a foreign Origin must get 403. The foreign origins include the literal "null" that
    // sandboxed pages send.
    const Row rows[] = {
        {"decision as a form", "/admin/decision", "id=" + std::to_string(id) + "&allowed=true",
         "application/x-www-form-urlencoded", "", 415},
        {"decision as plain text", "/admin/decision", decision, "text/plain", "", 415},
        {"decision as multipart", "/admin/decision",
         "--x\r\nContent-Disposition: form-data; name=\"allowed\"\r\n\r\ntrue\r\n--x--\r\n",
         "multipart/form-data; boundary=x", "", 415},
        {"decision without a type", "/admin/decision", decision, "", "", 415},
        {"decision from another site", "/admin/decision", decision, "application/json", elsewhere, 403},
        {"decision from a sandboxed page", "/admin/decision", decision, "application/json", "null", 403},
        {"steered answer as plain text", "/admin/next-answer", steering, "text/plain", "", 415},
        {"steered answer from another site", "/admin/next-answer", steering, "application/json", elsewhere,
         403},
        {"event from another site", "/admin/events", json{{"code", "FOREIGN"}}.dump(), "application/json",
         elsewhere, 403},
        {"version as plain text", "/admin/version", json{{"version", 9}}.dump(), "text/plain", "", 415},
        {"companion from another site", "/admin/companion",
         json{{"event", kTrial}, {"student", "1001"}, {"present", true}}.dump(), "application/json",
         elsewhere, 403},
        {"photo as plain text", "/admin/photos/x.png", "bytes", "text/plain", "", 415},
        {"photo from another site", "/admin/photos/x.png", "bytes", "image/png", elsewhere, 403},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::multimap<std::string, std::string> headers;
        // An empty origin sends no Origin header at all, the way a program does.
        if (!row.origin.empty()) headers.emplace("Origin", row.origin);
        const auto answer = server.post(row.path, row.body, row.type, headers);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        EXPECT_TRUE(answer.json().contains("error")) << answer.body;
    }
    // After every refusal nothing has changed: the cam check is undecided, no FOREIGN event
    // exists, the version is still 2, and the photo is absent (404).
    EXPECT_FALSE(server.send(Router::Check::checkCamPermission).json().contains("allowed"));
    EXPECT_FALSE(server.admin("events")["events"].contains("FOREIGN"));
    EXPECT_EQ(server.get("/notification/mac_version2/").json()["version"], 2);
    EXPECT_EQ(server.get("/photos/x.png").status, 404);

    // The Origin of this server's own console page is scheme, host and port with no trailing
    // slash.
    const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
    // A charset parameter on the JSON type is still accepted, and with this server's own origin
    // the decision goes through.
    EXPECT_EQ(server.post("/admin/decision", decision, "application/json; charset=utf-8", {{"Origin", self}})
                  .status,
              200);
    EXPECT_EQ(server.send(Router::Check::checkCamPermission).json()["allowed"], true);
    // A photo posted by a program, with no Origin header, is stored.
    EXPECT_EQ(server.post("/admin/photos/x.png", "bytes", "image/png").status, 200);
}

// The manual admission as the client sends it: the text field "image" (the face picture's
// description) comes before the file part of the same name.
TEST_F(ExamServerProgram, manualAdmissionUploadOpensARequestThatAPresetDecisionAnswersOnce) {
    useEvent(kTrial, 1001, "Ann");
    // manual_approve on the event and the entered ID shape the upload route's fields, which the
    // server is later checked to have recorded as "id_number" and "image".
    Response::shared().event().manual_approve = true;
    Response::shared().studentEnteredId = "ID-77";
    QTemporaryDir dir;
    const QString picture = dir.filePath("faceid.jpg");
    test::writeFile(picture, "JPEG bytes");
    // The request is built without being sent, so its multipart body can be inspected before it
    // goes out.
    const HTTPRequest upload = Network::request(Router::Notification::Upload::allowManualAdmition(picture, true));
    const QByteArray body = upload.bodyBytes();
    // The plain "image" field's header ends right after the name, and it must come before the file
    // part named "image" with its filename.
    ASSERT_LT(body.indexOf("name=\"image\"\r\n"), body.indexOf("name=\"image\"; filename=\"faceid.jpg\""));

    // A decision with no kind and no admission id is preset before any request exists.
    server.admin("decision", {{"event", kTrial}, {"student", "1001"}, {"allowed", true}});  // before any request
    const auto answer = server.send(upload);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["status"], "done");
    // The preset answered the admission, so both manual admission checks report true.
    EXPECT_EQ(server.send(Router::Check::checkManualAdmission).json()["allowed"], true);
    EXPECT_EQ(server.send(Router::Check::allowManualAdmission).json()["allowed"], true);

    // uploads(route) lists what arrived on that route with its fields and files.
    const json arrived = server.uploads("external_notifications/allow_manual_admission/");
    ASSERT_EQ(arrived.size(), 1u);
    // The text field "image" and the file part of the same name are kept apart: "nil" in fields
    // and the picture in files.
    EXPECT_EQ(arrived[0]["fields"]["image"], "nil");
    EXPECT_EQ(arrived[0]["fields"]["id_number"], "ID-77");
    EXPECT_EQ(arrived[0]["fields"]["posative"], "True");
    ASSERT_EQ(arrived[0]["files"].size(), 1u);
    EXPECT_EQ(arrived[0]["files"][0]["part"], "image");
    EXPECT_EQ(arrived[0]["files"][0]["file_name"], "faceid.jpg");
    // storedFile reads back the bytes the server stored for that file entry.
    EXPECT_EQ(server.storedFile(arrived[0]["files"][0]), QByteArray("JPEG bytes"));

    // The preset answered that request; the next one waits for the tester again.
    EXPECT_EQ(server.send(upload).json()["status"], "done");
    // The preset was used up by the first upload, so the second one waits as pending.
    EXPECT_EQ(server.send(Router::Check::checkManualAdmission).json(), (json{{"status", "pending"}}));
    const json admissions = server.admin("admissions")["admissions"];
    // Two admissions exist: the first decided true by the preset, the second still undecided.
    ASSERT_EQ(admissions.size(), 2u);
    EXPECT_EQ(admissions[0]["allowed"], true);
    EXPECT_TRUE(admissions[1]["allowed"].is_null());
}

TEST_F(ExamServerProgram, examModeDataAnswersAndMetadata) {
    useEvent(kTrial, 1001, "Ann");
    // The exam data arrives as a JSON string that itself holds JSON, so it is parsed a second
    // time.
    json data = server.send(Router::Content::pcExamData).json();
    ASSERT_TRUE(data.is_string());  // a JSON text holding the exam data
    json exam = json::parse(data.get<std::string>());
    EXPECT_EQ(exam["class_id"], 11);
    EXPECT_EQ(exam["event_id"], kTrial);
    EXPECT_EQ(exam["questions"].size(), 5u);

    // Two answers are sent, one naming the file part "file_0". The file "%PDF-1.4 bytes" is 8 + 6
    // = 14 bytes long, which is the size the log must record.
    Router::Route answers = Router::ExamMode::pcSubmitAnswers(
        QString::fromStdString(kTrial), "1001", "11",
        {json{{"questionId", "q5"}, {"answer", "\"\""}, {"file_key", "file_0"}}, json{{"questionId", "q1"}, {"answer", "Mercury"}}},
        {{"file_0", "solution.pdf", "%PDF-1.4 bytes"}});
    EXPECT_EQ(server.send(answers).json()["status"], "success");
    // The first logged request for this route is the one just sent.
    json arrived = server.requests("examination/pc_submit_answers2/")[0];
    EXPECT_EQ(arrived["fields"]["eventCode"], kTrial);
    // The "answers" form field is a JSON text, and parsing it back gives both answers.
    EXPECT_EQ(json::parse(arrived["fields"]["answers"].get<std::string>()).size(), 2u);
    EXPECT_EQ(arrived["files"][0]["file_name"], "solution.pdf");
    EXPECT_EQ(arrived["files"][0]["size"], 14);

    Router::Route meta =
        Router::ExamMode::submitStudentMetadata(QString::fromStdString(kTrial), "1001", "11", R"({"metaData": {"tabs": 1}})");
    EXPECT_EQ(server.send(meta).json()["status"], "success");
    // The metadata text is logged as parsed JSON, so its metaData member compares as an object.
    EXPECT_EQ(server.requests("examination/submit_student_metadata/")[0]["json"]["metaData"], (json{{"tabs", 1}}));
}

TEST_F(ExamServerProgram, brandPackageAndScanArchiveUnpack) {
    QTemporaryDir dir;
    useEvent("BRAND-0005", 1001, "Ann");
    auto brand = server.send(Router::Content::downloadBrandFile);
    ASSERT_EQ(brand.status, 200);
    // The brand package is served as an attachment whose name ends in .zip.
    auto disposition = brand.headers.find("Content-Disposition");
    ASSERT_NE(disposition, brand.headers.end());
    EXPECT_EQ(disposition->second, "attachment; filename=welcome.png.zip");
    test::writeFile(dir.filePath("file.zp"), QByteArray::fromStdString(brand.body));
    // unzipNow gives the extracted folder, or no value when extraction fails.
    auto folder = Utility::unzipNow(dir.filePath("file.zp"));
    ASSERT_TRUE(folder.has_value());
    // The extracted welcome.png must load as an image, not merely exist.
    EXPECT_FALSE(QImage(*folder + "/welcome.png").isNull());
    useEvent(kTrial, 1001, "Ann");
    // The trial event has no brand package, so the same route answers 404.
    EXPECT_EQ(server.send(Router::Content::downloadBrandFile).status, 404);

    auto scan = server.send(Router::Exam::downloadScanMobile);
    ASSERT_EQ(scan.status, 200);
    test::writeFile(dir.filePath("images.zip"), QByteArray::fromStdString(scan.body));
    auto pages = Utility::unzipNow(dir.filePath("images.zip"));
    ASSERT_TRUE(pages.has_value());
    // The scan archive holds exactly two files, and page1.jpg must load as an image.
    EXPECT_EQ(QDir(*pages).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(QImage(*pages + "/page1.jpg").isNull());

    useEvent("WEB-0006", 1001, "Ann");
    json list = server.send(Router::App::blackListMac).json();
    // The WEB event's list of recording programs is one string joined with "@#@".
    EXPECT_EQ(list["recording_programs_list"], "obs@#@simplescreenrecorder@#@kazam");
}

TEST_F(ExamServerProgram, lmsStandInLeadsFromAutoLoginToAttemptAndReview) {
    // The auto-login link with a key, cmid 7 and an encoded startquiz answers 302 to the quiz view
    // for id 7.
    auto login = server.get("/lms/availability/condition/zelvan/autologin.php?key=K1&cmid=7&startquiz=startquiz%3D1");
    EXPECT_EQ(login.status, 302);
    auto location = login.headers.find("Location");
    ASSERT_NE(location, login.headers.end());
    EXPECT_EQ(location->second, "/lms/mod/quiz/view.php?id=7");
    auto view = server.get(location->second);
    EXPECT_EQ(view.status, 200);
    // The view page links to attempt 701, with the '&' escaped as "&amp;" in HTML.
    EXPECT_NE(view.body.find("/lms/mod/quiz/attempt.php?attempt=701&amp;cmid=7"), std::string::npos);
    EXPECT_EQ(server.get("/lms/mod/quiz/attempt.php?attempt=701&cmid=7").status, 200);
    // Finishing the attempt with a form post answers 303 to the review page of the same attempt.
    auto finish = server.post("/lms/mod/quiz/processattempt.php?attempt=701", "q1=4", "application/x-www-form-urlencoded");
    EXPECT_EQ(finish.status, 303);
    EXPECT_EQ(finish.headers.find("Location")->second, "/lms/mod/quiz/review.php?attempt=701");
    // Auto-login without a key is refused with 403, and a non-numeric attempt id with 400.
    EXPECT_EQ(server.get("/lms/availability/condition/zelvan/autologin.php?cmid=7").status, 403);
    EXPECT_EQ(server.get("/lms/mod/quiz/attempt.php?attempt=<script>").status, 400);
    // Two entries are expected for attempt.php, matching the two GETs of that page above.
    EXPECT_EQ(server.requests("lms/mod/quiz/attempt.php").size(), 2u);
}

TEST_F(ExamServerProgram, badRequestsGetA4xxWithAJSONError) {
    const std::string cam = "/external_notifications/upload_cam/";
    struct Row {
        const char* what;
        ExamServerFixture::Answer answer;
        int status;
    };
    // Every request is sent while the rows are built, in order. Examples: a multipart login gets
    // 415, a login without s_name gets 400, the student code "1;rm" gets 400, and a photo name
    // holding an encoded "../" gets 404.
    const std::vector<Row> rows = {
        {"unknown route", server.post("/mod_api/nothing_here/", "x", "text/plain"), 404},
        {"login not form-encoded", server.postForm("/mod_api/add_not_reg_student_new/", {{"e_code", kTrial, "", ""}, {"s_name", "A", "", ""}}), 415},
        {"login without name", server.post("/mod_api/add_not_reg_student_new/", "e_code=" + kTrial, "application/x-www-form-urlencoded"), 400},
        {"upload without file", server.postForm(cam, {{"code", kTrial, "", ""}, {"e_id", "1001", "", ""}}), 400},
        {"upload of unknown event", server.postForm(cam, {{"code", "NOPE", "", ""}, {"e_id", "1", "", ""}, {"fimage", "x", "a.jpg", ""}}), 404},
        {"student code not decimal", server.postForm(cam, {{"code", kTrial, "", ""}, {"e_id", "1;rm", "", ""}, {"fimage", "x", "a.jpg", ""}}), 400},
        {"upload not multipart", server.post(cam, "code=" + kTrial, "application/x-www-form-urlencoded"), 415},
        {"answers not JSON", server.postForm("/examination/pc_submit_answers2/", {{"eventCode", kTrial, "", ""}, {"classId", "1", "", ""}, {"studentId", "1", "", ""}, {"answers", "{", "", ""}}), 400},
        {"answer names a missing file", server.postForm("/examination/pc_submit_answers2/", {{"eventCode", kTrial, "", ""}, {"classId", "1", "", ""}, {"studentId", "1", "", ""}, {"answers", R"([{"file_key":"file_9"}])", "", ""}}), 400},
        {"metadata not JSON", server.post("/examination/submit_student_metadata/", "{", "application/json"), 400},
        {"admin decision without allowed", server.post("/admin/decision", R"({"id": 1})", "application/json"), 400},
        {"admin decision for nothing", server.post("/admin/decision", R"({"id": 99, "allowed": true})", "application/json"), 404},
        {"admin steering with a bad status", server.post("/admin/next-answer", R"({"route": "x", "status": 42})", "application/json"), 400},
        {"admin photo name with a path", server.post("/admin/photos/..%2F..%2Fevil", "x", "image/png"), 404},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.answer.status, row.status) << row.what;
        json body = row.answer.json();
        // A 4xx alone isn't enough: the body must be a JSON object with an "error" member.
        EXPECT_TRUE(body.is_object() && body.contains("error")) << row.what << ": " << row.answer.body;
    }
}

TEST_F(ExamServerProgram, nothingIsWrittenOutsideTheDataFolder) {
    QTemporaryDir outside;
    const std::string escape = outside.path().toStdString() + "/escaped.jpg";
    // The names are a relative escape, an absolute path into another temporary folder, a backslash
    // escape, a hidden name and quote characters, raw and encoded.
    for (const std::string& name : {std::string("../../../../escaped.jpg"), escape, std::string("..\\..\\x.jpg"),
                                    std::string(".hidden"), std::string("a\"b%22c.jpg")}) {
        auto a = server.postForm("/external_notifications/upload_cam/",
                                 {{"code", kTrial, "", ""}, {"e_id", "1001", "", ""}, {"fimage", "bytes", name, ""}});
        // Each upload is still accepted, with 200.
        EXPECT_EQ(a.status, 200) << name;
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(escape)));
    // Both sides are compared as canonical paths, so a symbolic link in the temporary path can't
    // make an inside file look outside.
    const QString data = QDir(server.dataFolder() + "/data").canonicalPath();
    // The walk covers the whole temporary folder, hidden files included, so a file written beside
    // the data folder would be found.
    QDirIterator it(server.dataFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QString path = QFileInfo(it.next()).canonicalFilePath();
        EXPECT_TRUE(path.startsWith(data + "/")) << path.toStdString();
        if (path.startsWith(data + "/uploads/")) {
            ++files;
            // No stored upload may start with '.', whatever name was sent.
            EXPECT_FALSE(QFileInfo(path).fileName().startsWith('.'));
        }
    }
    // One file is stored per upload, five in all, and five index entries match them.
    EXPECT_EQ(files, 5);
    json uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 5u);
    // The index keeps the name as the client sent it, even though the stored file has a different
    // name.
    EXPECT_EQ(uploads[0]["files"][0]["file_name"], "../../../../escaped.jpg");  // the index keeps what was sent
}

TEST_F(ExamServerProgram, aRepeatedUploadIsRecordedButStoredOnce) {
    const std::string cam = "/external_notifications/upload_cam/";
    auto upload = [&](const std::string& student, const std::string& bytes, const std::string& name) {
        return server.postForm(cam, {{"code", kTrial, "", ""}, {"e_id", student, "", ""}, {"fimage", bytes, name, ""}})
            .status;
    };
    // The first upload, then one repeat and three that differ in one thing each.
    EXPECT_EQ(upload("1001", "frame", "a.jpg"), 200);
    // An exact repeat: same student, bytes and name.
    EXPECT_EQ(upload("1001", "frame", "a.jpg"), 200);
    // Each of these three uploads differs from the first in one thing only: bytes, student or file
    // name.
    EXPECT_EQ(upload("1001", "frame2", "a.jpg"), 200);
    EXPECT_EQ(upload("1002", "frame", "a.jpg"), 200);
    EXPECT_EQ(upload("1001", "frame", "b.jpg"), 200);
    // The log's route filter has no leading slash, so it is dropped from the path.
    const json requests = server.requests(cam.substr(1));
    ASSERT_EQ(requests.size(), 5u);
    // The repeat points at the first request's seq and shares its stored file.
    EXPECT_EQ(requests[1]["repeat_of"], requests[0]["seq"]);
    EXPECT_EQ(requests[1]["files"][0]["stored"], requests[0]["files"][0]["stored"]);
    for (int i : {0, 2, 3, 4}) EXPECT_FALSE(requests[i].contains("repeat_of")) << i;
    // Five requests are logged, but only four files are stored, because the repeat reuses the
    // first one.
    EXPECT_EQ(QDir(server.dataFolder() + "/data/uploads").entryList(QDir::Files).size(), 4);
}

// Bodies a fuzzer or a hostile client sends: each gets a 4xx answer with a JSON error, and the
// server stays up with an admin API that still answers.
TEST_F(ExamServerProgram, hostileBodiesGetA4xxAndLeaveTheServerWorking) {
    // JSON nested 100000 levels deep.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string answersForm = "/examination/pc_submit_answers2/";
    struct Row {
        const char* what;
        // Each body is sent only when its row runs, after the health check of the row before.
        std::function<ExamServerFixture::Answer()> send;
    };
    const std::vector<Row> rows = {
        {"deep JSON on a recorded route",
         [&] { return server.post("/examination/submit_student_metadata/", deep, "application/json"); }},
        {"deep JSON on the admin API", [&] { return server.post("/admin/events", deep, "application/json"); }},
        {"deep JSON as a steered answer",
         [&] { return server.post("/admin/next-answer", R"({"route": "x", "body": )" + deep + "}", "application/json"); }},
        {"deep JSON in the answers field",
         [&] {
             return server.postForm(answersForm, {{"eventCode", kTrial, "", ""},
                                                  {"classId", "1", "", ""},
                                                  {"studentId", "1", "", ""},
                                                  {"answers", deep, "", ""}});
         }},
        {"JSON body that is not UTF-8",
         [&] {
             // The lone byte after "caf" is not valid UTF-8 inside the JSON string.
             return server.post("/examination/submit_student_metadata/",
                                "{\"event_code\": \"caf\xe9\", \"class_id\": 1, \"student_id\": 1, \"metaData\": 1}",
                                "application/json");
         }},
        {"admin JSON that is not UTF-8",
         [&] { return server.post("/admin/events", "{\"code\": \"\xff\"}", "application/json"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto answer = row.send();
        // Dividing by 100 accepts any 4xx status, e.g. 400 or 413.
        EXPECT_EQ(answer.status / 100, 4) << answer.status;
        EXPECT_TRUE(answer.json().contains("error")) << answer.body;
        // An assertion, so the test stops at the first body after which the admin API no longer
        // answers.
        ASSERT_EQ(server.admin("health")["status"], "ok");
    }
    EXPECT_EQ(server.get("/admin/requests").status, 200);
    // The seeded events are still listed after the hostile admin bodies.
    EXPECT_TRUE(server.admin("events")["events"].contains(kTrial));
}

// A byte that is not UTF-8 in a field or a file name is kept as U+FFFD; the admin API and the
// index file keep working for every later request.
TEST_F(ExamServerProgram, textThatIsNotUTF8IsKeptWithTheBadBytesReplaced) {
    const std::string cam = "/external_notifications/upload_cam/";
    const auto a = server.postForm(cam, {{"code", kTrial, "", ""},
                                         {"e_id", "1001", "", ""},
                                         {"note", "caf\xe9", "", ""},
                                         {"fimage", "bytes", "photo\xff.jpg", ""}});
    EXPECT_EQ(a.status, 200) << a.body;
    useEvent(kTrial, 1001, "Ann");
    QTemporaryDir dir;
    test::writeFile(dir.filePath("img1.jpg"), "JPEG");
    // A camera upload built by the client after the bad bytes must still go through.
    EXPECT_EQ(server.send(Router::Notification::Upload::camera(dir.filePath("img1.jpg"))).status, 200);

    const auto listed = server.get("/admin/requests");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json requests = listed.json()["requests"];
    ASSERT_EQ(requests.size(), 2u);
    // Each bad byte becomes the three bytes EF BF BD, which is U+FFFD in UTF-8.
    EXPECT_EQ(requests[0]["fields"]["note"], "caf\xEF\xBF\xBD");
    EXPECT_EQ(requests[0]["files"][0]["file_name"], "photo\xEF\xBF\xBD.jpg");
    EXPECT_EQ(requests[1]["files"][0]["file_name"], "img1.jpg");
    // Each index line is parsed with exceptions off. A line that isn't JSON would come back
    // discarded.
    const QStringList lines = test::readFile(server.dataFolder() + "/data/index.jsonl").split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    for (const QString& line : lines) EXPECT_FALSE(json::parse(line.toStdString(), nullptr, false).is_discarded());
}

// Large fields stay out of the index: a bounded prefix with the size and checksum of the whole.
TEST_F(ExamServerProgram, largeFieldsKeepOnlyAPrefixWithTheirSizeAndChecksum) {
    // 3 × 1024 × 1024 = 3145728 bytes of the repeating alphabet, so any prefix can be compared
    // with big.
    std::string big(3 * 1024 * 1024, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    const auto sha256 = [](const std::string& s) {
        return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Sha256).toHex().toStdString();
    };
    const auto a = server.postForm("/external_notifications/upload_cam/", {{"code", kTrial, "", ""},
                                                                             {"e_id", "1001", "", ""},
                                                                             {"note", big, "", ""},
                                                                             {"small", "kept", "", ""},
                                                                             {"fimage", "bytes", "a.jpg", ""}});
    ASSERT_EQ(a.status, 200) << a.body;
    json entry = server.requests("external_notifications/upload_cam/")[0];
    const std::string kept = entry["fields"]["note"];
    EXPECT_GT(kept.size(), 0u);
    // Only a prefix of at most 4096 bytes stays in the index fields.
    EXPECT_LE(kept.size(), 4096u);
    EXPECT_EQ(big.substr(0, kept.size()), kept);
    // large_fields records the size and SHA-256 of the whole field, so the full value can be
    // checked without keeping it.
    EXPECT_EQ(entry["large_fields"]["note"], (json{{"size", big.size()}, {"sha256", sha256(big)}}));
    EXPECT_EQ(entry["fields"]["small"], "kept");
    // Small fields are kept whole and have no large_fields entry.
    EXPECT_FALSE(entry["large_fields"].contains("small"));

    const std::string meta =
        json{{"event_code", kTrial}, {"class_id", "1"}, {"student_id", "1"}, {"metaData", big}}.dump();
    ASSERT_EQ(server.post("/examination/submit_student_metadata/", meta, "application/json").status, 200);
    entry = server.requests("examination/submit_student_metadata/")[0];
    // For the large JSON body the entry omits "json" and records the size and SHA-256 of the exact
    // bytes sent.
    EXPECT_FALSE(entry.contains("json"));
    EXPECT_EQ(entry["json_size"], meta.size());
    EXPECT_EQ(entry["json_sha256"], sha256(meta));
}

// Over HTTPS the client takes the service's answer only with a certificate for the host it asked,
// issued by a root it trusts (the system's, or the service's own through ZELVAN_SERVICE_ROOT_CA):
// for the API, the reference photo and the brand package alike.
TEST(ExamServerHTTPS, theClientAcceptsOnlyAVerifiedCertificate) {
    test::TempHome home;  // the refusals are logged
    ExamServerFixture::Options https;
    https.tls = true;
    // This server's root serves as the wrong root for the otherRun case.
    ExamServerFixture otherRun(https);
    ASSERT_TRUE(otherRun.running());
    VirtualScheduler clock;  // the photo's retry timer stays parked
    Scheduler::setShared(&clock);
    enum class Trust { thisRun, otherRun, systemOnly };
    struct Case {
        const char* what;
        QStringList hosts;
        Trust trust;
        bool accepted;
    };
    const Case cases[] = {
        {"certificate for 127.0.0.1 from the trusted root", {}, Trust::thisRun, true},
        {"certificate from another run's root", {}, Trust::otherRun, false},
        {"the system's roots only", {}, Trust::systemOnly, false},
        {"certificate for another host", {"exam.invalid"}, Trust::thisRun, false},
    };
    // Each case gets the next student code, so no two cases share a student.
    qint64 student = 2001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty host list gives the certificate for 127.0.0.1. "exam.invalid" gives a
        // certificate that doesn't name the host being asked.
        https.tlsHosts = c.hosts;
        ExamServerFixture server(https);
        ASSERT_TRUE(server.running());
        EXPECT_TRUE(server.baseURL().startsWith("https://127.0.0.1:"));
        server.useAsService();
        // The root CA variable points at the other run's root, so a certificate from this run's
        // root is not trusted.
        if (c.trust == Trust::otherRun) qputenv("ZELVAN_SERVICE_ROOT_CA", QFile::encodeName(otherRun.caFile()));
        if (c.trust == Trust::systemOnly) qunsetenv("ZELVAN_SERVICE_ROOT_CA");
        // Must succeed in every case, including when the variable is unset.
        ASSERT_TRUE(Settings::trustServiceRootCA());
        QImage photo(64, 48, QImage::Format_RGB32);
        photo.fill(Qt::darkCyan);
        // The photo is written under data/photos, which this server serves at /photos/student.png.
        ASSERT_TRUE(QDir().mkpath(server.dataFolder() + "/data/photos"));
        ASSERT_TRUE(photo.save(server.dataFolder() + "/data/photos/student.png"));

        test::fresh<Response>();
        test::fresh<Network>();
        Response::Event e;
        e.eventCode = "BRAND-0005";
        e.studentCode = student++;
        e.studentName = "Ann";
        e.studentImage = QUrl(server.baseURL() + "photos/student.png");
        Response::shared()._event = e;

        std::optional<SendResult> api;
        // Three requests start together: the API call, the brand package and the profile photo.
        // Each one's outcome is then checked against the case.
        Network::send(Network::request(Router::App::blackListMac), [&](const SendResult& r) { api = r; });
        bool brandDone = false;
        std::optional<QByteArray> brand;
        std::optional<HTTPResponse> brandResponse;
        std::optional<QString> brandError;
        Network::dataTask(Network::request(Router::Content::downloadBrandFile),
                          [&](std::optional<QByteArray> data, std::optional<HTTPResponse> response,
                              std::optional<QString> error) {
                              brand = data;
                              brandResponse = response;
                              brandError = error;
                              brandDone = true;
                          });
        std::optional<QImage> given;
        Network::shared().downloadProfileImage([&](const QImage& image) { given = image; });
        // Waits up to 30000 ms, driven by the virtual clock, until all three have finished.
        ASSERT_TRUE(test::waitFor(
            [&] { return api && brandDone && !Network::shared().isDownloadingProfileImage(); }, 30000, &clock));

        // When accepted, the API answers success, the package is a zip (starts with "PK"), the
        // 64×48 photo arrives, and the server logs one API request.
        if (c.accepted) {
            ASSERT_TRUE(api->ok()) << api->error.toStdString();
            EXPECT_EQ((*api->answer)["status"], "success");
            ASSERT_TRUE(brand && brandResponse) << brandError.value_or("").toStdString();
            EXPECT_EQ(brandResponse->status, 200);
            EXPECT_TRUE(brand->startsWith("PK"));
            ASSERT_TRUE(given.has_value());
            EXPECT_EQ(given->size(), QSize(64, 48));
            EXPECT_EQ(server.requests("mod_api/black_list_mac/").size(), 1u);
        } else {
            // When refused, every request reports an error, no data or image is delivered, and no
            // profile image is kept.
            EXPECT_FALSE(api->ok());
            EXPECT_FALSE(api->error.isEmpty());
            EXPECT_TRUE(brandError.has_value());
            EXPECT_FALSE(brand.has_value());
            EXPECT_FALSE(given.has_value());
            EXPECT_FALSE(Response::shared().profileImage().has_value());
        }
    }
    test::fresh<Network>();
    test::fresh<Response>();
    // The clock is a local that is destroyed when the test ends, so the shared scheduler must stop
    // pointing at it.
    Scheduler::setShared(nullptr);
}

}  // namespace
