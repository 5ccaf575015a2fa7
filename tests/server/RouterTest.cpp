// The route catalogue: path, method, body kind and parameters of every case.
#include "server/Response.h"
#include "server/Router.h"

#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::Router;

namespace {

using Fields = QList<QPair<QString, QString>>;

// The plain fields of a multipart form body, in order.
Fields formFields(const Route& r) {
    Fields out;
    // A route without a body, or a body without parameters, gives an empty list.
    if (!r.body || !r.body->parameters) return out;
    QByteArray d = *r.body->data();
    // Each match is one part: the quoted name, a blank line, then the value up to the CRLF before
    // the next boundary's dashes. A part with a filename after its name does not fit, so file
    // parts are skipped. Values may span lines. Static, so it is compiled once.
    static const QRegularExpression part("Content-Disposition:form-data; name=\"([^\"]*)\"\r\n\r\n(.*?)\r\n--",
                                         QRegularExpression::DotMatchesEverythingOption);
    // Matches do not overlap, and each ends at the next boundary's leading dashes, so the
    // following part's header can still be matched.
    auto it = part.globalMatch(QString::fromUtf8(d));
    while (it.hasNext()) {
        auto m = it.next();
        out.append({m.captured(1), m.captured(2)});
    }
    return out;
}

// Each test starts with event EV42 for student 1007, Ann Lee, and a clock fixed at 09:05:07. The
// expected field lists below are built from exactly these values.
class RouterTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh<Response>();
        Response::Event e;
        e.eventCode = "EV42";
        e.studentCode = 1007;
        e.studentName = "Ann Lee";
        Response::shared()._event = e;
        // Routes that stamp ctime read this clock, and 09:05:07 appears in the CT fields as 9:5:7,
        // with no zero padding.
        Router::setClock([] { return QTime(9, 5, 7); });
    }
    void TearDown() override {
        Router::setClock(nullptr);
        test::fresh<Response>();
    }
};

// These are the expected field lists, in the order the routes write them. formFields returns an
// ordered list, so a swapped pair fails even when the values match.
const Fields E = {{"e_code", "EV42"}};
const Fields EI = {{"e_code", "EV42"}, {"e_id", "1007"}};
const Fields CI = {{"code", "EV42"}, {"e_id", "1007"}};
const Fields SE = {{"s_code", "1007"}, {"e_code", "EV42"}};
const Fields CID = {{"code", "EV42"}, {"id", "1007"}};
const Fields CT = {{"code", "EV42"}, {"ctime", "9:5:7"}, {"id", "1007"}, {"s_name", "Ann Lee"}};
// Takes the list by value, so the shared constants never change. For example, plus(EI, "message",
// "hi & bye") gives e_code, e_id, message.
Fields plus(Fields f, const QString& k, const QString& v) {
    f.append(qMakePair(k, v));
    return f;
}

struct Row {
    Route route;
    QString path;
    Fields fields;
};

