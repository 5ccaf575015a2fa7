// The local exam server program: its answers read by the client's own readers, admissions,
// exam mode, packages, and strict handling of bad input.
#include "ExamServerFixture.h"

#include "core/Utility.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;
using Part = ExamServerFixture::Part;

namespace {

const std::string kTrial = "5D2E7B0C41F3A98E6C07B2D";

std::string formEncode(const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); }

json login(const ExamServerFixture& server, const std::string& code, const std::string& name) {
    return server.post("/mod_api/add_not_reg_student_new/", "e_code=" + formEncode(code) + "&s_name=" + formEncode(name),
                       "application/x-www-form-urlencoded")
        .json();
}

std::variant<Response::Event, AppError> readLogin(const ExamServerFixture& server, const std::string& code,
                                                  const std::string& name) {
    return Response::Event::read(login(server, code, name), QString::fromStdString(code), QString::fromStdString(name));
}

TEST(ExamServerProgram, commandLineIsChecked) {
    const QString program = test::buildDir() + "/bin/zelvan-exam-server";
    QTemporaryDir dir;
    for (const QStringList& args : {QStringList{"--port", "0"}, QStringList{"--data", dir.path()},
                                    QStringList{"--port", "x1", "--data", dir.path()},
                                    QStringList{"--port", "70000", "--data", dir.path()},
                                    QStringList{"--port", "0", "--data", dir.path(), "--bogus"},
                                    QStringList{"--port", "0", "--data", dir.path(), "--events", dir.filePath("no.json")}}) {
        QProcess p;
        p.start(program, args);
        ASSERT_TRUE(p.waitForFinished(10000)) << args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
    }
}

TEST(ExamServerProgram, everySeedEventReadsAndUpdatesThroughTheClientReaders) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    json events = server.admin("events")["events"];
    ASSERT_GE(events.size(), 8u);
    int refused = 0;
    for (auto it = events.begin(); it != events.end(); ++it) {
        SCOPED_TRACE(it.key());
        auto read = readLogin(server, it.key(), "Student " + it.key());
        if (it.value().contains("login_status")) {
            ++refused;
            ASSERT_TRUE(std::holds_alternative<AppError>(read));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Response::Event>(read)) << std::get<AppError>(read).message.toStdString();
        Response::resetForTesting();
        Response::shared()._event = std::get<Response::Event>(read);
        const auto& e = Response::shared().event();
        EXPECT_EQ(e.eventCode.toStdString(), it.key());
        EXPECT_GT(e.studentCode, 1000);
        EXPECT_TRUE(e.isSuccess);
        EXPECT_FALSE(e.isExistingExam());
        if (e.studentImage) EXPECT_EQ(e.studentImage->port(), server.port());

        json settings = server.postForm("/mod_api/get_team_url_new/",
                                        {{"s_code", std::to_string(e.studentCode), "", ""}, {"e_code", it.key(), "", ""}})
                            .json();
        auto error = Response::shared().update(settings);
        EXPECT_FALSE(error.has_value()) << error->message.toStdString();
    }
    EXPECT_EQ(refused, 2);
    Response::resetForTesting();

    auto trial = std::get<Response::Event>(readLogin(server, kTrial, "Trial"));
    EXPECT_EQ(trial.allowedWebsite.size(), 2);
    EXPECT_EQ(trial.publicWebList.size(), 1);
    EXPECT_FALSE(trial.withURL);
    EXPECT_EQ(std::get<AppError>(readLogin(server, "NO-SUCH-CODE", "x")).message, "Event code maybe incorrect");
    EXPECT_EQ(std::get<AppError>(readLogin(server, "NOTSTARTED-0007", "x")).message, "This event did not start yet");
    EXPECT_EQ(std::get<AppError>(readLogin(server, "ENDED-0008", "x")).message, "This exam has ended");
}

TEST(ExamServerProgram, startedExamIsExistingOnTheNextLogin) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    auto first = std::get<Response::Event>(readLogin(server, kTrial, "Ann"));
    json start = server.postForm("/mod_api/inv_stu_start_exam/", {{"s_name", "Ann", "", ""}, {"e_code", kTrial, "", ""}}).json();
    EXPECT_EQ(start["status"], "success");
    EXPECT_EQ(start["remaining_time"], 30);
    EXPECT_FALSE(start.contains("url"));

    auto again = std::get<Response::Event>(readLogin(server, kTrial, "Ann"));
    EXPECT_EQ(again.studentCode, first.studentCode);
    EXPECT_TRUE(again.isExistingExam());
    Response::resetForTesting();
    Response::shared()._event = again;
    EXPECT_EQ(Router::Route(Router::Exam::start).path, "mod_api/get_remaining_time/");
    json remaining = server.postForm("/mod_api/get_remaining_time/", {{"s_name", "Ann", "", ""}, {"e_code", kTrial, "", ""}}).json();
    EXPECT_EQ(remaining["remaining_time"], 30);
    Response::resetForTesting();

    json lms = server.postForm("/mod_api/inv_stu_start_exam/", {{"s_name", "Bo", "", ""}, {"e_code", "LMS-QUIZ-0001", "", ""}}).json();
    EXPECT_EQ(lms["remaining_time"], 45);
    EXPECT_EQ(lms["url"], server.baseURL().toStdString() + "lms/mod/quiz/view.php?id=7");
}

