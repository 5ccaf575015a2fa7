#pragma once
// The launch-link parser: an invitation link (event code and name for the login screen) or an
// LMS exam link (the whole event for the exam start screen). Pure text work: the screens,
// the version check and the session guard live with the application delegate.

#include <QDateTime>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

namespace zelvan::LaunchLink {

// "...!sprnt!-Q@Q<event code>/.../<name>": an empty piece counts as absent.
struct Invitation {
    std::optional<QString> eventId;
    std::optional<QString> name;
};

// "...zelvan:Q@Q<f1>-Q@Q<f2>-Q@Q...": the eleven fields (and an optional twelfth holding the key).
struct Exam {
    QString eventId;       // 1
    QString studentId;     // 2
    QString studentName;   // 3
    QString startText;     // 4
    QString endText;       // 5
    QString limitText;     // 6
    qint64 limit = 0;      // 6 as a decimal integer, 0 otherwise
    QString lmsPage;       // 7
    QString eventName;     // 8
    QString studentImage;  // 10
    QString startQuiz;     // 11 up to "?autokey="
    QString key;           // 11 after "?autokey=", else field 12, else empty
};

// Why a link goes no further: the one line written to the log.
struct Refusal {
    QString logLine;
};

using Parsed = std::variant<Invitation, Exam, Refusal>;
Parsed parse(const QString& text);

// The text is a decimal integer (an optional sign, then digits only) that fits 64 bits.
std::optional<qint64> decimalInteger(const QString& text);
// Field 1 equal to 3 picks the older version route.
bool usesOlderVersionRoute(const Exam& exam);

// The exam window, read with "yyyy-MM-dd HH:mm" and, when the start does not read that way,
// with "yyyy-M-d H:m" for both (local time). `switchedFormat` tells whether the second format
// was used. Nothing when either date is missing after that.
struct Window {
    QDateTime start;
    QDateTime end;
};
std::optional<Window> examWindow(const Exam& exam, bool* switchedFormat = nullptr);

enum class Timing { notStarted, inTime, expired };
Timing timing(const Window& window, const QDateTime& now);

// The LMS base (field 7 up to the first "/mod/"), the course module (after the last "?id=").
QString lmsBase(const Exam& exam);
QString courseModule(const Exam& exam);
// Field 7 is an http or https address (anything else cannot lead to an exam page).
bool hasWebPage(const Exam& exam);
// base + "/availability/condition/zelvan/autologin.php?key=..&cmid=..&startquiz=..", the three
// values encoded as query values. maskKey writes "***" in place of the key (for logs).
QString examURL(const Exam& exam, bool maskKey = false);

// The lines written to standard output while a link is handled; the key always as "***".
QString parsedLine(const Exam& exam);
QString baseLine(const Exam& exam);
QString builtURLLine(const Exam& exam);

// The event record of an LMS link, as the event reader takes it.
nlohmann::json eventRecord(const Exam& exam);

}  // namespace zelvan::LaunchLink