TEST_F(RouterTest, formRoutes) {
    const QString x = "external_notifications/";
    // Each route must be a POST to the given path, with a multipart body carrying exactly these
    // plain fields in this order. The message "hi & bye" is expected unescaped in the multipart
    // value.
    const std::vector<Row> rows = {
        {Exam::start, "mod_api/inv_stu_start_exam/", {{"s_name", "Ann Lee"}, {"e_code", "EV42"}}},
        {Exam::startStudentEvent, x + "start_student_event/", {{"code", "EV42"}, {"s_name", "Ann Lee"}}},
        {Exam::getTeamURLNew, "mod_api/get_team_url_new/", SE},
        {Exam::receivedExamStart, "mod_api/received_exam_start/", SE},
        {Exam::downloadScanMobile, x + "download_scan_mobile/", CID},
        {Request::allowNoCam, x + "allow_no_cam/", CT},
        {Request::allowNoMic, x + "allow_no_mic/", CT},
        {Request::allowVM, x + "allow_v_m/", CT},
        {Request::checkManualAdmission, x + "check_manual_admission/", EI},
        {Check::checkVMPermission, x + "check_v_m_permission/", EI},
        {Check::checkCamPermission, x + "check_cam_permission/", EI},
        {Check::checkMicPermission, x + "check_mic_permission/", EI},
        {Check::allowManualAdmission, x + "allow_manual_admission/", EI},
        {Check::checkManualAdmission, x + "check_manual_admission/", EI},
        {Check::checkMobilePermission, x + "check_mobile_permission/", EI},
        {Check::checkMobileServerCom, x + "check_mobile_server_com/", EI},
        {App::blackListMac, "mod_api/black_list_mac/", E},
        {App::checkMobileServerCom, "mod_api/check_mobile_server_com/", SE},
        {Chat::sendPrivateChat("hi & bye"), x + "send_private_chat/", plus(EI, "message", "hi & bye")},
        {Chat::chatSeen(), x + "chat_seen/", EI},
        {Content::downloadBrandFile, "mod_api/download_brand_file/", E},
        {Content::pcExamData, "examination/api/pc_exam_data/", {{"event_code", "EV42"}, {"student_id", "1007"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(row.route.path, row.path);
        EXPECT_EQ(row.route.methodName(), "POST");
        // An ASSERT ends the whole test, not just this row, because the lines after it dereference
        // the body.
        ASSERT_TRUE(row.route.body.has_value());
        EXPECT_EQ(row.route.body->contentType->kind, HTTPBody::ContentType::Kind::multipart);
        EXPECT_EQ(formFields(row.route), row.fields);
    }
}

TEST_F(RouterTest, startOfAnExistingExamAsksForTheRemainingTime) {
    // event() is the event set in SetUp. Marking it failed with cause "exist" and no resend turns
    // Exam::start into a request for the remaining time instead of the start call.
    auto& e = Response::shared().event();
    e.isSuccess = false;
    e.cause = "exist";
    e.resendStart = false;
    EXPECT_EQ(Route(Exam::start).path, "mod_api/get_remaining_time/");
}

TEST_F(RouterTest, versionRoutesAreBodylessGets) {
    Response::shared()._event.reset();  // no event needed
    Route v2 = App::macVersion2, v1 = App::macVersion;
    EXPECT_EQ(v2.path, "notification/mac_version2/");
    EXPECT_EQ(v1.path, "notification/mac_version/");
    EXPECT_EQ(v2.methodName(), "GET");
    EXPECT_FALSE(v2.body.has_value());
    EXPECT_FALSE(v1.body.has_value());
}

TEST_F(RouterTest, accountSendsTheTypedFieldsUrlEncoded) {
    // Account fields are sent URL-encoded in the given order, joined by = and &. The & inside A&B
    // becomes %26, so it is not read as a separator.
    Route r = Account::addNotRegStudent({{"e_code", "typed"}, {"s_name", "A&B"}});
    EXPECT_EQ(r.path, "mod_api/add_not_reg_student_new/");
    EXPECT_EQ(r.body->data(), QByteArray("e_code=typed&s_name=A%26B"));
}

TEST_F(RouterTest, uploads) {
    QTemporaryDir dir;
    const QString file = dir.filePath("img24.jpg");
    test::writeFile(file, "JPEG");
    using U = Notification::Upload;
    const QString x = "external_notifications/";
    // partName is the multipart name of the file part. fileName is the name the part declares,
    // which may differ from the file on disk.
    struct UploadRow {
        U upload;
        QString path;
        Fields fields;
        QString partName;
        QString fileName;
    };
    // The face flags choose the stat text: (true, true) gives not matched, (false, true) multiple
    // faces, and (false, false) no person. singleData sends bytes from memory, while singleFile
    // sends the disk file under the name Exam_1.pdf.
    const std::vector<UploadRow> rows = {
        {U::camera(file), x + "upload_cam/", CI, "fimage", "img24.jpg"},
        {U::screen(file), x + "upload_screen/", CI, "simage", "img24.jpg"},
        {U::mobile(file), x + "upload_rear_stream/", CI, "simage", "img24.jpg"},
        {U::audio(file), x + "audio_cheat/", plus(CT, "names", "office"), "audio", "img24.jpg"},
        {U::face(file, true, true), x + "faces/", plus(CT, "stat", "Face not Matched"), "image", "img24.jpg"},
        {U::face(file, false, true), x + "faces/", plus(CT, "stat", "Multiple faces detected"), "image", "img24.jpg"},
        {U::face(file, false, false), x + "faces/", plus(CT, "stat", "No person and no face detected"), "image",
         "img24.jpg"},
        {U::singleData("CSV", "report.csv"), x + "upload_single_cheat/", {{"code", "EV42"}, {"s_name", "Ann Lee"}},
         "report", "report.csv"},
        {U::singleFile(file, "Exam_1.pdf"), x + "upload_single_cheat/", {{"code", "EV42"}, {"s_name", "Ann Lee"}},
         "report", "Exam_1.pdf"},
        {U::screenShot("Terminal", file), x + "open_program/", plus(CT, "names", "Terminal"), "image", "img24.jpg"},
        {U::studentIdentification(file, true), x + "student_identification/", plus(CT, "posative", "True"), "image",
         "img24.jpg"},
        {U::monitor(file), x + "upload_for_monitor/", CI, "fimage", "img24.jpg"},
        {U::allowNoMobile(file), x + "allow_no_mobile/", CT, "simage", "img24.jpg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        Route r = row.upload;
        EXPECT_EQ(r.path, row.path);
        EXPECT_EQ(r.methodName(), "POST");
        EXPECT_EQ(formFields(r), row.fields);
        // Exactly one file part is required, and the ASSERTs stop the test before at(0) could read
        // an empty list.
        ASSERT_TRUE(r.body->files.has_value());
        ASSERT_EQ(r.body->files->size(), 1);
        EXPECT_EQ(r.body->files->at(0).key, row.partName);
        EXPECT_EQ(r.body->files->at(0).fileName, row.fileName);
        QByteArray d = *r.body->data();
        // The file part's header must give the quoted file name and go straight on to its
        // Content-Type line.
        EXPECT_TRUE(d.contains("filename=\"" + row.fileName.toUtf8() + "\"\r\nContent-Type: \"content-type header\""));
    }
}

TEST_F(RouterTest, manualAdmissionUploadCarriesImageDescriptionAndEnteredId) {
    using U = Notification::Upload;
    auto& r = Response::shared();
    // The first field describes this 8 by 6 face image, so its text begins with that size.
    r.setFaceImage(QImage(8, 6, QImage::Format_RGB32));
    r.studentEnteredId = "S-99";

    Fields withoutId = formFields(U::allowManualAdmition("/x/id.jpg", false));
    ASSERT_EQ(withoutId.size(), 6);
    EXPECT_EQ(withoutId[0].first, "image");
    EXPECT_TRUE(withoutId[0].second.startsWith("QImage(QSize(8, 6)")) << withoutId[0].second.toStdString();
    EXPECT_EQ(withoutId.mid(1, 4), CT);
    EXPECT_EQ(withoutId[5], (QPair<QString, QString>{"posative", "False"}));

    // With manual_approve set and true passed, id_number from studentEnteredId goes before
    // posative, giving seven fields instead of six.
    r.event().manual_approve = true;
    Fields withId = formFields(U::allowManualAdmition("/x/id.jpg", true));
    ASSERT_EQ(withId.size(), 7);
    EXPECT_EQ(withId[5], (QPair<QString, QString>{"id_number", "S-99"}));
    EXPECT_EQ(withId[6], (QPair<QString, QString>{"posative", "True"}));
    EXPECT_EQ(Route(U::allowManualAdmition("/x/id.jpg", true)).path, "external_notifications/allow_manual_admission/");
}

TEST_F(RouterTest, ctimeIsFixedWhenTheRouteIsBuilt) {
    Route r = Request::allowNoCam;
    Router::setClock([] { return QTime(23, 59, 59); });
    // The route built at 09:05:07 keeps 9:5:7 after the clock moves, while a route built now reads
    // 23:59:59. Index 1 is ctime in the CT order.
    EXPECT_EQ(formFields(r)[1].second, "9:5:7");
    EXPECT_EQ(formFields(Request::allowNoCam)[1].second, "23:59:59");
}

TEST_F(RouterTest, examModeBodies) {
    struct MetaRow {
        QString payload;
        QByteArray metaJSON;
    };
    // When the payload has a metaData member, that member is sent. Otherwise an object or array is
    // sent compact as parsed, and text that is not JSON is sent as a JSON string.
    const std::vector<MetaRow> rows = {
        {R"({"metaData": {"tabs": 2}, "other": 1})", R"({"tabs":2})"},
        {R"({"tabs": 2})", R"({"tabs":2})"},
        {R"([1,2])", R"([1,2])"},
        {"not json", R"("not json")"},
    };
    for (const auto& row : rows) {
        Route r = ExamMode::submitStudentMetadata("EV", "S1", "C1", row.payload);
        EXPECT_EQ(r.path, "examination/submit_student_metadata/");
        EXPECT_EQ(r.body->contentTypeHeader(), "application/json");
        EXPECT_EQ(r.body->data(),
                  QByteArray(R"({"event_code":"EV","class_id":"C1","student_id":"S1","metaData":)") + row.metaJSON + "}");
    }
    Route a = ExamMode::pcSubmitAnswers("EV", "S1", "C1", {nlohmann::json{{"id", 3}}}, {{"f3", "a.mp3", "MP3"}});
    EXPECT_EQ(a.path, "examination/pc_submit_answers2/");
    QByteArray d = *a.body->data();
    // The boundary is read from the body, so the expected bytes do not depend on how the boundary
    // is chosen.
    QByteArray b = a.body->contentType->boundary.toUtf8();
    // The parts come in a fixed order: answers as a JSON array, eventCode, classId, studentId,
    // each file as octet-stream, then the closing boundary with trailing dashes.
    EXPECT_EQ(d, "--" + b + "\r\nContent-Disposition: form-data; name=\"answers\"\r\n\r\n[{\"id\":3}]\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"eventCode\"\r\n\r\nEV\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"classId\"\r\n\r\nC1\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"studentId\"\r\n\r\nS1\r\n" +
                     "--" + b + "\r\nContent-Disposition: form-data; name=\"f3\"; filename=\"a.mp3\"\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\nMP3\r\n--" + b + "--\r\n");
}

}  // namespace
