/*
 * Turns the server's JSON answers into the current event's settings and holds them, with the
 * student's files and photos, in one shared Response. The JSONRead helpers each read one key,
 * leniently or strictly, and give empty on a missing or mistyped value. ClosetEvent::readMembers
 * fills every field from them; Event::read first validates the status and requires "end" and
 * "event_type"; update later rewrites the permissions of the known event. reset clears all that
 * belongs to one launch.
 */
#include "server/Response.h"

#include "core/Files.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtGlobal>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zelvan {

using nlohmann::json;

namespace JSONRead {

// Null both for a missing key and for a value that is not an object, so readers treat a non-object
// answer as having no keys.
static const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> rawText(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

// Whitespace-only text counts as missing, e.g. "  " gives nullopt.
std::optional<QString> trimmedText(const json& object, const char* key) {
    auto text = rawText(object, key);
    if (!text) return std::nullopt;
    QString t = text->trimmed();
    if (t.isEmpty()) return std::nullopt;
    return t;
}

// Strict: only a JSON boolean counts; "true" or 1 reads as missing.
std::optional<bool> strictBool(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// Lenient: true for boolean true, the number 1 or 1.0, or the text "true" in any case; anything
// else, such as "yes", 2 or a missing key, is false.
bool flag(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() == 1.0;
    if (v->is_string()) return QString::fromStdString(v->get<std::string>()).toLower() == QLatin1String("true");
    return false;
}

std::optional<qint64> integerValue(const json& v) {
    constexpr double twoTo63 = 9223372036854775808.0;
    if (v.is_number_unsigned()) {
        // Above the signed range the value would wrap to a negative number.
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a double outside [-2^63, 2^63) to an integer is undefined.
        if (!std::isfinite(d) || d < -twoTo63 || d >= twoTo63)
            return std::nullopt;
        // The fraction is cut toward zero, e.g. 12.9 gives 12 and -12.9 gives -12.
        return static_cast<qint64>(d);
    }
    if (v.is_string()) {
        // \A...\z: "$" would also match before a final line feed and let "12\n" through.
        static const QRegularExpression decimal(
            QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
        QString text = QString::fromStdString(v.get<std::string>());
        if (!decimal.match(text).hasMatch()) return std::nullopt;
        // The pattern admits any number of digits, so toLongLong still rejects text beyond 64
        // bits, e.g. "99999999999999999999".
        bool ok = false;
        qint64 n = text.toLongLong(&ok);
        if (!ok) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

std::optional<qint64> integer(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    return integerValue(*v);
}

// Only an integer JSON number counts; 30.0 or the text "30" reads as missing.
std::optional<qint64> numberOnly(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return integerValue(*v);
}

// Takes the text after the last "['" up to the next "']" (or the end), removes every quote and
// splits at commas: "['a.com', 'b.com']" gives "a.com" and "b.com", and text without "['" gives an
// empty list.
QStringList listFromText(const QString& text) {
    const QString open = QStringLiteral("['");
    int start = text.lastIndexOf(open);
    if (start < 0) return {};
    QString rest = text.mid(start + open.size());
    int end = rest.indexOf(QStringLiteral("']"));
    if (end >= 0) rest = rest.left(end);
    rest.remove(QLatin1Char('\''));
    QStringList out;
    // Empty pieces are kept, e.g. "['']" gives one empty string; webAddresses skips them.
    for (const QString& piece : rest.split(QLatin1Char(','))) out << piece.trimmed();
    return out;
}

QStringList list(const json& object, const char* key) {
    auto text = rawText(object, key);
    if (!text) return {};
    return listFromText(*text);
}

QList<QUrl> webAddresses(const QStringList& entries) {
    QList<QUrl> out;
    for (const QString& e : entries) {
        if (e.isEmpty()) continue;
        // Entries that strict parsing rejects are dropped without notice.
        QUrl u(e, QUrl::StrictMode);
        if (u.isValid()) out << u;
    }
    return out;
}

}  // namespace JSONRead

using namespace JSONRead;

// A leading "$" marks an entry left out of publicWebList: "$x.org" lands only in allowedWebsite,
// as "x.org", while "y.org" lands in both lists.
static void readWebLists(const json& object, QList<QUrl>& publicWebList, QList<QUrl>& allowedWebsite) {
    QStringList entries = list(object, "allowed_w");
    QStringList publicEntries, allEntries;
    for (const QString& e : entries) {
        if (!e.startsWith(QLatin1Char('$'))) publicEntries << e;
        allEntries << (e.startsWith(QLatin1Char('$')) ? e.mid(1) : e);
    }
    publicWebList = webAddresses(publicEntries);
    allowedWebsite = webAddresses(allEntries);
}

static QStringList lowerList(const QStringList& in) {
    QStringList out;
    for (const QString& s : in) out << s.toLower();
    return out;
}

static Response::ClosetEvent::RecordingType recordingTypeFrom(const std::optional<QString>& text) {
    using RT = Response::ClosetEvent::RecordingType;
    // Trimmed "2" is full recording and "1" the last five minutes; any other text or a missing key
    // is none.
    if (text == QStringLiteral("2")) return RT::full;
    if (text == QStringLiteral("1")) return RT::last5Minutes;
    return RT::none;
}

// Missing, empty or strictly invalid text gives no address; the scheme is not checked here.
static std::optional<QUrl> address(const json& object, const char* key) {
    auto text = rawText(object, key);
    if (!text || text->isEmpty()) return std::nullopt;
    QUrl u(*text, QUrl::StrictMode);
    if (!u.isValid()) return std::nullopt;
    return u;
}

void Response::ClosetEvent::readMembers(const json& o, const QString& fallbackCode) {
    cause = rawText(o, "cause");
    resendStart = strictBool(o, "resend_start");
    auto status = trimmedText(o, "status");
    isSuccess = status && status->toLower() == QLatin1String("success");
    closest = trimmedText(o, "closest");
    studentName = rawText(o, "student_name").value_or(QStringLiteral("n/a"));
    // "Class : Exam" gives className "Class" and examName "Exam"; text without a colon sets both
    // to the whole trimmed text, and with more colons the middle pieces are dropped.
    if (auto eve = rawText(o, "eve_name")) {
        QStringList pieces = eve->split(QLatin1Char(':'));
        className = pieces.first().trimmed();
        examName = pieces.last().trimmed();
    } else {
        className = rawText(o, "class_name").value_or(QString());
        examName = rawText(o, "exam_name").value_or(QString());
    }
    exam = strictBool(o, "exam");
    recordingType = recordingTypeFrom(trimmedText(o, "recording_type"));
    readWebLists(o, publicWebList, allowedWebsite);
    allowedPrograms = lowerList(list(o, "allowed_p"));
    canUseMicrophone = flag(o, "microphone");
    canRecordFace = flag(o, "face_rec");
    canRecordMonitor = flag(o, "is_monitor");
    canUseWordFile = flag(o, "word_file");
    canUseExcelFile = flag(o, "excel_file");
    canUseScanning = flag(o, "scanning");
    canUseSameProf = flag(o, "same_prof");
    manual_approve = flag(o, "manual_approve");
    // fallbackCode is used when "code" is missing or blank.
    eventCode = trimmedText(o, "code").value_or(fallbackCode);
    id = trimmedText(o, "id").value_or(QString());
    eventName = trimmedText(o, "eve_name").value_or(QString());
    isExam = flag(o, "exam");

    // "student_code" as a number, else as a decimal text, else "id" as a number. A number that
    // has no 64-bit integer value (1e300, a 47-digit integer) counts as missing and falls through.
    std::optional<qint64> code;
    if (const json* sc = JSONRead::member(o, "student_code"); sc && (sc->is_number() || sc->is_string()))
        code = integerValue(*sc);
    if (const json* id = JSONRead::member(o, "id"); !code && id && id->is_number())
        code = integerValue(*id);
    studentCode = code.value_or(0);

    accessType = integer(o, "access_type");
    url = address(o, "url");
    studentImage = address(o, "studentImage");
    duration = numberOnly(o, "duration");
    isProctorOnly = flag(o, "proctor_only");
    // Defaults to 1 when missing or not an integer; usesProctoring reads 0 as off.
    proctorMethod = integer(o, "proctor_method_int").value_or(1);
    auto recordingPrograms = strictBool(o, "recording_programs");
    // Screen recording is on only when "recording_programs" is strictly false; true, a missing key
    // or another type leave it off.
    canRecordScreen = recordingPrograms ? !*recordingPrograms : false;
    mobile = strictBool(o, "mobile").value_or(false);
    removePerson = strictBool(o, "remove_if_no_person").value_or(false);
    withURL = flag(o, "with_url");
    brand = flag(o, "brand");
    csvPassword = trimmedText(o, "exam_csv_file_password");
}

Response::ClosetEvent Response::ClosetEvent::read(const json& object, const QString& fallbackCode) {
    ClosetEvent e;
    e.readMembers(object, fallbackCode);
    return e;
}

bool Response::ClosetEvent::isExistingExam() const {
    // A missing "resend_start" does not count: it must be strictly false, with a status other than
    // success and a cause equal to "exist" in any case.
    return !isSuccess && cause && cause->toLower() == QLatin1String("exist") && resendStart && !*resendStart;
}

static AppError undefinedKey(const char* key) {
    return AppError::custom(QStringLiteral("Undefined key `") + QLatin1String(key) + QStringLiteral("`"));
}

std::optional<AppError> Response::Event::validate(const json& answer) {
    const QString incorrect = QStringLiteral("Event code may be incorrect");
    const QString connection = QStringLiteral("Your Connection Failed, Please try again later.");
    if (!answer.is_object()) return AppError::custom(incorrect);
    auto examTrue = [&] { return strictBool(answer, "exam") == true; };
    auto status = rawText(answer, "status");
    // Without a status, only a strict "exam": true passes. Statuses are then matched as substrings
    // in the order below, so the first match wins: "ended_success" is reported as ended.
    if (!status) {
        if (examTrue()) return std::nullopt;
        return AppError::custom(incorrect);
    }
    QString s = status->toLower();
    if (s.contains(QLatin1String("not_started"))) return AppError::custom(QStringLiteral("This event did not start yet"));
    if (s.contains(QLatin1String("ended"))) return AppError::custom(QStringLiteral("This exam has ended"));
    if (s.contains(QLatin1String("success"))) return std::nullopt;
    if (s.contains(QLatin1String("failed"))) {
        auto cause = rawText(answer, "cause");
        // A failure with no cause reads as a connection error, while a cause containing "exist"
        // passes.
        if (!cause) return AppError::custom(connection);
        if (cause->toLower().contains(QLatin1String("exist"))) return std::nullopt;
        if (examTrue()) return std::nullopt;
        return AppError::custom(QStringLiteral("Event code maybe incorrect"));
    }
    if (s.contains(QLatin1String("no_credit"))) return AppError::custom(QStringLiteral("No Credit"));
    if (s.contains(QLatin1String("not_allowed")))
        return AppError::custom(QStringLiteral("You are not permitted to take this exam."));
    return AppError::custom(connection);
}

std::variant<Response::Event, AppError> Response::Event::read(const json& answer, const QString& fallbackCode,
                                                              const QString& studentName) {
    // Validation runs first, so an error status is reported before any missing key.
    if (auto error = validate(answer)) return *error;
    Event e;
    e.statusCode = 1;
    auto end = numberOnly(answer, "end");
    if (!end) return undefinedKey("end");
    e.endTime = *end;
    e.remainingTime = rawText(answer, "remaining_time").value_or(QString());
    // Only a strict false disables resending; a missing or mistyped value allows it.
    e.canResendStart = strictBool(answer, "resend_start") != false;
    auto isEvent = strictBool(answer, "event_type");
    if (!isEvent) return undefinedKey("event_type");
    e.isEvent = *isEvent;
    e.readMembers(answer, fallbackCode);
    // readMembers filled studentName from the answer; the caller's name replaces it.
    e.studentName = studentName;
    return e;
}

// ---- Response ----

static Response* g_override = nullptr;
static std::unique_ptr<Response>& builtIn() {
    static std::unique_ptr<Response> instance;
    return instance;
}
static Response::FaceCropper& faceCropper() {
    static Response::FaceCropper cropper;
    return cropper;
}

Response& Response::shared() {
    // An instance installed with setShared wins; setShared(nullptr) returns to the built-in
    // instance, which is created on first use and then kept.
    if (g_override) return *g_override;
    auto& b = builtIn();
    if (!b) b = std::make_unique<Response>();
    return *b;
}

void Response::setShared(Response* instance) { g_override = instance; }

void Response::setFaceCropper(FaceCropper cropper) { faceCropper() = std::move(cropper); }

Response::Event& Response::event() {
    // qFatal ends the process, so callers must set an event first.
    if (!_event) qFatal("Response: the current event was read before an event was known");
    return *_event;
}

const Response::Event& Response::event() const {
    if (!_event) qFatal("Response: the current event was read before an event was known");
    return *_event;
}

void Response::setProfileImage(std::optional<QImage> image) {
    profileImage_ = std::move(image);
    faceImage_.reset();
    // A new image clears the old face crop first; a crop is made only for a non-null image with a
    // cropper installed.
    if (profileImage_ && !profileImage_->isNull() && faceCropper()) faceImage_ = faceCropper()(*profileImage_);
}

std::optional<AppError> Response::update(const json& s) {
    // Changes the known event in place (event() is fatal without one); a missing required key
    // returns an error after the earlier fields are already written.
    Event& e = event();
    e.allowedPrograms = lowerList(list(s, "allowed_p"));
    readWebLists(s, e.publicWebList, e.allowedWebsite);
    // update can set brand to true but never back to false.
    if (flag(s, "brand")) e.brand = true;
    // Member pointers let one loop demand six strict booleans; the first missing one ends update
    // with an error naming its key.
    struct RequiredBool { const char* key; bool ClosetEvent::*field; };
    static const RequiredBool required[] = {
        {"microphone", &ClosetEvent::canUseMicrophone}, {"face_rec", &ClosetEvent::canRecordFace},
        {"is_monitor", &ClosetEvent::canRecordMonitor}, {"word_file", &ClosetEvent::canUseWordFile},
        {"excel_file", &ClosetEvent::canUseExcelFile}, {"scanning", &ClosetEvent::canUseScanning},
    };
    for (const auto& r : required) {
        auto v = strictBool(s, r.key);
        if (!v) return undefinedKey(r.key);
        e.*(r.field) = *v;
    }
    auto recording = rawText(s, "recording_type");
    if (!recording) return undefinedKey("recording_type");
    e.recordingType = recordingTypeFrom(*recording);
    auto sameProf = strictBool(s, "same_prof");
    if (!sameProf) return undefinedKey("same_prof");
    e.canUseSameProf = *sameProf;
    e.manual_approve = flag(s, "manual_approve");
    e.isProctorOnly = flag(s, "proctor_only");
    e.proctorMethod = integer(s, "proctor_method_int").value_or(1);
    e.mobile = strictBool(s, "mobile").value_or(false);
    e.removePerson = strictBool(s, "remove_if_no_person").value_or(false);
    return std::nullopt;
}

QString Response::fileName(const QString& extension) const {
    const Event& e = event();
    // Student "Ann Lee", event "Math 1", code "X-9" and extension "mp4" give
    // "Exam_Ann_Lee_Math_1_X_9.mp4" before sanitizePathPiece; the dot is added after the
    // replacements.
    QString name = QStringLiteral("Exam_") + e.studentName + QLatin1Char('_') + e.eventName + QLatin1Char('_') + e.eventCode;
    static const char* const unsafe[] = {" ", "%20", "/", "?", "\\", "*", ">", "<", "|", ":", "-", "@", "&", "#"};
    for (const char* piece : unsafe) name.replace(QLatin1String(piece), QStringLiteral("_"));
    return sanitizePathPiece(name + QLatin1Char('.') + extension);
}

QStringList Response::userFileExtensions() const {
    QStringList out;
    for (const QString& f : userFiles) out << QFileInfo(f).suffix();
    return out;
}

void Response::refreshUserDocuments() {
    userDocuments.clear();
    // Keeps the file name up to its first dot, e.g. "report.v2.docx" gives "report".
    for (const QString& f : userFiles) userDocuments << QFileInfo(f).fileName().section(QLatin1Char('.'), 0, 0);
}

bool Response::usesProctoring() const {
    const Event& e = event();
    return e.proctorMethod != 0 && !e.isProctorOnly;
}

bool Response::blocksOtherPrograms() const {
    const Event& e = event();
    // Other programs are blocked only under proctoring, with neither Word nor Excel permitted and
    // no allowed program.
    return usesProctoring() && !e.canUseExcelFile && !e.canUseWordFile && e.allowedPrograms.isEmpty();
}

void Response::reset() {
    studentFaceAndIDURL.reset();
    studentEnteredId.reset();
    _event.reset();
    eventType = 1;
    isInvited = false;
    userDocuments.clear();
    faceIDImage.reset();
    // A new launch is another student (or another exam): nothing of the earlier one may be
    // matched against or sent with it. The reference photo is fetched again for the new event.
    userFiles.clear();
    profileImage_.reset();
    faceImage_.reset();
    faceCount = 0;
}

}  // namespace zelvan
