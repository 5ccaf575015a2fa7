// The instructor console of the local exam server, loaded in a real browser engine and used as an
// instructor does (its own fields and buttons), acting through a real broker on the real program,
// which is driven and read from outside through the accessibility bus: one exam, start to end.
#include "RoadDriver.h"
#include "messaging/BrokerFixture.h"
#include "support/ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QRegularExpression>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

using namespace zelvan::test;
using nlohmann::json;

namespace {

const QString kEvent = "5D2E7B0C41F3A98E6C07B2D";  // the trial event: in-app exam with a countdown

// The console page in the test's own browser engine.
class ConsolePage {
public:
    explicit ConsolePage(const ExamServerFixture& server)
        : profile_(std::make_unique<QWebEngineProfile>()),
          page_(std::make_unique<QWebEnginePage>(profile_.get())) {
        QObject::connect(page_.get(), &QWebEnginePage::loadFinished, [this](bool ok) {
            loaded_ = true;
            ok_ = ok;
        });
        page_->load(QUrl(server.baseURL() + "console/"));
        waitFor([this] { return loaded_; }, 60000);
    }
    ~ConsolePage() { page_.reset(); }  // the page goes before its profile
    bool loaded() const { return loaded_ && ok_; }

    // Runs a script in the page and gives its result.
    QVariant js(const QString& script) {
        QVariant result;
        bool done = false;
        page_->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        waitFor([&] { return done; }, 20000);
        return result;
    }
    // Waits until a script gives true.
    bool until(const QString& script, int ms = 30000) {
        const QString guarded = "(() => { try { return !!(" + script + "); } catch (e) { return false; } })()";
        return waitFor([&] { return js(guarded).toBool(); }, ms);
    }

    QString card(qint64 student) const {
        return QString("document.querySelector('[data-student=\"%1\"]')").arg(student);
    }
    QString text(qint64 student, const QString& selector) {
        return js(card(student) + ".querySelector('" + selector + "').textContent").toString();
    }
    // Fills a field of a student's card and clicks one of its buttons, as the instructor does.
    void fill(qint64 student, const QString& field, const QString& value) {
        js(card(student) + ".querySelector('[data-field=\"" + field +
           "\"]').value = " + QString::fromStdString(json(value.toStdString()).dump()));
    }
    void click(qint64 student, const QString& action) {
        js(card(student) + ".querySelector('[data-action=\"" + action + "\"]').click()");
    }

private:
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<QWebEnginePage> page_;
    bool loaded_ = false, ok_ = false;
};

// The minutes of the exam window's remaining-time label, -1 when it shows none.
int remainingMinutes(Road& road) {
    static const QRegularExpression pattern("^Remaining time: (\\d+) minutes?$");
    const QRegularExpressionMatch m = pattern.match(road.description("Remaining time"));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

TEST(ConsoleWithTheProgram, reachesTheRunningProgramThroughTheExam) {
    if (const QString missing = missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();  // the program's channel settings, passed on through its environment
    ExamServerFixture::Options options;
    options.arguments = broker.consoleArguments();
    ExamServerFixture server(options);
    ASSERT_TRUE(server.running());
    ConsolePage console(server);
    ASSERT_TRUE(console.loaded());

    Road road(server, {});
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.wait("Login"));
    ASSERT_TRUE(road.type("Enter your Event Code", kEvent));
    ASSERT_TRUE(road.type("Enter your Email, ID or Name", "Ann Lee"));
    ASSERT_TRUE(road.press("Login"));
    ASSERT_TRUE(takeFaceAndIdPictures(road)) << road.log().right(3000).toStdString();
    ASSERT_TRUE(passChecks(road, server));
    qint64 student = 0;
    for (const json& s : server.admin("students").value("students", json::array()))
        if (s.value("event", "") == kEvent.toStdString() && s.value("name", "") == "Ann Lee")
            student = s.value("student_code", qint64{0});
    ASSERT_NE(student, 0) << server.admin("students").dump();

    // The running program shows online with its exam running.
    ASSERT_TRUE(console.until(console.card(student) + " !== null", 60000));
    EXPECT_TRUE(console.until(console.card(student) + ".querySelector('[data-state=online]').dataset.on === 'true'",
                              60000))
        << road.log().right(3000).toStdString();
    EXPECT_EQ(console.text(student, "[data-state=exam]"), "Exam running");
    EXPECT_TRUE(console.until(console.card(student) + ".querySelector('[data-state=camera]').textContent === "
                                                      "'Camera on'"));

    // A private chat opens the program's messenger with the message, which the student has seen.
    const QString chat = "Please keep your eyes on the screen, Ann";
    console.fill(student, "chat", chat);
    console.click(student, "private_chat");
    EXPECT_TRUE(road.wait("Zelvan - Messenger", 60));
    EXPECT_TRUE(road.wait(chat, 30)) << "the message is not in the messenger";
    EXPECT_TRUE(waitFor([&] { return !server.requests("external_notifications/chat_seen/").empty(); }, 30000));
    EXPECT_TRUE(console.until(console.card(student) + ".querySelector('ol.messages').textContent.includes(" +
                              QString::fromStdString(json(chat.toStdString()).dump()) + ")"));

    // Added minutes show in the exam window's remaining time (a minute may pass meanwhile).
    int before = -1;
    ASSERT_TRUE(waitFor([&] { return (before = remainingMinutes(road)) > 0; }, 30000))
        << road.description("Remaining time").toStdString();
    console.fill(student, "minutes", "45");
    console.click(student, "add_time");
    int after = before;
    EXPECT_TRUE(waitFor(
        [&] {
            after = remainingMinutes(road);
            return after >= before + 45 - 2;
        },
        40000))
        << "before " << before << ", after " << after;
    EXPECT_LE(after, before + 45);

    // The identification picture the program sent is listed, and its link gives the picture.
    const QString evidence = console.card(student) + ".querySelector('.evidence tbody')";
    ASSERT_TRUE(console.until(evidence + ".textContent.includes('image.jpg')", 60000));
    const QString row = evidence + ".querySelector('tr[data-route=\"external_notifications/student_identification/\"]')";
    EXPECT_EQ(console.js(row + ".cells[1].textContent").toString(), "Identification");
    const QString href = console.js(row + ".querySelector('a').getAttribute('href')").toString();
    const QByteArray picture = uploaded(server, "image.jpg");
    EXPECT_FALSE(picture.isEmpty());
    EXPECT_EQ(QByteArray::fromStdString(server.get(href.toStdString()).body), picture);

    // Removal (two clicks) ends the exam: the program leaves the channel, shows its session end
    // and sends what it owes; the console shows it offline with no exam running (presence stops:
    // this event has no companion phone to tell the end to) and the report among the evidence.
    const QString remove = console.card(student) + ".querySelector('[data-action=remove_student]').click();";
    console.js(remove + remove);  // in one go: the first click arms the button for a few seconds only
    ASSERT_TRUE(road.wait("Session end", 60)) << road.log().right(3000).toStdString();
    EXPECT_TRUE(road.send({{"cmd", "gone"}, {"name", "End"}, {"timeout", 30}}).value("ok", false));
    ASSERT_TRUE(waitForSessionClosed(road)) << road.log().right(3000).toStdString();
    EXPECT_TRUE(console.until(console.card(student) + ".querySelector('[data-state=online]').dataset.on === 'false'",
                              60000));
    EXPECT_EQ(console.text(student, "[data-state=exam]"), "No exam running");
    EXPECT_TRUE(console.until(evidence + ".textContent.includes('report.csv')"));
    EXPECT_TRUE(console.until(console.card(student) + ".querySelector('table.report thead') !== null"));
}
