// The instructor console of the local exam server, in a real browser engine (Qt WebEngine),
// against a real mosquitto broker over TLS. The student side is the client's own channel
// (MQTT::shared() with the client identity) and the client's own requests to the server.

#include "BrokerFixture.h"
#include "FixedChannelContext.h"
#include "ExamServerFixture.h"

#include "core/Scheduler.h"
#include "messaging/MQTT.h"
#include "monitoring/Cryptography.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <gtest/gtest.h>
#include <httplib.h>

using namespace zelvan;
using namespace zelvan::test;
using nlohmann::json;

namespace {

// The event code every console test logs its students into and names as "event" in the page's send
// requests; markerArrivedLast and refusesBadRequests send the same value, so the server treats
// their lines as belonging to the same event.
const QString kEvent = "5D2E7B0C41F3A98E6C07B2D";

// Encodes a one-colour image as JPEG at quality 80. The evidence test compares the served file
// with these exact bytes, so the bytes kept for that comparison must be the ones this call
// returned, not a second encoding.
QByteArray jpeg(int width, int height, QColor colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// Everything the tests share: one broker, one server with the console on it, one page.
struct Environment {
    // Started first in start(): consoleArguments() gives the server the broker options it is
    // started with.
    BrokerFixture broker;
    // Held by pointer so that it is made only once the broker runs, from the broker's arguments.
    std::unique_ptr<ExamServerFixture> server;
    // Reset first in TearDownTestSuite, before the rest of the Environment goes.
    std::unique_ptr<QWebEnginePage> page;
    // The QObject the channel's observer is registered with; keeping it here makes it live as long
    // as the Environment does.
    std::unique_ptr<QObject> observer;
    // Filled by the observer in arrival order. Tests clear it before an action and then read it by
    // index, so its order carries meaning.
    std::vector<std::pair<MQTT::Topic, QString>> received;  // what reached the student's channel
    // Set by connectClient from login; every Console test except the evidence and admission ones
    // addresses this student.
    qint64 student = 0;                                     // the student on the channel
    test::FixedChannelContext context;                      // what the student's channel reads
    QTemporaryDir files;

    // The steps run in an order that matters: the broker comes first because the server's
    // arguments come from it; useAsService and applySettings need a running server; the page loads
    // last. Returns false when the broker or the server fails, when the load reports failure, or
    // when no load ends within 30 s.
    bool start() {
        if (!broker.start()) return false;
        ExamServerFixture::Options o;
        o.arguments = broker.consoleArguments();
        server = std::make_unique<ExamServerFixture>(o);
        if (!server->running()) return false;
        server->useAsService();
        broker.applySettings();

        // A profile of its own, owned by the application object rather than by the page.
        page = std::make_unique<QWebEnginePage>(new QWebEngineProfile(qApp), nullptr);
        bool loaded = false, ok = false;
        // loaded and ok are read by the waitFor below, which runs the event loop until
        // loadFinished has set them.
        QObject::connect(page.get(), &QWebEnginePage::loadFinished, [&](bool success) {
            loaded = true;
            ok = success;
        });
        // The console is served under console/ on the server's base URL.
        page->load(QUrl(server->baseURL() + "console/"));
        return waitFor([&] { return loaded; }, 30000) && ok;
    }

    // Registers a student through the client's login and makes it the current event's student.
    qint64 login(const QString& name) {
        // The client's registration request. The answer carries student_code as a string, which
        // stoll turns into a number; an answer without it gives "0", so the code is 0.
        const json answer =
            server->send(Router::Account::addNotRegStudent({{"e_code", kEvent}, {"s_name", name}})).json();
        const qint64 code = std::stoll(answer.value("student_code", std::string("0")));
        // Makes the new student the current one, so later server->send requests go out as this
        // student.
        useStudent(code, name);
        return code;
    }

    // Starts from test::fresh<Response>() and then sets only the event, so the later requests
    // speak as exactly this student of kEvent.
    static void useStudent(qint64 code, const QString& name) {
        test::fresh<Response>();
        Response::Event e;
        e.eventCode = kEvent;
        e.studentCode = code;
        e.studentName = name;
        Response::shared()._event = e;
    }

    // The student's client on the broker: the channel connected, presence running.
    bool connectClient() {
        // The channel's student is a registered student of kEvent, like any other.
        student = login("Channel Student");
        // What the channel reports: camera on, companion offline and exam running. The first
        // Console test reads back exactly these states from the card.
        context.event = {student, "Channel Student", kEvent, false};
        context.examRunning = true;
        context.cameraOn = true;
        context.companionOnline = false;
        // A fresh MQTT built on this context; every message that reaches the student's channel
        // goes to the observer and is appended to received.
        MQTT& mqtt = test::fresh<MQTT>(context);
        observer = std::make_unique<QObject>();
        mqtt.addObserver(observer.get(),
                         [this](MQTT::Topic t, const QString& text) { received.emplace_back(t, text); });
        bool done = false;
        std::optional<AppError> error;
        // Waits up to 20 s for the connect callback. A timeout or an error fails the set-up, and
        // only a connected channel goes on to publish presence.
        mqtt.connect([&](std::optional<AppError> e) {
            done = true;
            error = e;
        });
        if (!waitFor([&] { return done; }, 20000) || error) return false;
        mqtt.publishOnline();
        return true;
    }

    // Runs a script in the page and waits for its result.
    QVariant js(const QString& script) {
        // Blocks through waitFor for up to 10 s. On timeout it returns an invalid QVariant, which
        // reads as false from toBool and as empty from toString.
        QVariant result;
        bool done = false;
        page->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        waitFor([&] { return done; }, 10000);
        return result;
    }

    // Waits until a script gives true.
    bool until(const QString& script, int limitMs = 15000) {
        // The try/catch makes a script that throws, such as a querySelector on a card not there
        // yet, count as false rather than end the wait, and !! turns the value into a boolean. For
        // example, card(42) + " !== null" is polled until the card exists.
        const QString guarded =
            "(() => { try { return !!(" + script + "); } catch (e) { return false; } })()";
        return waitFor([&] { return js(guarded).toBool(); }, limitMs);
    }

    // Gives JavaScript source, not an element: for code 42 the text selects [data-student="42"]
    // and is pasted into other scripts.
    QString card(qint64 code) const {
        return QString("document.querySelector('[data-student=\"%1\"]')").arg(code);
    }

    // Clicks a control of a student's card.
    // A chat line to the student, sent now by the page through the console's API after whatever
    // the page sent before, has arrived and is taken off the list: true when it arrived last, so
    // that everything the console sent before it is already on the list.
    bool markerArrivedLast(const QString& marker) {
        // A private_chat line to the channel student whose value is the marker, built in the same
        // shape as the page's own sends.
        const json line = {{"event", kEvent.toStdString()},
                           {"student", std::to_string(student)},
                           {"type", "private_chat"},
                           {"value", marker.toStdString()}};
        // The JSON is dumped to a string and then dumped again as a JSON string, which gives a
        // quoted, escaped JavaScript literal for the fetch body. The script returns true without
        // waiting for the fetch, so js returns at once.
        js("fetch('/console/api/send', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: " +
           QString::fromStdString(json(line.dump()).dump()) + "}); true");
        // Index of the first received message that contains the marker, or -1 when none does.
        auto at = [&] {
            for (size_t i = 0; i < received.size(); ++i)
                if (received[i].second.contains(marker)) return int(i);
            return -1;
        };
        if (!waitFor([&] { return at() >= 0; }, 10000)) return false;
        const int i = at();
        // After the marker is erased, i equals the new size only if it was the last message. For
        // [A, marker], i is 1 and the size becomes 1, so the result is true; for [marker, B], i is
        // 0 and the size becomes 1, so the result is false.
        received.erase(received.begin() + i);
        return i == int(received.size());
    }

    // The selector is placed inside single quotes in the script, so it cannot contain a single
    // quote. A card or control that is not there throws in the page, and only gives an invalid
    // result here.
    void click(qint64 code, const QString& selector) {
        js(card(code) + ".querySelector('" + selector + "').click()");
    }
    // Sets the field's value directly, with the text quoted by json so that quotes and backslashes
    // survive; no input event fires.
    void type(qint64 code, const QString& field, const QString& text) {
        js(card(code) + ".querySelector('[data-field=\"" + field +
           "\"]').value = " + QString::fromStdString(json(text.toStdString()).dump()));
    }

    // Writes the bytes under the temporary folder and returns the path; writing the same name
    // again replaces the file.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
};

// Shared by every Console test for the whole suite; nullptr after a failed set-up, so that SetUp
// fails each test with a reason.
Environment* env = nullptr;

class Console : public ::testing::Test {
protected:
    // On failure the fresh MQTT is dropped before the Environment is deleted.
    static void SetUpTestSuite() {
        env = new Environment;
        if (!env->start() || !env->connectClient()) {
            test::dropFresh<MQTT>();
            delete env;
            env = nullptr;
        }
    }
    // The page goes first; then the MQTT is dropped and Response made fresh, so no code that runs
    // after this suite sees the channel or this student.
    static void TearDownTestSuite() {
        if (env) {
            env->page.reset();
            test::dropFresh<MQTT>();
            test::fresh<Response>();
        }
        delete env;
        env = nullptr;
    }
    void SetUp() override {
        // An ASSERT in SetUp keeps the test body from running on a null env.
        ASSERT_NE(env, nullptr) << "the broker, the server or the console page did not start";
    }
};

TEST_F(Console, showsTheStudentOnlineWithWhatItsClientPublishes) {
    const qint64 code = env->student;
    // The card appears only once the console has learned of the student.
    ASSERT_TRUE(env->until(env->card(code) + " !== null")) << "the student has no card";
    // The online marker is read from its data-on attribute, and the other states from their text.
    EXPECT_TRUE(env->until(env->card(code) + ".querySelector('[data-state=online]').dataset.on === 'true'"));
    EXPECT_EQ(env->js(env->card(code) + ".querySelector('[data-state=camera]').textContent").toString(),
              "Camera on");
    EXPECT_EQ(env->js(env->card(code) + ".querySelector('[data-state=companion]').textContent").toString(),
              "Companion offline");
    EXPECT_EQ(env->js(env->card(code) + ".querySelector('[data-state=exam]').textContent").toString(),
              "Exam running");

    // Every control carries a name that says what it does and, on a card, for whom.
    EXPECT_EQ(env->js("[...document.querySelectorAll('button, input, select')]"
                      ".filter(c => !(c.getAttribute('aria-label') || '').trim()).length")
                  .toInt(),
              0);
    // A card's removal button names its student in its aria-label.
    EXPECT_TRUE(env->js(env->card(code) + ".querySelector('[data-action=remove_student]')"
                                          ".getAttribute('aria-label').includes('Channel Student')")
                    .toBool());

    // A companion warning the client publishes on the same topic shows as a notice, not as presence.
    bool done = false;
    // Published through the Publisher::online path that presence uses. The card should then show
    // the notice text and keep the camera state it had, which shows the warning was not read as
    // presence.
    MQTT::shared().publishJSON(json{{"name", "Channel Student"},
                                    {"stId", code},
                                    {"messag", "1"},
                                    {"ctime", "2026-01-02 10:00:00"},
                                    {"message_type", "1"}},
                               MQTT::Publisher::online, [&](std::optional<AppError>) { done = true; });
    // Waits for the publish callback before polling the page.
    ASSERT_TRUE(waitFor([&] { return done; }, 10000));
    EXPECT_TRUE(env->until(env->card(code) + ".querySelector('.companion-notices').textContent.includes("
                                             "'companion camera dark')"));
    EXPECT_EQ(env->js(env->card(code) + ".querySelector('[data-state=camera]').textContent").toString(),
              "Camera on");
}

// Every instructor action of the page reaches the student's channel in the client's payload.
TEST_F(Console, actionsArriveAtTheStudentsChannelInTheClientsPayloads) {
    // Every case below addresses the channel student.
    const qint64 code = env->student;
    ASSERT_TRUE(env->until(env->card(code) + " !== null"));
    // Page-wide controls are reached from document rather than from a card.
    const QString all = "document";
    struct Case {
        const char* what;
        std::function<void()> act;
        MQTT::Topic topic;
        json payload;
        MQTT::Message decoded;
    };
    // Returns the action as a closure; an empty field skips the typing, for buttons that only need
    // a click.
    auto onCard = [code](const QString& field, const QString& text, const QString& button) {
        return [=] {
            if (!field.isEmpty()) env->type(code, field, text);
            env->click(code, button);
        };
    };
    // Each case gives the action, the topic it must arrive on (sub for one student, home for every
    // student), the payload exactly as the client sends it, and the decoded message. Minutes are
    // sent as typed and decode to seconds: 7 gives 420, -3 gives -180 and 10 gives 600. monitor_on
    // sends 0 and monitor_off sends 1.
    const Case cases[] = {
        {"private chat",
         onCard("chat", "Please look at the camera", "[data-action=private_chat]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "private_chat"}, {"value", "Please look at the camera"}},
         MQTT::Message::privateChat("Please look at the camera")},
        {"notice",
         onCard("notice", "Ten minutes left", "[data-action=public_chat]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "public_chat"}, {"value", "Ten minutes left"}},
         MQTT::Message::publicChat("Ten minutes left")},
        {"warning",
         onCard("notice", "Eyes on your screen", "[data-action=worning_chat]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "worning_chat"}, {"value", "Eyes on your screen"}},
         MQTT::Message::warningChat("Eyes on your screen")},
        {"cleared notice",
         onCard({}, {}, "[data-action=clear_notice]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "public_chat"}, {"value", ""}},
         MQTT::Message::publicChat("")},
        {"time added",
         onCard("minutes", "7", "[data-action=add_time]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "diff_in_duration"}, {"value", 7}},
         MQTT::Message::diffInDuration(420)},
        {"time taken",
         onCard("minutes", "3", "[data-action=take_time]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "diff_in_duration"}, {"value", -3}},
         MQTT::Message::diffInDuration(-180)},
        {"monitor view",
         onCard({}, {}, "[data-action=monitor_on]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "monitor_type"}, {"value", 0}},
         MQTT::Message::monitorType(0)},
        {"monitor view closed",
         onCard({}, {}, "[data-action=monitor_off]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "monitor_type"}, {"value", 1}},
         MQTT::Message::monitorType(1)},
        {"stream on",
         onCard({}, {}, "[data-action=stream_on]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "stream"}, {"value", true}},
         MQTT::Message::stream(true)},
        {"stream off",
         onCard({}, {}, "[data-action=stream_off]"),
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "stream"}, {"value", false}},
         MQTT::Message::stream(false)},
        {"removal (two clicks)",
         [code] {
             // Removal needs a second click; later in this test a single click is shown to send
             // nothing.
             env->click(code, "[data-action=remove_student]");
             env->click(code, "[data-action=remove_student]");
         },
         MQTT::Topic::sub,
         {{"user", "Instructor"}, {"type", "remove_student"}, {"value", true}},
         MQTT::Message::simple(MQTT::Message::Kind::removeStudent)},
        {"notice to every student",
         [all] {
             // The page-wide notice goes to the home topic, not to a student's sub topic.
             env->js(all + ".getElementById('all-notice').value = 'Exam ends at noon'");
             env->js(all + ".getElementById('all-notice-send').click()");
         },
         MQTT::Topic::home,
         {{"user", "Instructor"}, {"type", "public_chat"}, {"value", "Exam ends at noon"}},
         MQTT::Message::publicChat("Exam ends at noon")},
        {"time for every student",
         [all] {
             env->js(all + ".getElementById('all-minutes').value = '10'");
             env->js(all + ".getElementById('all-add-time').click()");
         },
         MQTT::Topic::home,
         {{"user", "Instructor"}, {"type", "diff_in_duration"}, {"value", 10}},
         MQTT::Message::diffInDuration(600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared first, so that only what this action sends is counted.
        env->received.clear();
        c.act();
        // Waits for the first message only; the marker below shows that nothing else was still on
        // its way.
        ASSERT_TRUE(waitFor([] { return !env->received.empty(); }, 10000)) << "nothing arrived";
        // A marker sent after the action arrives last, so everything the action sent is already on
        // the list; after the marker is removed, exactly one message must remain.
        ASSERT_TRUE(env->markerArrivedLast("after " + QString(c.what)));  // and nothing more before it
        ASSERT_EQ(env->received.size(), 1u);
        EXPECT_EQ(env->received[0].first, c.topic);
        // Parsed JSON values are compared, so key order and spacing do not matter.
        EXPECT_EQ(json::parse(env->received[0].second.toStdString()), c.payload);
        // Decoded with its topic; the variant holds an MQTT::Message only when decoding succeeded.
        const auto decoded = MQTT::Message::decode(env->received[0].second, env->received[0].first);
        ASSERT_TRUE(std::holds_alternative<MQTT::Message>(decoded));
        EXPECT_EQ(std::get<MQTT::Message>(decoded), c.decoded);
    }
    // A text typed while the previous one is on its way stays in its field when that one's
    // answer comes back.
    env->received.clear();
    // One script clears the result, sets First, clicks Send and sets Second synchronously. Because
    // the page runs on one thread, Second is typed before the send's answer can come back.
    env->js(env->card(code) + ".querySelector('.result').textContent = '';" + env->card(code) +
            ".querySelector('[data-field=\"notice\"]').value = 'First';" +
            env->card(code) + ".querySelector('[data-action=public_chat]').click();" + env->card(code) +
            ".querySelector('[data-field=\"notice\"]').value = 'Second'");
    // The card's result text starts with "Sent" once the answer has come back.
    ASSERT_TRUE(env->until(env->card(code) + ".querySelector('.result').textContent.startsWith('Sent')"));
    ASSERT_TRUE(env->markerArrivedLast("after a text typed during a send"));
    ASSERT_EQ(env->received.size(), 1u);
    // The answer to First must not reset the field that Second was typed into.
    EXPECT_EQ(env->js(env->card(code) + ".querySelector('[data-field=\"notice\"]').value").toString(), "Second");

    // Removal is not sent on a single click.
    env->received.clear();
    // One click only; a removal needs two.
    env->click(code, "[data-action=remove_student]");
    ASSERT_TRUE(env->markerArrivedLast("after one click on remove"));
    // The streamed message is built only on failure, when the list is not empty.
    EXPECT_TRUE(env->received.empty()) << env->received.front().second.toStdString();

    // The instructor's chat line and the student's answer (sent to the server as the client
    // sends it) both show in the student's chat.
    Environment::useStudent(code, "Channel Student");
    // The student's answer is sent as the client sends it.
    ASSERT_EQ(env->server->send(Router::Chat::sendPrivateChat("I am here")).status, 200);
    EXPECT_TRUE(
        env->until(env->card(code) + ".querySelector('ol.messages').textContent.includes('I am here')"));
    // The instructor's line from the first case above is still in the chat.
    EXPECT_TRUE(env->js(env->card(code) +
                        ".querySelector('ol.messages').textContent.includes('Please look at the camera')")
                    .toBool());
}

TEST_F(Console, showsTheStreamedPicturesAndTheEvidenceThatArrives) {
    // A second student, so that its card and evidence are separate from the channel student's.
    const qint64 code = env->login("Evidence Student");
    ASSERT_TRUE(env->until(env->card(code) + " !== null"));

    // A 320x240 camera picture; the page's naturalWidth of 320 shows that the uploaded picture
    // loaded.
    const QByteArray camera = jpeg(320, 240, QColor(200, 40, 40));
    ASSERT_EQ(env->server->send(Router::Notification::Upload::camera(env->file("cam.jpg", camera))).status,
              200);
    // The picture loads in the page.
    EXPECT_TRUE(
        env->until(env->card(code) + ".querySelector('img[data-picture=camera]').naturalWidth === 320"));

    // A camera attempt's picture arrives scrambled, as the client sends it; the link gives the picture.
    const QByteArray face = jpeg(160, 120, QColor(20, 120, 220));
    // The upload's bytes are the output of Cryptography::scramble, named img24.jpg. The page
    // should list the file with "Face not Matched", and its link should serve bytes equal to face
    // itself.
    ASSERT_EQ(env->server
                  ->send(Router::Notification::Upload::face(
                      env->file("img24.jpg", Cryptography::scramble(face)), true, false))
                  .status,
              200);
    ASSERT_TRUE(
        env->until(env->card(code) + ".querySelector('.evidence tbody').textContent.includes('img24.jpg')"));
    EXPECT_TRUE(env->js(env->card(code) +
                        ".querySelector('.evidence tbody').textContent.includes('Face not Matched')")
                    .toBool());
    const QString href =
        env->js(env->card(code) + ".querySelector('.evidence tbody a').getAttribute('href')").toString();
    // The link's target, fetched from the server, must equal the picture before scrambling.
    EXPECT_EQ(QByteArray::fromStdString(env->server->get(href.toStdString()).body), face);

    // The report's rows.
    const QByteArray csv =
        "Cheating type,Cheating attempt,Start Time,End Time,Duration (minutes),Description\n"
        "Visual,Cheating attempt 1,10:0:0,10:0:42,0:42,Face not Matched";
    // A report file of a header and one data line.
    ASSERT_EQ(env->server->send(Router::Notification::Upload::singleData(csv, "report.csv")).status, 200);
    EXPECT_TRUE(
        env->until(env->card(code) + ".querySelector('table.report').textContent.includes('10:0:42')"));
    // Only the data line becomes a body row; the header line does not.
    EXPECT_EQ(env->js(env->card(code) + ".querySelectorAll('table.report tbody tr').length").toInt(), 1);
}

// Approve or Deny on a pending request is the decision the client's poll reads.
TEST_F(Console, decidesPendingAdmissionRequests) {
    // Each case gives the student, the request, the poll that reads the decision, the button to
    // click and the decision expected.
    struct Case {
        const char* name;
        Router::Request request;
        Router::Check poll;
        const char* button;
        bool allowed;
    };
    for (const Case& c : {Case{"Camera Student", Router::Request::allowNoCam,
                               Router::Check::checkCamPermission, "approve", true},
                          Case{"Microphone Student", Router::Request::allowNoMic,
                               Router::Check::checkMicPermission, "deny", false}}) {
        SCOPED_TRACE(c.name);
        const qint64 code = env->login(c.name);
        // The request is accepted with status "done", and no decision exists yet.
        ASSERT_EQ(env->server->send(c.request).json().value("status", ""), "done");
        // Before any click the poll answers without "allowed".
        EXPECT_FALSE(env->server->send(c.poll).json().contains("allowed"));
        const QString button = QString("[data-decision=%1]").arg(c.button);
        ASSERT_TRUE(env->until(env->card(code) + ".querySelector('" + button + "') !== null"));
        env->click(code, button);
        // The poll is sent as this student.
        Environment::useStudent(code, c.name);
        // The click is sent by the page on its own, so the test polls for up to 10 s.
        ASSERT_TRUE(waitFor([&] { return env->server->send(c.poll).json().contains("allowed"); }, 10000));
        EXPECT_EQ(env->server->send(c.poll).json()["allowed"], c.allowed);
        // The card's admissions record the decision as "approved" or "denied".
        EXPECT_TRUE(env->until(env->card(code) + ".querySelector('.admissions').textContent.includes('" +
                               (c.allowed ? "approved" : "denied") + "')"));
    }
}

// What the console's own routes refuse: messages that are not one of the client's, identifiers
// that would change the topic, requests from other sites, files outside the uploads.
TEST_F(Console, refusesBadRequests) {
    // The channel student's code, as the page sends it: a string.
    const std::string code = std::to_string(env->student);
    struct Case {
        const char* what;
        std::string body;
        std::string contentType;
        std::string origin;
        int status;
    };
    auto body = [](json j) { return j.dump(); };
    // A valid chat line, reused for the media-type and origin cases so that only the header
    // differs from a request that would pass.
    const std::string chat = body(
        {{"event", kEvent.toStdString()}, {"student", code}, {"type", "private_chat"}, {"value", "wrong"}});
    // Every case breaks a single rule. Payload rules give 400; a text/plain body gives 415; an
    // Origin of another site gives 403.
    const Case cases[] = {
        {"event with a level separator",
         body({{"event", "A/B"}, {"student", code}, {"type", "stream"}, {"value", true}}), "application/json",
         "", 400},
        {"wildcard student",
         body({{"event", kEvent.toStdString()}, {"student", "+"}, {"type", "stream"}, {"value", true}}),
         "application/json", "", 400},
        {"unknown type",
         body({{"event", kEvent.toStdString()}, {"student", code}, {"type", "have_fun"}, {"value", true}}),
         "application/json", "", 400},
        {"empty chat",
         body({{"event", kEvent.toStdString()}, {"student", code}, {"type", "private_chat"}, {"value", ""}}),
         "application/json", "", 400},
        {"private chat to everyone",
         body({{"event", kEvent.toStdString()}, {"type", "private_chat"}, {"value", "x"}}),
         "application/json", "", 400},
        {"removal not true",
         body({{"event", kEvent.toStdString()},
               {"student", code},
               {"type", "remove_student"},
               {"value", false}}),
         "application/json", "", 400},
        {"no time change",
         body({{"event", kEvent.toStdString()},
               {"student", code},
               {"type", "diff_in_duration"},
               {"value", 0}}),
         "application/json", "", 400},
        {"form body", chat, "text/plain", "", 415},
        {"another site", chat, "application/json", "http://elsewhere.example", 403},
    };
    // Cleared once for all the cases, because none of them may reach the channel.
    env->received.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A plain HTTP client sends no Origin header unless the case sets one.
        httplib::Client client("127.0.0.1", env->server->port());
        httplib::Headers headers;
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        const auto a = client.Post("/console/api/send", headers, c.body, c.contentType);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, c.status);
    }
    // A marker sent after every refused request arrives with nothing before it.
    ASSERT_TRUE(env->markerArrivedLast("after the refused requests"));
    EXPECT_TRUE(env->received.empty()) << env->received.front().second.toStdString();

    // An encoded ../ out of the uploads, a file beside the uploads and a hidden file are all
    // answered with 404.
    for (const std::string path : {"/console/files/uploads/..%2Findex.jsonl", "/console/files/index.jsonl",
                                   "/console/files/uploads/.hidden"})
        EXPECT_EQ(env->server->get(path).status, 404) << path;
}

// Without broker options the console shows what reached the server and sends nothing.
TEST(ConsoleWithoutBroker, isViewOnly) {
    // A server started without broker arguments.
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // The state reports the broker as disabled.
    EXPECT_EQ(server.get("/console/api/state").json()["broker"]["enabled"], false);
    const auto a =
        server.post("/console/api/send",
                    json{{"event", "E"}, {"student", "1"}, {"type", "stream"}, {"value", true}}.dump(),
                    "application/json");
    // Sends are refused with 503; the console page itself is still served.
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(server.get("/console/").status, 200);
}

// Each set of broker options is expected to make the server exit with code 2 within 10 s: a port
// alone, port 0 with a CA, and certificate files that do not exist.
TEST(ConsoleCommandLine, brokerOptionsComeComplete) {
    QTemporaryDir dir;
    // The server program as built, run directly.
    const QString program = buildDir() + "/bin/zelvan-exam-server";
    for (const QStringList& extra :
         {QStringList{"--broker-port", "8883"}, QStringList{"--broker-port", "0", "--broker-ca", "x"},
          QStringList{"--broker-port", "8883", "--broker-ca", dir.filePath("none"), "--broker-cert",
                      dir.filePath("none"), "--broker-key", dir.filePath("none")}}) {
        QProcess p;
        // Port 0 and a temporary data folder are given alongside the broker options.
        p.start(program, QStringList{"--port", "0", "--data", dir.path()} + extra);
        ASSERT_TRUE(p.waitForFinished(10000)) << extra.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << extra.join(' ').toStdString();
    }
}

}  // namespace

namespace {

// The console keeps trying the broker: one that comes up after the server, and one that restarts.
TEST(ConsoleBroker, connectsWhenTheBrokerComesAndAgainAfterARestart) {
    // The broker is not started yet, so the server starts without one.
    BrokerFixture broker;
    ExamServerFixture::Options o;
    o.arguments = broker.consoleArguments();
    ExamServerFixture server(o);
    ASSERT_TRUE(server.running());
    // Reads the connection state from the console's state route.
    auto connected = [&] { return server.get("/console/api/state").json()["broker"]["connected"] == true; };
    const std::string notice =
        json{{"event", "E1"}, {"student", "7"}, {"type", "public_chat"}, {"value", "hello"}}.dump();

    // With broker options but no broker, a send gives 502, not the 503 of a server without broker
    // options.
    EXPECT_FALSE(connected());
    EXPECT_EQ(server.post("/console/api/send", notice, "application/json").status, 502);
    // Round 0 starts the broker for the first time; round 1 starts it again after the stop at the
    // end of round 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "broker started after the server" : "broker restarted");
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(waitFor(connected, 20000));
        // A peer of the broker subscribed to the topic the notice's event E1 and student 7 name.
        BrokerPeer student(broker);
        ASSERT_TRUE(student.subscribe("E1/7"));
        EXPECT_EQ(server.post("/console/api/send", notice, "application/json").status, 200);
        QString topic;
        QByteArray payload;
        ASSERT_TRUE(student.next(&topic, &payload));
        EXPECT_EQ(topic, "E1/7");
        // After the stop the server must notice the lost connection, before the next round starts
        // the broker again.
        broker.stop();
        ASSERT_TRUE(waitFor([&] { return !connected(); }, 20000));
    }
}

}  // namespace
