// The launch-link parser: every field of an LMS link, invitation links, the refusals, the
// version route, both date formats and the exam URL.
#include "core/LaunchLink.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::LaunchLink;

namespace {

// Its "/mod/" path and id=12 give the base ".../moodle" and course module "12" that the tests
// expect.
const QString kPage = "https://lms.example/moodle/mod/quiz/view.php?id=12";

// Fields are joined by "-Q@Q" after a leading "Q@Q": event id, student id 42, name, start, end,
// limit 90, page, event name, an unused field, image, field 11, then whatever more adds (field 12
// onward).
QString lmsLink(const QString& eventId, const QString& start, const QString& field11,
                const QString& more = {}, const QString& page = kPage) {
    return "zelvan:Q@Q" + eventId + "-Q@Q42-Q@QAnn Lee-Q@Q" + start + "-Q@Q2025-03-07 11:00-Q@Q90-Q@Q" +
           page + "-Q@QFinal exam-Q@Qunused-Q@Qhttps://lms.example/img.png-Q@Q" + field11 + more;
}

}  // namespace

TEST(LaunchLink, ReadsEveryKindOfLink) {
    // A nonempty refusal selects the refusal check, a set invitation the invitation check, and
    // otherwise the exam check.
    struct Case {
        const char* what;
        QString link;
        // Exam links: start-quiz value, key, course module, route, exam URL.
        QString startQuiz, key, cmid;
        bool olderRoute = false;
        QString url;
        // Invitations and refusals.
        std::optional<Invitation> invitation = std::nullopt;
        QString refusal = {};
    };
    // Expected exam URLs are this page plus key, cmid and startquiz, percent-encoded:
    // "startquiz=1" becomes startquiz%3D1 and the key a+b&c#d becomes a%2Bb%26c%23d.
    const QString base = "https://lms.example/moodle/availability/condition/zelvan/autologin.php";
    // Field 1 read as the number 3 ("3" or "03") selects the older route, "3a" does not. A page
    // with neither /mod/ nor ?id= gives an empty cmid and serves whole as the base. For
    // invitations, the text after the last "!sprnt!-Q@Q" gives the code as the first "/" piece and
    // the name as the last, a lone code doubles as the name, and nothing after the marker is
    // refused.
    const Case cases[] = {
        {"key after ?autokey=", lmsLink("EV1", "2025-03-07 09:00", "startquiz=1?autokey=K"), "startquiz=1",
         "K", "12", false, base + "?key=K&cmid=12&startquiz=startquiz%3D1"},
        {"key as field 12", lmsLink("EV1", "2025-03-07 09:00", "startquiz=1", "-Q@QS3cr3t-Q@Qignored"),
         "startquiz=1", "S3cr3t", "12", false, base + "?key=S3cr3t&cmid=12&startquiz=startquiz%3D1"},
        {"no key at all", lmsLink("EV1", "2025-03-07 09:00", "startquiz=1"), "startquiz=1", "", "12", false,
         base + "?key=&cmid=12&startquiz=startquiz%3D1"},
        {"a key holding +&#", lmsLink("EV1", "2025-03-07 09:00", "s?autokey=a+b&c#d"), "s", "a+b&c#d", "12",
         false, base + "?key=a%2Bb%26c%23d&cmid=12&startquiz=s"},
        {"field 1 is 3", lmsLink("3", "2025-03-07 09:00", "s?autokey=K"), "s", "K", "12", true,
         base + "?key=K&cmid=12&startquiz=s"},
        {"field 1 is 03", lmsLink("03", "2025-03-07 09:00", "s?autokey=K"), "s", "K", "12", true,
         base + "?key=K&cmid=12&startquiz=s"},
        {"field 1 is 3a", lmsLink("3a", "2025-03-07 09:00", "s?autokey=K"), "s", "K", "12", false,
         base + "?key=K&cmid=12&startquiz=s"},
        {"a page without /mod/ nor ?id=",
         lmsLink("EV1", "2025-03-07 09:00", "s?autokey=K", {}, "https://lms.example"), "s", "K", "", false,
         "https://lms.example/availability/condition/zelvan/autologin.php?key=K&cmid=&startquiz=s"},
        {"invitation",
         "zelvan://!sprnt!-Q@QAbC12/x/Jo Ann",
         {},
         {},
         {},
         false,
         {},
         Invitation{QString("AbC12"), QString("Jo Ann")}},
        {"invitation, the last marker counts",
         "zelvan://!sprnt!-Q@Qold/x!sprnt!-Q@QNEW/Al",
         {},
         {},
         {},
         false,
         {},
         Invitation{QString("NEW"), QString("Al")}},
        {"invitation with empty pieces",
         "zelvan://!sprnt!-Q@Q/",
         {},
         {},
         {},
         false,
         {},
         Invitation{std::nullopt, std::nullopt}},
        {"invitation with only a code",
         "zelvan://!sprnt!-Q@QAbC12",
         {},
         {},
         {},
         false,
         {},
         Invitation{QString("AbC12"), QString("AbC12")}},
        {"invitation without pieces",
         "zelvan://!sprnt!-Q@Q",
         {},
         {},
         {},
         false,
         {},
         std::nullopt,
         "Cannot separate sprent components from urlString"},
        {"no marker",
         "zelvan://invite?event=ABC",
         {},
         {},
         {},
         false,
         {},
         std::nullopt,
         "Cannot separate moodle components from urlString"},
        {"ten fields",
         "zelvan:Q@Q1-Q@Q2-Q@Q3-Q@Q4-Q@Q5-Q@Q6-Q@Q7-Q@Q8-Q@Q9-Q@Q10",
         {},
         {},
         {},
         false,
         {},
         std::nullopt,
         "Cannot separate moodle components"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // parse gives one of three alternatives: Refusal, Invitation or Exam.
        const Parsed parsed = parse(c.link);
        if (!c.refusal.isEmpty()) {
            // ASSERT ends the test here, so std::get below never meets the wrong alternative.
            ASSERT_TRUE(std::holds_alternative<Refusal>(parsed));
            EXPECT_EQ(std::get<Refusal>(parsed).logLine, c.refusal);
        } else if (c.invitation) {
            ASSERT_TRUE(std::holds_alternative<Invitation>(parsed));
            EXPECT_EQ(std::get<Invitation>(parsed).eventId, c.invitation->eventId);
            EXPECT_EQ(std::get<Invitation>(parsed).name, c.invitation->name);
        } else {
            ASSERT_TRUE(std::holds_alternative<Exam>(parsed));
            const Exam& e = std::get<Exam>(parsed);
            EXPECT_EQ(e.startQuiz, c.startQuiz);
            EXPECT_EQ(e.key, c.key);
            EXPECT_EQ(courseModule(e), c.cmid);
            EXPECT_EQ(usesOlderVersionRoute(e), c.olderRoute);
            EXPECT_EQ(examURL(e), c.url);
            // Whatever the key, the lines written out never show it.
            for (const QString& line : {parsedLine(e), baseLine(e), builtURLLine(e)}) {
                EXPECT_TRUE(line.contains("***")) << line.toStdString();
                if (!e.key.isEmpty()) EXPECT_FALSE(line.contains(e.key)) << line.toStdString();
            }
        }
    }
}

TEST(LaunchLink, TheEventRecordCarriesEveryField) {
    // The default link parses as an exam; a refusal here would make std::get throw.
    const Exam e = std::get<Exam>(parse(lmsLink("EV1", "2025-03-07 09:00", "startquiz=1?autokey=K")));
    EXPECT_EQ(e.eventId, "EV1");
    EXPECT_EQ(e.studentId, "42");
    EXPECT_EQ(e.studentName, "Ann Lee");
    EXPECT_EQ(e.limit, 90);
    EXPECT_EQ(e.eventName, "Final exam");
    // The base is the page up to "/mod/".
    EXPECT_EQ(lmsBase(e), "https://lms.example/moodle");
    const nlohmann::json record = eventRecord(e);
    EXPECT_EQ(record["student_code"], "42");
    EXPECT_EQ(record["eve_name"], "Final exam");
    // Both end and duration carry the limit field 90.
    EXPECT_EQ(record["end"], 90);
    EXPECT_EQ(record["duration"], 90);
    EXPECT_EQ(record["studentImage"], "https://lms.example/img.png");
    EXPECT_EQ(record["url"], examURL(e).toStdString());
    EXPECT_EQ(record["with_url"], true);
    EXPECT_EQ(record["event_type"], true);
    EXPECT_EQ(record["recording_type"], "0");
    EXPECT_EQ(record["allowed_p"], "[]");
    EXPECT_EQ(record["id"], "");
    // Each of these switches is false in a record built from a link.
    for (const char* off : {"microphone", "face_rec", "is_monitor", "word_file", "excel_file", "scanning",
                            "lock_down_browser", "manual_approve", "face-scan_id", "allow_all_student",
                            "manual_student_admition", "allow_student_admition"})
        EXPECT_EQ(record[off], false) << off;
    // A time limit that is no decimal integer counts as 0.
    QString odd = lmsLink("EV1", "2025-03-07 09:00", "s");
    // The separators on both sides make the replace hit only the limit field, turning 90 into
    // "90m".
    odd.replace("-Q@Q90-Q@Q", "-Q@Q90m-Q@Q");
    EXPECT_EQ(std::get<Exam>(parse(odd)).limit, 0);
}

TEST(LaunchLink, DatesInBothFormatsAndTheTiming) {
    // readable means a window came out; switched means examWindow reported reading with the second
    // format.
    struct Case {
        QString start, end;
        bool readable, switched;
    };
    // The rows show the switch follows the start text: an unpadded start ("2025-3-7 9:05")
    // switches even with a padded end, while "7.3.2025" as end, after a padded start, leaves
    // switched false and no window. "soon" switches and still reads nothing.
    const Case cases[] = {
        {"2025-03-07 09:05", "2025-03-07 11:00", true, false}, {"2025-3-7 9:05", "2025-3-7 11:0", true, true},
        {"2025-3-7 9:05", "2025-03-07 11:00", true, true},  // both read with the second format
        {"2025-03-07 09:05", "7.3.2025", false, false},        {"soon", "2025-03-07 11:00", false, true},
    };
    for (const Case& c : cases) {
        Exam e;
        e.startText = c.start;
        e.endText = c.end;
        // Starts false, so a call that never writes it counts as no switch.
        bool switched = false;
        const std::optional<Window> w = examWindow(e, &switched);
        EXPECT_EQ(w.has_value(), c.readable) << c.start.toStdString() << " / " << c.end.toStdString();
        EXPECT_EQ(switched, c.switched) << c.start.toStdString();
        // Every readable row starts at 9:05, whichever format read it.
        if (w) EXPECT_EQ(w->start, QDateTime(QDate(2025, 3, 7), QTime(9, 5))) << c.start.toStdString();
    }
    // The window runs 9:00 to 11:00. The start counts as inclusive and the end as exclusive:
    // 8:59:59 is notStarted, 9:00 and 10:59:59 inTime, 11:00 expired.
    const Window w{QDateTime(QDate(2025, 3, 7), QTime(9, 0)), QDateTime(QDate(2025, 3, 7), QTime(11, 0))};
    EXPECT_EQ(timing(w, w.start.addSecs(-1)), Timing::notStarted);
    EXPECT_EQ(timing(w, w.start), Timing::inTime);
    EXPECT_EQ(timing(w, w.end.addSecs(-1)), Timing::inTime);
    EXPECT_EQ(timing(w, w.end), Timing::expired);
}

TEST(LaunchLink, OnlyWebPagesOfTheLearningPlatformLeadToTheExam) {
    // Only http and https pages with a host pass, a loopback address with a port included; file,
    // javascript, ftp and a page without a scheme do not.
    const std::pair<QString, bool> pages[] = {
        {kPage, true},
        {"http://127.0.0.1:8080/lms/mod/quiz/view.php?id=3", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://lms.example/mod/x?id=1", false},
        {"lms.example/mod/quiz/view.php?id=12", false},
    };
    for (const auto& [page, ok] : pages) {
        // Each page goes in as field 7 of an otherwise valid link.
        const Exam e = std::get<Exam>(parse(lmsLink("EV1", "2025-03-07 09:00", "s", {}, page)));
        EXPECT_EQ(hasWebPage(e), ok) << page.toStdString();
    }
}
