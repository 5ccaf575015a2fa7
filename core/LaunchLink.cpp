/*
 * Turns a launch link into one of three results: an invitation with an event code and a name, an
 * exam record of the LMS fields, or a refusal that carries its log line. Further helpers derive
 * from an exam its time window, its autologin address, its log lines and its event record. The
 * invitation marker is looked for first, so a text holding both markers is read as an invitation.
 * The exam helpers read only the Exam that parse fills. lmsBase and courseModule feed examURL,
 * which in turn feeds builtURLLine and eventRecord.
 */
#include "core/LaunchLink.h"

#include <QStringList>
#include <QUrl>
#include <limits>

namespace zelvan::LaunchLink {

namespace {
const QString kInvitationMarker = QStringLiteral("!sprnt!-Q@Q");
const QString kExamMarker = QStringLiteral("zelvan:Q@Q");
const QString kFieldSeparator = QStringLiteral("-Q@Q");
const QString kAutoKey = QStringLiteral("?autokey=");
const QString kMask = QStringLiteral("***");
// An exam link must have at least this many fields after its marker. Index 8 is never read, and an
// extra index 11 can hold the key.
constexpr int kFields = 11;

// Maps an empty piece to absent, so a link ending right after a slash gives no name.
std::optional<QString> present(const QString& piece) {
    if (piece.isEmpty()) return std::nullopt;
    return piece;
}

// Query-value encoding: every byte but the unreserved characters as %XX.
QString queryValue(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }
}  // namespace

// Accepts one optional sign and then at least one ASCII digit. An empty text, a bare sign, spaces
// or any other character give nothing.
std::optional<qint64> decimalInteger(const QString& text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the lowest value fits too.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const ushort c = text[i].unicode();
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Refuses before value * 10 - digit would drop below the lowest qint64. For example, at
        // the last digit of 9223372036854775808 the value is -922337203685477580 and the bound is
        // (min + 8) / 10, the same number, so the value reaches min exactly.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // A positive text that reached the lowest value, such as 9223372036854775808, cannot be
        // negated and is refused. With a minus sign the same digits are returned as they are.
        if (value == std::numeric_limits<qint64>::min()) return std::nullopt;
        return -value;
    }
    return value;
}

Parsed parse(const QString& text) {
    // Only the last occurrence of the marker counts; anything before it is ignored.
    if (const qsizetype at = text.lastIndexOf(kInvitationMarker); at >= 0) {
        const QString rest = text.mid(at + kInvitationMarker.size());
        if (rest.isEmpty())
            return Refusal{QStringLiteral("Cannot separate sprent components from urlString")};
        const QStringList pieces = rest.split(QLatin1Char('/'));
        // With no slash the first and last pieces are the same, so 'AB' gives both code and name
        // 'AB'. With 'AB/x/N' the code is 'AB' and the name is 'N'.
        return Invitation{present(pieces.first()), present(pieces.last())};
    }
    const qsizetype at = text.lastIndexOf(kExamMarker);
    if (at < 0) return Refusal{QStringLiteral("Cannot separate moodle components from urlString")};
    const QStringList f = text.mid(at + kExamMarker.size()).split(kFieldSeparator);
    // More than eleven fields is accepted, and fewer refuses the link.
    if (f.size() < kFields) return Refusal{QStringLiteral("Cannot separate moodle components")};
    Exam e;
    e.eventId = f[0];
    e.studentId = f[1];
    e.studentName = f[2];
    e.startText = f[3];
    e.endText = f[4];
    e.limitText = f[5];
    // A limit that is not a plain decimal integer, such as '90m', reads as 0, while limitText
    // keeps the text.
    e.limit = decimalInteger(f[5]).value_or(0);
    e.lmsPage = f[6];
    e.eventName = f[7];
    e.studentImage = f[9];
    // A key inside field 11 wins over a twelfth field. For example, 'Q1?autokey=K' gives startQuiz
    // 'Q1' and key 'K'.
    if (const qsizetype k = f[10].indexOf(kAutoKey); k >= 0) {
        e.startQuiz = f[10].left(k);
        e.key = f[10].mid(k + kAutoKey.size());
    } else {
        e.startQuiz = f[10];
        e.key = f.size() > kFields ? f[kFields] : QString();
    }
    return e;
}

// Compares the optional with 3, so a non-numeric or overflowing eventId is false, while '+3' and
// '03' are true.
bool usesOlderVersionRoute(const Exam& exam) { return decimalInteger(exam.eventId) == 3; }

