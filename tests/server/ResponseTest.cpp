// Event configuration readers: refusal texts, decoders, defaults, update and helpers.
#include "server/Response.h"
#include "support/FreshServices.h"

#include <gtest/gtest.h>
#include <limits>

using namespace zelvan;
using nlohmann::json;

namespace {

// Tests how Response::Event::read and Response::ClosetEvent::read decode a server answer, and how
// the shared Response updates and uses that event. Event::read takes the answer, a fallback event
// code and a typed student name. It returns either an Event or an AppError: the status is judged
// first, then the required "end" and "event_type", then optional members with lenient decoders and
// defaults. ClosetEvent::read applies the same member decoders without refusing. Response::update
// rewrites settings in place, and the fixture gives each test a fresh shared Response holding the
// minimal event built here.
json minimalAnswer() { return json{{"status", "success"}, {"end", 1700000000}, {"event_type", true}}; }

// Accepted answers yield empty text, so a ValidationCase error of "" means the answer was
// accepted.
QString errorOf(const std::variant<Response::Event, AppError>& r) {
    if (auto* e = std::get_if<AppError>(&r)) return e->message;
    return {};
}

// On a refusal the failure shows the refusal text; std::get then throws, ending the test.
Response::Event eventOf(const json& answer, const QString& fallback = "FALL", const QString& name = "Ann") {
    auto r = Response::Event::read(answer, fallback, name);
    EXPECT_TRUE(std::holds_alternative<Response::Event>(r)) << errorOf(r).toStdString();
    return std::get<Response::Event>(r);
}

// One answer for the status rule and the exact refusal text it must give.
struct ValidationCase {
    const char* answer;
    const char* error;  // empty: accepted
};

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Object answers get a valid "end" and "event_type" so only the status rule decides; other JSON
// kinds are passed unchanged and refused before any member is read.
TEST_P(ValidationTest, refusesOrAcceptsInOrder) {
    json base = json::parse(GetParam().answer);
    if (base.is_object()) {
        base["end"] = 1;
        base["event_type"] = false;
    }
    auto r = Response::Event::read(base, "X", "S");
    EXPECT_EQ(errorOf(r).toStdString(), GetParam().error) << GetParam().answer;
}

// "ended_success" gives the ended refusal, so "ended" is matched before "success", in any case and
// anywhere in the text. Without a status, a boolean "exam" is needed, since "exam": "true" is
// refused. "failed" passes with cause "exist" in any case, or with a boolean exam and some cause.
// With no cause it is a connection failure. Unknown statuses also read as a connection failure.
INSTANTIATE_TEST_SUITE_P(Answers, ValidationTest, ::testing::Values(
    ValidationCase{R"([1,2])", "Event code may be incorrect"},
    ValidationCase{R"("success")", "Event code may be incorrect"},
    ValidationCase{R"({})", "Event code may be incorrect"},
    ValidationCase{R"({"exam": true})", ""},
    ValidationCase{R"({"exam": "true"})", "Event code may be incorrect"},
    ValidationCase{R"({"status": 5, "exam": true})", ""},
    ValidationCase{R"({"status": "Not_Started"})", "This event did not start yet"},
    ValidationCase{R"({"status": "exam ENDED"})", "This exam has ended"},
    ValidationCase{R"({"status": "ended_success"})", "This exam has ended"},
    ValidationCase{R"({"status": "SuCCess"})", ""},
    ValidationCase{R"({"status": "failed", "cause": "Exist"})", ""},
    ValidationCase{R"({"status": "failed", "cause": "other", "exam": true})", ""},
    ValidationCase{R"({"status": "failed", "cause": "other"})", "Event code maybe incorrect"},
    ValidationCase{R"({"status": "failed", "exam": true})", "Your Connection Failed, Please try again later."},
    ValidationCase{R"({"status": "no_credit"})", "No Credit"},
    ValidationCase{R"({"status": "not_allowed"})", "You are not permitted to take this exam."},
    ValidationCase{R"({"status": "weird"})", "Your Connection Failed, Please try again later."}));

// "end" must be a JSON integer and "event_type" a boolean; numeric text or 1 give the same message
// as a missing member.
TEST(EventReader, requiredMembersGiveUndefinedKey) {
    json a = minimalAnswer();
    a.erase("end");
    EXPECT_EQ(errorOf(Response::Event::read(a, "", "")), "Undefined key `end`");
    a = minimalAnswer();
    a["end"] = "1700000000";
    EXPECT_EQ(errorOf(Response::Event::read(a, "", "")), "Undefined key `end`");
    a = minimalAnswer();
    a["event_type"] = 1;
    EXPECT_EQ(errorOf(Response::Event::read(a, "", "")), "Undefined key `event_type`");
    // "end" is checked first.
    a.erase("end");
    EXPECT_EQ(errorOf(Response::Event::read(a, "", "")), "Undefined key `end`");
}

// With a minimal answer, statusCode and proctorMethod default to 1 and canResendStart to true. The
// code and name come from the arguments, and "success" sets isSuccess.
TEST(EventReader, defaultsForAMinimalAnswer) {
    auto e = eventOf(minimalAnswer(), "CODE9", "Given Name");
    EXPECT_EQ(e.statusCode, 1);
    EXPECT_EQ(e.endTime, 1700000000);
    EXPECT_TRUE(e.isEvent);
    EXPECT_TRUE(e.canResendStart);
    EXPECT_EQ(e.remainingTime, "");
    EXPECT_EQ(e.eventCode, "CODE9");
    EXPECT_EQ(e.studentName, "Given Name");
    EXPECT_TRUE(e.isSuccess);
    EXPECT_EQ(e.proctorMethod, 1);
    EXPECT_EQ(e.recordingType, Response::Event::RecordingType::none);
    EXPECT_FALSE(e.canRecordScreen);
    EXPECT_FALSE(e.mobile);
    EXPECT_FALSE(e.accessType.has_value());
    EXPECT_FALSE(e.duration.has_value());
    EXPECT_FALSE(e.url.has_value());
    EXPECT_EQ(e.studentCode, 0);
    EXPECT_TRUE(e.className.isEmpty());
    EXPECT_TRUE(e.allowedPrograms.isEmpty());
}

TEST(EventReader, fullAnswer) {
    json a = json::parse(R"({
      "status": " success ", "end": 1800, "event_type": false, "remaining_time": "00:42:00",
      "resend_start": false, "cause": "exist", "closest": "  soon ", "student_name": "Server Name",
      "eve_name": "Class 7: Mid : Final exam ", "exam": true, "recording_type": " 2 ",
      "allowed_w": "['$https://intranet.example/x', 'https://public.example/', 'not a url']",
      "allowed_p": "['Notes','Calculator']", "microphone": 1, "face_rec": "TRUE", "is_monitor": true,
      "word_file": "false", "excel_file": 0, "scanning": "yes", "same_prof": true, "manual_approve": true,
      "code": " EV1 ", "id": "77", "student_code": "0042", "access_type": "-3",
      "url": "https://lms.example/quiz?id=5", "studentImage": "https://img.example/p.jpg",
      "duration": 90, "proctor_only": false, "proctor_method_int": 0, "recording_programs": false,
      "mobile": true, "remove_if_no_person": true, "with_url": "True", "brand": 1,
      "exam_csv_file_password": " pw "
    })");
    // Texts are trimmed, and the typed name "Typed" wins over student_name. "Class 7: Mid : Final
    // exam " splits at colons: the first part is className, the last is examName, and the middle
    // is dropped. A leading '$' is stripped from a website, "not a url" is dropped, and only
    // entries without '$' enter publicWebList. recording_programs false turns canRecordScreen on.
    // face_rec accepts "TRUE" and microphone 1, but "false", 0 and "yes" read false. "0042" gives
    // 42.
    auto e = eventOf(a, "FALL", "Typed");
    EXPECT_EQ(e.endTime, 1800);
    EXPECT_FALSE(e.isEvent);
    EXPECT_FALSE(e.canResendStart);
    EXPECT_EQ(e.remainingTime, "00:42:00");
    EXPECT_EQ(e.resendStart, false);
    EXPECT_TRUE(e.isSuccess);
    EXPECT_EQ(e.closest, "soon");
    EXPECT_EQ(e.studentName, "Typed");
    EXPECT_EQ(e.className, "Class 7");
    EXPECT_EQ(e.examName, "Final exam");
    EXPECT_EQ(e.eventName, "Class 7: Mid : Final exam");
    EXPECT_EQ(e.exam, true);
    EXPECT_TRUE(e.isExam);
    EXPECT_EQ(e.recordingType, Response::Event::RecordingType::full);
    ASSERT_EQ(e.allowedWebsite.size(), 2);
    EXPECT_EQ(e.allowedWebsite[0].toString(), "https://intranet.example/x");
    EXPECT_EQ(e.allowedWebsite[1].toString(), "https://public.example/");
    ASSERT_EQ(e.publicWebList.size(), 1);
    EXPECT_EQ(e.publicWebList[0].toString(), "https://public.example/");
    EXPECT_EQ(e.allowedPrograms, (QStringList{"notes", "calculator"}));
    EXPECT_TRUE(e.canUseMicrophone);
    EXPECT_TRUE(e.canRecordFace);
    EXPECT_TRUE(e.canRecordMonitor);
    EXPECT_FALSE(e.canUseWordFile);
    EXPECT_FALSE(e.canUseExcelFile);
    EXPECT_FALSE(e.canUseScanning);
    EXPECT_TRUE(e.canUseSameProf);
    EXPECT_TRUE(e.manual_approve);
    EXPECT_EQ(e.eventCode, "EV1");
    EXPECT_EQ(e.id, "77");
    EXPECT_EQ(e.studentCode, 42);
    EXPECT_EQ(e.accessType, -3);
    EXPECT_EQ(e.url->toString(), "https://lms.example/quiz?id=5");
    EXPECT_EQ(e.studentImage->host(), "img.example");
    EXPECT_EQ(e.duration, 90);
    EXPECT_EQ(e.proctorMethod, 0);
    EXPECT_TRUE(e.canRecordScreen);
    EXPECT_TRUE(e.mobile);
    EXPECT_TRUE(e.removePerson);
    EXPECT_TRUE(e.withURL);
    EXPECT_TRUE(e.brand);
    EXPECT_EQ(e.csvPassword, "pw");
    EXPECT_FALSE(e.isExistingExam());  // isSuccess is true
}