TEST(ExamServerProgram, admissionsWaitForTheTestersDecision) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    const std::vector<Part> request = {{"code", kTrial, "", ""}, {"ctime", "9:5:7", "", ""}, {"id", "1001", "", ""},
                                       {"s_name", "Ann", "", ""}};
    const std::vector<Part> poll = {{"e_code", kTrial, "", ""}, {"e_id", "1001", "", ""}};
    EXPECT_EQ(server.postForm("/external_notifications/check_cam_permission/", poll).json(), (json{{"status", "pending"}}));
    EXPECT_EQ(server.postForm("/external_notifications/allow_no_cam/", request).json()["status"], "done");
    EXPECT_FALSE(server.postForm("/external_notifications/check_cam_permission/", poll).json().contains("allowed"));
    EXPECT_FALSE(server.postForm("/external_notifications/check_mic_permission/", poll).json().contains("allowed"));
    json admissions = server.admin("admissions")["admissions"];
    ASSERT_EQ(admissions.size(), 1u);
    EXPECT_EQ(admissions[0]["kind"], "cam");
    EXPECT_TRUE(admissions[0]["allowed"].is_null());
    server.admin("decision", {{"id", admissions[0]["id"]}, {"allowed", false}});
    EXPECT_EQ(server.postForm("/external_notifications/check_cam_permission/", poll).json()["allowed"], false);

    // The manual admission arrives as an upload with the composed picture.
    std::vector<Part> upload = request;
    upload.push_back({"image", "picture", "faceid.jpg", "\"content-type header\""});
    server.admin("decision", {{"event", kTrial}, {"student", "1001"}, {"allowed", true}});  // preset
    EXPECT_EQ(server.postForm("/external_notifications/allow_manual_admission/", upload).json()["status"], "done");
    EXPECT_EQ(server.postForm("/external_notifications/check_manual_admission/", poll).json()["allowed"], true);
    EXPECT_EQ(server.postForm("/external_notifications/allow_manual_admission/", poll).json()["allowed"], true);

    ExamServerFixture approving(ExamServerFixture::Options{true, true, 0});
    approving.postForm("/external_notifications/allow_v_m/", request);
    EXPECT_EQ(approving.postForm("/external_notifications/check_v_m_permission/", poll).json()["allowed"], true);
}

TEST(ExamServerProgram, examModeDataAnswersAndMetadata) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    json data = server.postForm("/examination/api/pc_exam_data/", {{"event_code", kTrial, "", ""}, {"student_id", "1001", "", ""}}).json();
    ASSERT_TRUE(data.is_string());  // a JSON text holding the exam data
    json exam = json::parse(data.get<std::string>());
    EXPECT_EQ(exam["class_id"], 11);
    EXPECT_EQ(exam["event_id"], kTrial);
    EXPECT_EQ(exam["questions"].size(), 5u);

    server.useAsService();
    Router::Route answers = Router::ExamMode::pcSubmitAnswers(
        QString::fromStdString(kTrial), "1001", "11",
        {json{{"questionId", "q5"}, {"answer", "\"\""}, {"file_key", "file_0"}}, json{{"questionId", "q1"}, {"answer", "Mercury"}}},
        {{"file_0", "solution.pdf", "%PDF-1.4 bytes"}});
    HTTPRequest req = Network::request(answers);
    auto a = server.post("/examination/pc_submit_answers2/", req.body->toStdString(), req.header("Content-Type").toStdString());
    EXPECT_EQ(a.json()["status"], "success");
    json arrived = server.requests("examination/pc_submit_answers2/")[0];
    EXPECT_EQ(arrived["fields"]["eventCode"], kTrial);
    EXPECT_EQ(json::parse(arrived["fields"]["answers"].get<std::string>()).size(), 2u);
    EXPECT_EQ(arrived["files"][0]["file_name"], "solution.pdf");
    EXPECT_EQ(arrived["files"][0]["size"], 14);

    HTTPRequest meta = Network::request(Router::ExamMode::submitStudentMetadata(QString::fromStdString(kTrial), "1001", "11",
                                                                                R"({"metaData": {"tabs": 1}})"));
    EXPECT_EQ(server.post("/examination/submit_student_metadata/", meta.body->toStdString(), "application/json").json()["status"],
              "success");
    EXPECT_EQ(server.requests("examination/submit_student_metadata/")[0]["json"]["metaData"], (json{{"tabs", 1}}));
    qunsetenv("ZELVAN_SERVICE_URL");
}