std::optional<Window> examWindow(const Exam& exam, bool* switchedFormat) {
    auto read = [](const QString& text, const QString& format) {
        QDateTime d = QDateTime::fromString(text, format);
        return d.isValid() ? std::optional<QDateTime>(d) : std::nullopt;
    };
    QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    std::optional<QDateTime> start = read(exam.startText, format);
    if (switchedFormat) *switchedFormat = false;
    // Only the start decides the format, and the end is then read with that same format. An end
    // written in the other layout therefore makes the whole window absent.
    if (!start) {
        if (switchedFormat) *switchedFormat = true;
        format = QStringLiteral("yyyy-M-d H:m");
        start = read(exam.startText, format);
    }
    const std::optional<QDateTime> end = read(exam.endText, format);
    if (!start || !end) return std::nullopt;
    return Window{*start, *end};
}

Timing timing(const Window& window, const QDateTime& now) {
    // The start is inclusive and the end exclusive, so a now equal to the end is expired.
    if (now < window.start) return Timing::notStarted;
    if (now < window.end) return Timing::inTime;
    return Timing::expired;
}

QString lmsBase(const Exam& exam) {
    const qsizetype mod = exam.lmsPage.indexOf(QLatin1String("/mod/"));
    return mod < 0 ? exam.lmsPage : exam.lmsPage.left(mod);
}

QString courseModule(const Exam& exam) {
    const qsizetype id = exam.lmsPage.lastIndexOf(QLatin1String("?id="));
    // The 4 skips '?id=' itself. A page ending in 'view.php?id=42' gives '42', and a page without
    // '?id=' gives empty.
    return id < 0 ? QString() : exam.lmsPage.mid(id + 4);
}

bool hasWebPage(const Exam& exam) {
    const QUrl page(exam.lmsPage, QUrl::StrictMode);
    const QString scheme = page.scheme().toLower();
    // The scheme is compared in lower case, so 'HTTPS' counts. A relative or hostless address
    // fails.
    return page.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !page.host().isEmpty();
}

QString examURL(const Exam& exam, bool maskKey) {
    // Only the key, the module and the startquiz values are percent-encoded; the base is appended
    // as it is.
    return lmsBase(exam) + QStringLiteral("/availability/condition/zelvan/autologin.php") +
           QStringLiteral("?key=") + (maskKey ? kMask : queryValue(exam.key)) + QStringLiteral("&cmid=") +
           queryValue(courseModule(exam)) + QStringLiteral("&startquiz=") + queryValue(exam.startQuiz);
}

QString parsedLine(const Exam& e) {
    return QStringLiteral("[Moodle] Parsed — eventId=") + e.eventId + " studentId=" + e.studentId +
           " studentName=" + e.studentName + " limit=" + e.limitText + " link=" + e.lmsPage +
           " eventName=" + e.eventName + " startquiz=" + e.startQuiz + " autokey=" + kMask;
}

QString baseLine(const Exam& e) {
    return QStringLiteral("[Moodle] moodleBase=") + lmsBase(e) + " cmid=" + courseModule(e) +
           " autokey=" + kMask + " startquiz=" + e.startQuiz;
}

QString builtURLLine(const Exam& e) { return QStringLiteral("[Moodle] built examURL=") + examURL(e, true); }

// The limit fills both end and duration. The url carries the real key, unlike the log lines.
nlohmann::json eventRecord(const Exam& e) {
    auto text = [](const QString& s) { return s.toStdString(); };
    return nlohmann::json{
        {"status", "success"},
        {"student_code", text(e.studentId)},
        {"allowed_p", "[]"},
        {"allowed_w", "[]"},
        {"eve_name", text(e.eventName)},
        {"microphone", false},
        {"face_rec", false},
        {"is_monitor", false},
        {"word_file", false},
        {"excel_file", false},
        {"scanning", false},
        {"recording_type", "0"},
        {"url", text(examURL(e))},
        {"with_url", true},
        {"end", e.limit},
        {"event_type", true},
        {"duration", e.limit},
        {"studentImage", text(e.studentImage)},
        {"lock_down_browser", false},
        {"manual_approve", false},
        {"face-scan_id", false},
        {"id", ""},
        {"allow_all_student", false},
        {"manual_student_admition", false},
        {"allow_student_admition", false},
    };
}

}  // namespace zelvan::LaunchLink
