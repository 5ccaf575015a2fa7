/*
 * Turns each route case into a concrete path, method and body for Network. Most constructors read
 * the event code, student code and student name from Response::shared() at the moment the Route is
 * built, through the small parameter-set helpers below, so those cases need a current event; the
 * two App GET routes, Account and ExamMode read none of it. Bodies come from HTTPBody helpers:
 * plain forms for most cases, a one-file form for evidence uploads, and JSON or multipart for
 * exam-mode submissions. now() supplies the clock text sent as "ctime", and setClock lets tests
 * replace the clock.
 */
#include "server/Router.h"

#include "server/Response.h"

#include <QDebug>
#include <QFileInfo>

namespace zelvan::Router {

using P = HTTPBody::Parameters;

namespace {
// Function-local static, so the test hook exists before first use; empty means the real local
// clock.
std::function<QTime()>& clock() {
    static std::function<QTime()> c;
    return c;
}

// Goes through Response::event(), which is fatal when no event is known, so every helper below
// shares that precondition.
const Response::Event& event() { return Response::shared().event(); }
QString code() { return event().eventCode; }
QString student() { return QString::number(event().studentCode); }
QString name() { return event().studentName; }

// Parameter sets, named by the fields they carry: E = e_code; EI = e_code, e_id; CI = code, e_id;
// SE = s_code, e_code; CID = code, id. The student code is sent as decimal text in each one.
P E() { return {{"e_code", code()}}; }
P EI() { return {{"e_code", code()}, {"e_id", student()}}; }
P CI() { return {{"code", code()}, {"e_id", student()}}; }
P SE() { return {{"s_code", student()}, {"e_code", code()}}; }
P CID() { return {{"code", code()}, {"id", student()}}; }
// Field order is kept as written here; the audio, face, screenShot and identification uploads
// append their extra fields after these four.
P CT() { return {{"code", code()}, {"ctime", now()}, {"id", student()}, {"s_name", name()}}; }

// Sends the QDebug text of the cropped face image, not its pixels, or the literal "nil" when no
// face was found.
QString imageDescription() {
    const auto& face = Response::shared().faceImage();
    if (!face) return QStringLiteral("nil");
    QString text;
    QDebug(&text).nospace() << *face;
    return text;
}
// Same fields as CT with "image" in front; used only by the allowManualAdmition upload.
P IMG() {
    return {{"image", imageDescription()}, {"code", code()}, {"ctime", now()}, {"id", student()}, {"s_name", name()}};
}

// Every POST route built through here carries a form body; GET routes pass no body at all.
Route post(const QString& path, P parameters) { return Route(path, Method::POST, HTTPBody::form(std::move(parameters))); }

// Prefix of every notification endpoint; paths always end in "/".
const QString ext = QStringLiteral("external_notifications/");
}  // namespace

// Hour, minute and second without padding: 09:05:07 gives "9:5:7". The test clock replaces the
// time source only, not the format.
QString now() {
    QTime t = clock() ? clock()() : QTime::currentTime();
    return QStringLiteral("%1:%2:%3").arg(t.hour()).arg(t.minute()).arg(t.second());
}

void setClock(std::function<QTime()> c) { clock() = std::move(c); }

Route::Route(Exam r) {
    switch (r) {
    // An exam the server already has is resumed by asking for its remaining time; otherwise a new
    // one is started with the same two fields.
    case Exam::start:
        *this = post(Response::shared().event().isExistingExam() ? "mod_api/get_remaining_time/"
                                                                 : "mod_api/inv_stu_start_exam/",
                     {{"s_name", name()}, {"e_code", code()}});
        break;
    case Exam::startStudentEvent:
        *this = post(ext + "start_student_event/", {{"code", code()}, {"s_name", name()}});
        break;
    case Exam::getTeamURLNew: *this = post("mod_api/get_team_url_new/", SE()); break;
    case Exam::receivedExamStart: *this = post("mod_api/received_exam_start/", SE()); break;
    case Exam::downloadScanMobile: *this = post(ext + "download_scan_mobile/", CID()); break;
    }
}

// The three allow cases send CT, so each request carries the current time and the student name
// along with the codes.
Route::Route(Request r) {
    switch (r) {
    case Request::allowNoCam: *this = post(ext + "allow_no_cam" + "/", CT()); break;
    case Request::allowNoMic: *this = post(ext + "allow_no_mic" + "/", CT()); break;
    case Request::allowVM: *this = post(ext + "allow_v_m" + "/", CT()); break;
    case Request::checkManualAdmission: *this = post(ext + "check_manual_admission/", EI()); break;
    }
}

// Every Check case posts EI; only the path differs, so a new case needs just a path here.
Route::Route(Check r) {
    QString p;
    switch (r) {
    case Check::checkVMPermission: p = ext + "check_v_m_permission" + "/"; break;
    case Check::checkCamPermission: p = ext + "check_cam_permission" + "/"; break;
    case Check::checkMicPermission: p = ext + "check_mic_permission" + "/"; break;
    case Check::allowManualAdmission: p = ext + "allow_manual_admission/"; break;
    case Check::checkManualAdmission: p = ext + "check_manual_admission/"; break;
    case Check::checkMobilePermission: p = ext + "check_mobile_permission" + "/"; break;
    case Check::checkMobileServerCom: p = ext + "check_mobile_server_com" + "/"; break;
    }
    *this = post(p, EI());
}

// The version checks are GETs without a body and need no current event; the other two post event
// fields.
Route::Route(App r) {
    switch (r) {
    case App::macVersion2: *this = Route("notification/mac_version2/", Method::GET, std::nullopt); break;
    case App::macVersion: *this = Route("notification/mac_version/", Method::GET, std::nullopt); break;
    case App::blackListMac: *this = post("mod_api/black_list_mac/", E()); break;
    case App::checkMobileServerCom: *this = post("mod_api/check_mobile_server_com/", SE()); break;
    }
}

Route::Route(Content r) {
    switch (r) {
    case Content::downloadBrandFile: *this = post("mod_api/download_brand_file/", E()); break;
    // This endpoint names its fields event_code and student_id rather than the short forms used
    // elsewhere.
    case Content::pcExamData:
        *this = post("examination/api/pc_exam_data/", {{"event_code", code()}, {"student_id", student()}});
        break;
    }
}

// Any kind other than sendPrivateChat is treated as chatSeen; the message field is appended after
// e_code and e_id.
Route::Route(const Chat& r) {
    if (r.kind == Chat::Kind::sendPrivateChat) {
        P p = EI();
        p.append(qMakePair(QStringLiteral("message"), r.message));
        *this = post(ext + "send_private_chat/", p);
    } else {
        *this = post(ext + "chat_seen/", EI());
    }
}

// Uses the caller's parameters as they are, URL-encoded, and reads nothing from the shared event.
Route::Route(const Account& r)
    : Route("mod_api/add_not_reg_student_new/", Method::POST, HTTPBody::urlEncodedForm(r.parameters)) {}

// The payload is kept as text here; it is parsed only when the Route is built.
ExamMode ExamMode::submitStudentMetadata(QString eventCode, QString studentId, QString classId, QString payload) {
    ExamMode m;
    m.eventCode = std::move(eventCode);
    m.studentId = std::move(studentId);
    m.classId = std::move(classId);
    m.isMetadata = true;
    m.metadata = std::move(payload);
    return m;
}

ExamMode ExamMode::pcSubmitAnswers(QString eventCode, QString studentId, QString classId,
                                   std::vector<nlohmann::json> answers, QList<HTTPBody::AnswerFile> files) {
    ExamMode m;
    m.eventCode = std::move(eventCode);
    m.studentId = std::move(studentId);
    m.classId = std::move(classId);
    m.isMetadata = false;
    m.answers = std::move(answers);
    m.answerFiles = std::move(files);
    return m;
}

// The codes come from the ExamMode value, not from Response, so these submissions work without a
// current event.
Route::Route(const ExamMode& r) {
    auto s = [](const QString& t) { return nlohmann::json(t.toStdString()); };
    if (r.isMetadata) {
        nlohmann::json meta;
        try {
            nlohmann::json parsed = nlohmann::json::parse(r.metadata.toStdString());
            // A payload such as {"metaData":{"a":1}} is unwrapped to {"a":1}; any other valid JSON
            // (array, number, object without metaData) is sent as parsed.
            meta = parsed.is_object() && parsed.contains("metaData") ? parsed["metaData"] : parsed;
        } catch (const nlohmann::json::exception&) {
            // Text that is not JSON, such as abc, is sent as the JSON string "abc".
            meta = s(r.metadata);
        }
        *this = Route("examination/submit_student_metadata/", Method::POST,
                      HTTPBody::examModeJSON({{"event_code", s(r.eventCode)},
                                              {"class_id", s(r.classId)},
                                              {"student_id", s(r.studentId)},
                                              {"metaData", meta}}));
    } else {
        *this = Route("examination/pc_submit_answers2/", Method::POST,
                      HTTPBody::examModeMultipart({{"eventCode", s(r.eventCode)},
                                                   {"classId", s(r.classId)},
                                                   {"studentId", s(r.studentId)}},
                                                  r.answers, r.answerFiles));
    }
}

namespace Notification {
// faceCheating and multipleFaces only pick the "stat" text when the route is built; neither is
// sent as a separate field.
Upload Upload::face(QString file, bool faceCheating, bool multipleFaces) {
    Upload u = make(Kind::face, std::move(file));
    u.faceCheating = faceCheating;
    u.multipleFaces = multipleFaces;
    return u;
}
Upload Upload::singleFile(QString file, QString fileName) {
    Upload u = make(Kind::single, std::move(file));
    u.fileName = std::move(fileName);
    return u;
}
Upload Upload::singleData(QByteArray data, QString fileName) {
    Upload u = make(Kind::single, QString());
    u.data = std::move(data);
    u.fileName = std::move(fileName);
    return u;
}
Upload Upload::screenShot(QString programName, QString file) {
    Upload u = make(Kind::screenShot, std::move(file));
    u.programName = std::move(programName);
    return u;
}
Upload Upload::studentIdentification(QString file, bool isMatched) {
    Upload u = make(Kind::studentIdentification, std::move(file));
    u.isMatched = isMatched;
    return u;
}
Upload Upload::allowManualAdmition(QString file, bool isMatched) {
    Upload u = make(Kind::allowManualAdmition, std::move(file));
    u.isMatched = isMatched;
    return u;
}
}  // namespace Notification

// Each kind sets three things: the endpoint path, the form fields, and the name of the single file
// part.
Route::Route(const Notification::Upload& u) {
    using K = Notification::Upload::Kind;
    QString path;
    P params;
    QString partName;
    // The server is sent the words "True" or "False", capitalised, for the "posative" field.
    auto truth = [](bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); };
    switch (u.kind) {
    case K::camera: path = ext + "upload_cam/"; params = CI(); partName = "fimage"; break;
    case K::screen: path = ext + "upload_screen/"; params = CI(); partName = "simage"; break;
    case K::mobile: path = ext + "upload_rear_stream/"; params = CI(); partName = "simage"; break;
    case K::audio:
        path = ext + "audio_cheat/";
        params = CT();
        params.append(qMakePair(QStringLiteral("names"), QStringLiteral("office")));
        partName = "audio";
        break;
    case K::face:
        path = ext + "faces/";
        params = CT();
        // faceCheating wins over multipleFaces; with both false the stat reads "No person and no
        // face detected".
        params.append(qMakePair(QStringLiteral("stat"), QString(u.faceCheating      ? "Face not Matched"
                                                                  : u.multipleFaces ? "Multiple faces detected"
                                                                                    : "No person and no face detected")));
        partName = "image";
        break;
    // Sends only code and s_name, without the student id or a time.
    case K::single:
        path = ext + "upload_single_cheat/";
        params = {{"code", code()}, {"s_name", name()}};
        partName = "report";
        break;
    case K::screenShot:
        path = ext + "open_program/";
        params = CT();
        params.append(qMakePair(QStringLiteral("names"), u.programName));
        partName = "image";
        break;
    case K::studentIdentification:
        path = ext + "student_identification/";
        params = CT();
        params.append(qMakePair(QStringLiteral("posative"), truth(u.isMatched)));
        partName = "image";
        break;
    case K::monitor: path = ext + "upload_for_monitor/"; params = CI(); partName = "fimage"; break;
    case K::allowManualAdmition: {
        path = ext + "allow_manual_admission/";
        params = IMG();
        const auto& entered = Response::shared().studentEnteredId;
        // The typed ID number is added only when the event asks for manual approval and the
        // student actually entered a non-empty value.
        if (event().manual_approve && entered && !entered->isEmpty()) params.append(qMakePair(QStringLiteral("id_number"), *entered));
        params.append(qMakePair(QStringLiteral("posative"), truth(u.isMatched)));
        partName = "image";
        break;
    }
    case K::allowNoMobile: path = ext + "allow_no_mobile/"; params = CT(); partName = "simage"; break;
    }
    // The part's key is the partName chosen in the switch above.
    HTTPBody::File file;
    file.key = partName;
    // A single upload names its part with the caller's fileName and sends either the in-memory
    // bytes or the local file; every other kind sends the local file under its own base name.
    if (u.kind == K::single) {
        file.fileName = u.fileName;
        if (u.data) file._data = u.data;
        else file.url = u.file;
    } else {
        file.fileName = QFileInfo(u.file).fileName();
        file.url = u.file;
    }
    *this = Route(path, Method::POST, HTTPBody::fileForm(std::move(file), std::move(params)));
}

}  // namespace zelvan::Router