TEST(ExamServerProgram, brandPackageAndScanArchiveUnpack) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    QTemporaryDir dir;
    auto brand = server.postForm("/mod_api/download_brand_file/", {{"e_code", "BRAND-0005", "", ""}});
    ASSERT_EQ(brand.status, 200);
    auto disposition = brand.headers.find("Content-Disposition");
    ASSERT_NE(disposition, brand.headers.end());
    EXPECT_EQ(disposition->second, "attachment; filename=welcome.png.zip");
    test::writeFile(dir.filePath("file.zp"), QByteArray::fromStdString(brand.body));
    auto folder = Utility::unzipNow(dir.filePath("file.zp"));
    ASSERT_TRUE(folder.has_value());
    EXPECT_FALSE(QImage(*folder + "/welcome.png").isNull());
    EXPECT_EQ(server.postForm("/mod_api/download_brand_file/", {{"e_code", kTrial, "", ""}}).status, 404);

    auto scan = server.postForm("/external_notifications/download_scan_mobile/", {{"code", kTrial, "", ""}, {"id", "1001", "", ""}});
    ASSERT_EQ(scan.status, 200);
    test::writeFile(dir.filePath("images.zip"), QByteArray::fromStdString(scan.body));
    auto pages = Utility::unzipNow(dir.filePath("images.zip"));
    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(QDir(*pages).entryList(QDir::Files).size(), 2);
    EXPECT_FALSE(QImage(*pages + "/page1.jpg").isNull());

    json list = server.postForm("/mod_api/black_list_mac/", {{"e_code", "WEB-0006", "", ""}}).json();
    EXPECT_EQ(list["recording_programs_list"], "obs@#@simplescreenrecorder@#@kazam");
}

TEST(ExamServerProgram, lmsStandInLeadsFromAutoLoginToAttemptAndReview) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    auto login = server.get("/lms/availability/condition/zelvan/autologin.php?key=K1&cmid=7&startquiz=startquiz%3D1");
    EXPECT_EQ(login.status, 302);
    auto location = login.headers.find("Location");
    ASSERT_NE(location, login.headers.end());
    EXPECT_EQ(location->second, "/lms/mod/quiz/view.php?id=7");
    auto view = server.get(location->second);
    EXPECT_EQ(view.status, 200);
    EXPECT_NE(view.body.find("/lms/mod/quiz/attempt.php?attempt=701&amp;cmid=7"), std::string::npos);
    EXPECT_EQ(server.get("/lms/mod/quiz/attempt.php?attempt=701&cmid=7").status, 200);
    auto finish = server.post("/lms/mod/quiz/processattempt.php?attempt=701", "q1=4", "application/x-www-form-urlencoded");
    EXPECT_EQ(finish.status, 303);
    EXPECT_EQ(finish.headers.find("Location")->second, "/lms/mod/quiz/review.php?attempt=701");
    EXPECT_EQ(server.get("/lms/availability/condition/zelvan/autologin.php?cmid=7").status, 403);
    EXPECT_EQ(server.get("/lms/mod/quiz/attempt.php?attempt=<script>").status, 400);
    EXPECT_EQ(server.requests("lms/mod/quiz/attempt.php").size(), 2u);
}

TEST(ExamServerProgram, badRequestsGetA4xxWithAJSONError) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    const std::string cam = "/external_notifications/upload_cam/";
    struct Row {
        const char* what;
        ExamServerFixture::Answer answer;
        int status;
    };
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
        EXPECT_TRUE(body.is_object() && body.contains("error")) << row.what << ": " << row.answer.body;
    }
}

TEST(ExamServerProgram, nothingIsWrittenOutsideTheDataFolder) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    QTemporaryDir outside;
    const std::string escape = outside.path().toStdString() + "/escaped.jpg";
    for (const std::string& name : {std::string("../../../../escaped.jpg"), escape, std::string("..\\..\\x.jpg"),
                                    std::string(".hidden"), std::string("a\"b%22c.jpg")}) {
        auto a = server.postForm("/external_notifications/upload_cam/",
                                 {{"code", kTrial, "", ""}, {"e_id", "1001", "", ""}, {"fimage", "bytes", name, ""}});
        EXPECT_EQ(a.status, 200) << name;
    }
    EXPECT_FALSE(QFile::exists(QString::fromStdString(escape)));
    const QString data = QDir(server.dataFolder() + "/data").canonicalPath();
    QDirIterator it(server.dataFolder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QString path = QFileInfo(it.next()).canonicalFilePath();
        EXPECT_TRUE(path.startsWith(data + "/")) << path.toStdString();
        if (path.startsWith(data + "/uploads/")) {
            ++files;
            EXPECT_FALSE(QFileInfo(path).fileName().startsWith('.'));
        }
    }
    EXPECT_EQ(files, 5);
    json uploads = server.uploads();
    ASSERT_EQ(uploads.size(), 5u);
    EXPECT_EQ(uploads[0]["files"][0]["file_name"], "../../../../escaped.jpg");  // the index keeps what was sent
}

}  // namespace