struct MemberCase {
    const char* members;
    // Members to decode and the assertions to run on the result.
    std::function<void(const Response::ClosetEvent&)> check;
};

TEST(ClosetEventReader, decoderEdgeCases) {
    // allowed_p must be text: an array gives nothing. With two bracketed lists the last wins,
    // entries are trimmed and lowercased, and an unclosed bracket still splits at commas. A
    // refused student_code ("12a", " 5") falls back to id only when id is a JSON number, else 0.
    // recording_type decodes text ("1") but a number 2 gives none. mobile and with_url need
    // booleans. duration needs a number. A blank code uses the fallback "FB", and a non-text name
    // becomes "n/a".
    const std::vector<MemberCase> cases = {
        {R"({"allowed_p": "['Notes']"})", [](auto& e) { EXPECT_EQ(e.allowedPrograms, QStringList{"notes"}); }},
        {R"({"allowed_p": ["Notes"]})", [](auto& e) { EXPECT_TRUE(e.allowedPrograms.isEmpty()); }},
        {R"({"allowed_p": "['a','b'] and ['C', ' d ']"})",
         [](auto& e) { EXPECT_EQ(e.allowedPrograms, (QStringList{"c", "d"})); }},
        {R"({"allowed_p": "['x, y"})", [](auto& e) { EXPECT_EQ(e.allowedPrograms, (QStringList{"x", "y"})); }},
        {R"({"student_code": "12a", "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": "12a", "id": "9"})", [](auto& e) { EXPECT_EQ(e.studentCode, 0); }},
        {R"({"student_code": 17, "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 17); }},
        {R"({"student_code": "-5"})", [](auto& e) { EXPECT_EQ(e.studentCode, -5); }},
        {R"({"student_code": " 5"})", [](auto& e) { EXPECT_EQ(e.studentCode, 0); }},
        {R"({"proctor_method_int": "x"})", [](auto& e) { EXPECT_EQ(e.proctorMethod, 1); }},
        {R"({"proctor_method_int": 0})", [](auto& e) { EXPECT_EQ(e.proctorMethod, 0); }},
        {R"({"proctor_method_int": "+2"})", [](auto& e) { EXPECT_EQ(e.proctorMethod, 2); }},
        {R"({"eve_name": "Solo"})", [](auto& e) {
             EXPECT_EQ(e.className, "Solo");
             EXPECT_EQ(e.examName, "Solo");
         }},
        {R"({"eve_name": 5, "class_name": " C ", "exam_name": "E"})", [](auto& e) {
             EXPECT_EQ(e.className, " C ");
             EXPECT_EQ(e.examName, "E");
             EXPECT_EQ(e.eventName, "");
         }},
        {R"({"recording_type": "1"})",
         [](auto& e) { EXPECT_EQ(e.recordingType, Response::Event::RecordingType::last5Minutes); }},
        {R"({"recording_type": 2})", [](auto& e) { EXPECT_EQ(e.recordingType, Response::Event::RecordingType::none); }},
        {R"({"recording_programs": true})", [](auto& e) { EXPECT_FALSE(e.canRecordScreen); }},
        {R"({"recording_programs": "false"})", [](auto& e) { EXPECT_FALSE(e.canRecordScreen); }},
        {R"({"mobile": "true", "with_url": 2})", [](auto& e) {
             EXPECT_FALSE(e.mobile);
             EXPECT_FALSE(e.withURL);
         }},
        {R"({"duration": "90"})", [](auto& e) { EXPECT_FALSE(e.duration.has_value()); }},
        {R"({"code": "   "})", [](auto& e) { EXPECT_EQ(e.eventCode, "FB"); }},
        {R"({"studentImage": "http://exa mple.com/%zz"})", [](auto& e) { EXPECT_FALSE(e.studentImage.has_value()); }},
        {R"({"student_name": 3})", [](auto& e) { EXPECT_EQ(e.studentName, "n/a"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        c.check(Response::ClosetEvent::read(json::parse(c.members), "FB"));
    }
}

// Numbers the server may send that have no 64-bit integer value, and texts that only look
// like integers: each falls back the way the reader's rules say, never to a garbage code.
TEST(ClosetEventReader, integersOutsideTheRangeFallBack) {
    // Numbers beyond qint64 (1e300, 2^64-1, 9.3e18, a 46-digit integer) and overflowing text are
    // refused and fall back to id. A newline in the text is refused too. With no usable id the
    // code is 0. The exact qint64 bounds are kept, and 12.7 truncates to 12. access_type,
    // proctor_method_int and duration refuse the same inputs and keep their defaults.
    const std::vector<MemberCase> cases = {
        {R"({"student_code": 1e300, "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": -1e300})", [](auto& e) { EXPECT_EQ(e.studentCode, 0); }},
        {R"({"student_code": 12345678901234567890123456789012345678901234567, "id": 9})",
         [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": 18446744073709551615, "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": 9.3e18, "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": "99999999999999999999", "id": 9})",
         [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": "12\n", "id": 9})", [](auto& e) { EXPECT_EQ(e.studentCode, 9); }},
        {R"({"student_code": "x", "id": 1e300})", [](auto& e) { EXPECT_EQ(e.studentCode, 0); }},
        {R"({"id": 18446744073709551615})", [](auto& e) { EXPECT_EQ(e.studentCode, 0); }},
        {R"({"student_code": 9223372036854775807})",
         [](auto& e) { EXPECT_EQ(e.studentCode, std::numeric_limits<qint64>::max()); }},
        {R"({"student_code": -9223372036854775808})",
         [](auto& e) { EXPECT_EQ(e.studentCode, std::numeric_limits<qint64>::min()); }},
        {R"({"student_code": 12.7})", [](auto& e) { EXPECT_EQ(e.studentCode, 12); }},
        {R"({"access_type": "3\n"})", [](auto& e) { EXPECT_FALSE(e.accessType.has_value()); }},
        {R"({"proctor_method_int": 1e300})", [](auto& e) { EXPECT_EQ(e.proctorMethod, 1); }},
        {R"({"proctor_method_int": "2\n"})", [](auto& e) { EXPECT_EQ(e.proctorMethod, 1); }},
        {R"({"duration": 18446744073709551615})", [](auto& e) { EXPECT_FALSE(e.duration.has_value()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        c.check(Response::ClosetEvent::read(json::parse(c.members), "FB"));
    }
    // Whitespace on either side refuses the text, as " 5" did for student_code above.
    EXPECT_EQ(JSONRead::integerValue(json("12\n")), std::nullopt);
    EXPECT_EQ(JSONRead::integerValue(json("\n12")), std::nullopt);
}

TEST(ClosetEvent, isExistingExam) {
    // ClosetEvent::read also works without a fallback code.
    auto read = [](const char* text) { return Response::ClosetEvent::read(json::parse(text)).isExistingExam(); };
    // An existing exam needs status "failed", cause "exist" in any case (so "exists" fails), and
    // resend_start present and false; a missing resend_start does not count.
    EXPECT_TRUE(read(R"({"status": "failed", "cause": "EXIST", "resend_start": false})"));
    EXPECT_FALSE(read(R"({"status": "failed", "cause": "exist"})"));
    EXPECT_FALSE(read(R"({"status": "failed", "cause": "exist", "resend_start": true})"));
    EXPECT_FALSE(read(R"({"status": "failed", "cause": "exists", "resend_start": false})"));
    EXPECT_FALSE(read(R"({"status": "success", "cause": "exist", "resend_start": false})"));
}

// Each test starts from a fresh shared Response whose event has code "EV 1/x" and name "Ann Lee".
class ResponseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::fresh<Response>();
        Response::shared()._event = eventOf(minimalAnswer(), "EV 1/x", "Ann Lee");
    }
    void TearDown() override {
        // The face cropper is static and outlives the instance, so it is cleared before the next
        // fresh Response.
        Response::setFaceCropper(nullptr);
        test::fresh<Response>();
    }
};

// brand is preset to true to show that a false brand in the settings does not clear it.
TEST_F(ResponseFixture, updateRewritesChangeableSettings) {
    auto& r = Response::shared();
    r.event().brand = true;
    json s = json::parse(R"({"allowed_p": "['Word']", "allowed_w": "['$a.example','b.example']",
        "brand": false, "microphone": true, "face_rec": false, "is_monitor": true, "word_file": true,
        "excel_file": false, "scanning": true, "recording_type": "1", "same_prof": true,
        "manual_approve": "true", "proctor_only": 1, "proctor_method_int": "0", "mobile": true})");
    // An empty result means every required setting was read.
    EXPECT_FALSE(r.update(s).has_value());
    const auto& e = r.event();
    EXPECT_EQ(e.allowedPrograms, QStringList{"word"});
    EXPECT_EQ(e.allowedWebsite.size(), 2);
    EXPECT_EQ(e.publicWebList.size(), 1);
    EXPECT_TRUE(e.brand);  // never goes back to false here
    EXPECT_TRUE(e.canUseMicrophone);
    EXPECT_TRUE(e.canUseWordFile);
    EXPECT_EQ(e.recordingType, Response::Event::RecordingType::last5Minutes);
    EXPECT_TRUE(e.manual_approve);
    // proctor_only 1 is accepted as true, and manual_approve accepts "true" text here.
    EXPECT_TRUE(e.isProctorOnly);
    EXPECT_EQ(e.proctorMethod, 0);
    EXPECT_TRUE(e.mobile);
    // remove_if_no_person is not among the updated settings, so the minimal event's false stays.
    EXPECT_FALSE(e.removePerson);
}

TEST_F(ResponseFixture, updateStopsAtTheFirstMissingRequiredMember) {
    auto& r = Response::shared();
    json s = json::parse(R"({"allowed_p": "['Word']", "microphone": true, "face_rec": true, "is_monitor": "true"})");
    // Settings are written in order and update stops at the first bad required member;
    // "is_monitor": "true" is text, so it is refused.
    auto error = r.update(s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "Undefined key `is_monitor`");
    EXPECT_EQ(r.event().allowedPrograms, QStringList{"word"});
    EXPECT_TRUE(r.event().canRecordFace);  // written before the stop
    EXPECT_FALSE(r.event().canRecordMonitor);

    // allowed_p is left out without error, while same_prof is required after recording_type.
    s = json::parse(R"({"microphone": true, "face_rec": true, "is_monitor": true, "word_file": true,
        "excel_file": true, "scanning": true, "recording_type": "2"})");
    EXPECT_EQ(r.update(s)->message, "Undefined key `same_prof`");
}

TEST_F(ResponseFixture, fileNameReplacesUnsafeCharacters) {
    auto& e = Response::shared().event();
    e.studentName = "Ann Lee-Smith";
    e.eventName = "Math: 1/2 <final>?*|@&#\\";
    e.eventCode = "AB%20CD";
    // Format is Exam_name_eventName_code.ext, with every character other than letters and digits
    // made '_'. The code is percent-decoded first: "AB%20CD" becomes "AB CD", then "AB_CD". After
    // "final", the eight characters ">?*|@&#\" plus the separator give nine underscores.
    EXPECT_EQ(Response::shared().fileName("pdf"), "Exam_Ann_Lee_Smith_Math__1_2__final_________AB_CD.pdf");
}

TEST_F(ResponseFixture, userFilesHelpers) {
    auto& r = Response::shared();
    r.userFiles = {"/tmp/a/Exam_1.pdf", "/tmp/b/notes.v2.docx", "/tmp/c/noext"};
    // The extension is the text after the last dot, with "notes.v2.docx" giving "docx"; a name
    // without a dot gives "".
    EXPECT_EQ(r.userFileExtensions(), (QStringList{"pdf", "docx", ""}));
    r.refreshUserDocuments();
    // A document name is the file name before its first dot, so "notes.v2.docx" gives "notes".
    EXPECT_EQ(r.userDocuments, (QStringList{"Exam_1", "notes", "noext"}));
}

TEST_F(ResponseFixture, proctoringFlags) {
    auto& r = Response::shared();
    auto& e = r.event();
    // A minimal event (proctorMethod 1, no allowed programs, no Excel) both proctors and blocks
    // other programs.
    EXPECT_TRUE(r.usesProctoring());
    EXPECT_TRUE(r.blocksOtherPrograms());
    e.allowedPrograms = {"notes"};
    EXPECT_FALSE(r.blocksOtherPrograms());
    e.allowedPrograms.clear();
    e.canUseExcelFile = true;
    EXPECT_FALSE(r.blocksOtherPrograms());
    e.canUseExcelFile = false;
    e.isProctorOnly = true;
    // isProctorOnly or proctorMethod 0 turns proctoring off, and blocking needs proctoring.
    EXPECT_FALSE(r.usesProctoring());
    EXPECT_FALSE(r.blocksOtherPrograms());
    e.isProctorOnly = false;
    e.proctorMethod = 0;
    EXPECT_FALSE(r.usesProctoring());
}

TEST_F(ResponseFixture, profileImageResetsFaceImageThroughTheCropper) {
    auto& r = Response::shared();
    // A face image is set first to show that a new profile photo replaces it.
    r.setFaceImage(QImage(4, 4, QImage::Format_RGB32));
    QImage photo(40, 30, QImage::Format_RGB32);
    r.setProfileImage(photo);
    EXPECT_FALSE(r.faceImage().has_value());  // no cropper: absent

    // The cropper's result becomes the face image; here a 10x10 crop of the 40x30 photo.
    Response::setFaceCropper([](const QImage& img) { return std::optional<QImage>(img.copy(0, 0, 10, 10)); });
    r.setProfileImage(photo);
    ASSERT_TRUE(r.faceImage().has_value());
    EXPECT_EQ(r.faceImage()->size(), QSize(10, 10));

    // A cropper that finds no face clears the earlier face image.
    Response::setFaceCropper([](const QImage&) { return std::optional<QImage>(); });
    r.setProfileImage(photo);
    EXPECT_FALSE(r.faceImage().has_value());
}

// A new launch may be another student: nothing of the earlier one stays to be matched or sent.
TEST_F(ResponseFixture, resetForgetsTheEarlierStudent) {
    // Every per-student field is filled so reset is seen clearing each one and returning eventType
    // to 1.
    auto& r = Response::shared();
    r.eventType = 3;
    r.isInvited = true;
    r.userFiles = {"/x/a.pdf"};
    r.refreshUserDocuments();
    r.studentEnteredId = "ID1";
    r.studentFaceAndIDURL = "/x/face.jpg";
    r.faceIDImage = QImage(2, 2, QImage::Format_RGB32);
    r.setProfileImage(QImage(2, 2, QImage::Format_RGB32));
    r.setFaceImage(QImage(1, 1, QImage::Format_RGB32));
    r.faceCount = 1;
    r.reset();
    EXPECT_FALSE(r.hasEvent());
    EXPECT_EQ(r.eventType, 1);
    EXPECT_FALSE(r.isInvited);
    EXPECT_TRUE(r.userDocuments.isEmpty());
    EXPECT_TRUE(r.userFiles.isEmpty());
    EXPECT_FALSE(r.profileImage().has_value()) << "the next event's photo is fetched";
    EXPECT_EQ(r.faceCount, 0) << "Continue waits for a face scan of this launch";
    EXPECT_FALSE(r.faceImage().has_value());
    EXPECT_FALSE(r.faceIDImage.has_value());
    EXPECT_FALSE(r.studentEnteredId.has_value());
    EXPECT_FALSE(r.studentFaceAndIDURL.has_value());
}

TEST(ResponseShared, replaceableInTests) {
    // setShared makes shared() return the given instance. nullptr goes back to a separate default
    // instance, whose eventType is 1.
    Response mine;
    mine.eventType = 3;
    Response::setShared(&mine);
    EXPECT_EQ(&Response::shared(), &mine);
    Response::setShared(nullptr);
    EXPECT_NE(&Response::shared(), &mine);
    EXPECT_EQ(Response::shared().eventType, 1);
}

}  // namespace
