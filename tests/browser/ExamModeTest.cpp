// The in-application exam on real Chromium against the project's local exam server: the bundled
// exam page, the exam-mode bridge with its answer table and submissions, and the answer
// recorders with the file-fed camera and microphone, converted by the real ffmpeg program.
// Time runs on a virtual clock (the processing timer, the devices, the answers' arrival).
#include "browser/ExamMode.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "browser/WebView.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/PermissionHandler.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/ExamServerFixture.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QWebEngineHistory>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The event code used three ways: in the server's event data, in the Response event set in SetUp,
// and in the eventCode fields that every submission and the details form are checked for.
const char* kCode = "INAPP-0100";

// The exam the local server hands out: every kind of question and a details form.
json examEvent() {
    // Seven questions, which examShown counts through their data-question elements. q1m carries
    // "multiple", so its answer goes out as a list. class_id 21 comes back as the string "21" in
    // submissions and in the details form.
    return json{
        {"code", kCode},
        {"eve_name", "Chemistry: In-app exam"},
        {"with_url", false},
        {"exam", true},
        {"class_id", 21},
        {"questions", json::array({{{"id", "q1"},
                                    {"type", "mcq"},
                                    {"text", "Closest planet?"},
                                    {"options", {"Mercury", "Venus", "Earth"}}},
                                   {{"id", "q1m"},
                                    {"type", "mcq"},
                                    {"text", "Primary colours?"},
                                    {"options", {"Red", "Green", "Blue"}},
                                    {"multiple", true}},
                                   {{"id", "q2"}, {"type", "bool"}, {"text", "Water boils at 100 C."}},
                                   {{"id", "q3"}, {"type", "text"}, {"text", "A prime above 10?"}},
                                   {{"id", "q4"}, {"type", "file"}, {"text", "Upload your work."}},
                                   {{"id", "q5"}, {"type", "record_audio"}, {"text", "Read aloud."}},
                                   {{"id", "q6"}, {"type", "record_video"}, {"text", "Show your lab."}}})},
        {"metadata", json::array({{{"name", "school"}, {"label", "School"}}})}};
}

// Counts confirmEndExam calls and does nothing else, so the last step of the first test can expect
// exactly one confirmation after the finish button.
struct CountingScreen : ExamScreen {
    int confirms = 0;
    void confirmEndExam(QWidget*) override { confirms++; }
};

// What ffprobe says about a media file: "codec_type:codec_name:channels:width:height" per stream.
QStringList probe(const QString& file) {
    // Waits at most 30 seconds for ffprobe. If it does not finish or prints nothing, the list is
    // empty and the comparison fails instead of hanging. Going by the expectations, each stream's
    // line starts with the codec name and then the type.
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,channels,width,height",
                        "-of", "csv=p=0", file});
    p.waitForFinished(30000);
    QStringList out;
    // SkipEmptyParts drops the empty piece after the trailing newline, so the list holds one entry
    // per stream.
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts))
        out << line.trimmed();
    return out;
}

QVariant js(QWebEngineView* view, const QString& script) {
    // The state is shared with the callback, so a result that arrives after the 10 s wait has
    // given up still writes to live memory rather than to a finished stack frame.
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view->page()->runJavaScript(script, [state](const QVariant& r) {
        state->second = r;
        state->first = true;
    });
    test::waitFor([&] { return state->first; }, 10000);
    // After a timeout this is an invalid QVariant. toInt reads it as 0 and toBool as false, so a
    // page that never answers fails the checks instead of crashing.
    return state->second;
}

}  // namespace

// One exam server serves the whole suite. Each test gets a fresh home, fresh services, a virtual
// clock, file-fed devices and a new bridge.
class ExamModeWeb : public ::testing::Test {
protected:
    static test::ExamServerFixture* server;

    // The server is started once and given the exam event. SetUp then makes it the service for
    // each test through useAsService.
    static void SetUpTestSuite() {
        server = new test::ExamServerFixture();
        ASSERT_TRUE(server->running());
        server->admin("events", examEvent());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // Checked first, because the recorders convert every spoken and filmed answer with ffmpeg
        // and no recording test could pass without it.
        ASSERT_FALSE(QStandardPaths::findExecutable("ffmpeg").isEmpty()) << "the ffmpeg program is needed";
        home = std::make_unique<test::TempHome>();
        GlobalConstants::resetTempExamRootForTesting();
        server->useAsService();
        test::fresh<Logger>();
        test::fresh<Response>();
        test::fresh<Network>();
        // The clock is installed before Exam and the bridge are made, so whatever they schedule
        // through Scheduler runs only when a test advances the clock or waits on it.
        Scheduler::setShared(&clock);
        test::fresh<Exam>();
        qputenv("ZELVAN_CAMERA", test::testMedia("camera/student.mp4").toUtf8());
        qputenv("ZELVAN_MICROPHONE", test::testMedia("audio/mic-check.wav").toUtf8());
        platform::sharedCamera()->replaceSource(
            std::make_unique<platform::FileCamera>(test::testMedia("camera/student.mp4"), true));
        platform::sharedMicrophone()->replaceSource(
            std::make_unique<platform::FileMicrophone>(test::testMedia("audio/mic-check.wav"), true));

        // Student 4711 reaches the server as "4711". With withURL false, the browser opens the
        // bundled InAppExam.html page instead of an address.
        Response::Event e;
        e.eventCode = kCode;
        e.eventName = "Chemistry: In-app exam";
        e.studentCode = 4711;
        e.withURL = false;
        e.proctorMethod = 0;
        Response::shared()._event = e;

        // The bridge is built on the counting screen and handed to BrowserService as its exam-mode
        // part, so it must outlive the service.
        bridge = std::make_unique<ExamMode>(screen);
        test::fresh<BrowserService>(
            BrowserHost{screen, BrowserHost::builtIn().chat, *bridge, BrowserHost::builtIn().downloads});
    }

    void TearDown() override {
        // The service goes before the bridge. It refers to the bridge and the screen, and
        // resetting the bridge first would leave it holding a dead object.
        if (BrowserService::exists()) BrowserService::closeService();
        // A predicate that is never true makes wait run its full 50 ms limit, which lets the
        // closing work of the service run before it is dropped.
        wait([] { return false; }, 50);
        test::dropFresh<BrowserService>();  // it hands on to the bridge and screen that go now
        bridge.reset();
        // Alerts raised by a test, such as the missing-device messages, are closed so that none is
        // still on screen in the next test.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
        // A fresh Exam clears isEnd and the report flag that the end-of-exam steps set. The shared
        // scheduler is unset because the clock dies with the fixture.
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
        qunsetenv("ZELVAN_CAMERA");
        qunsetenv("ZELVAN_MICROPHONE");
        home.reset();
    }

    // The fixture's clock is passed on to waitFor. Most waits keep the 60000 ms default, and waits
    // for ffmpeg conversions pass 120000.
    bool wait(const std::function<bool()>& pred, int limitMs = 60000) {
        return test::waitFor(pred, limitMs, &clock);
    }
    // Moves the clock on in steps, so the devices' items and the answers' work run as they would.
    void advance(Millis total, Millis step = 100ms) {
        // Each step moves the clock and then runs what has become due, so work scheduled by one
        // step runs in that step. For example, advance(3s) makes 30 steps of 100 ms, and
        // advance(60s, 1s) makes 60 steps of 1 s.
        for (Millis done{0}; done < total; done += step) {
            clock.advance(step);
            clock.runPending();
        }
    }

    // The capture state is handed over before presentExamBrowser, so the tab follows isRecording
    // from the start. The third test flips it to bring in the capture page.
    BrowserService& present() {
        BrowserService& s = BrowserService::shared();
        s.setCaptureState(&isRecording);
        s.presentExamBrowser(nullptr);
        return s;
    }
    // Returns null until the first managed window has a controller, so polling predicates can call
    // it before the browser is up.
    static BrowserVC* tab() {
        auto& m = BrowserService::shared().managedWindows;
        return !m.empty() && m[0].windowController ? m[0].windowController->contentViewController() : nullptr;
    }
    static WebView* view() {
        BrowserVC* t = tab();
        return t ? t->webView.data() : nullptr;
    }
    // The exam page is up and shows the questions of the exam data.
    bool examShown() {
        // Both the page name and the seven rendered questions are required. A bare InAppExam.html
        // without its exam data does not count, which the capture-page test relies on.
        return wait([&] {
            return view() && view()->url().fileName() == "InAppExam.html" &&
                   js(view(), "document.querySelectorAll('[data-question]').length").toInt() == 7;
        });
    }
    // The selector is JSON-encoded into a script string so its quotes and brackets reach
    // querySelector unchanged. The script returns false when nothing matches, and the failure
    // message names the selector.
    void click(const QString& selector) {
        ASSERT_TRUE(js(view(), "(function(){var e=document.querySelector(" +
                                   QString::fromStdString(json(selector.toStdString()).dump()) +
                                   "); if(!e) return false; e.click(); return true;})()")
                        .toBool())
            << selector.toStdString();
    }
    void chooseFile(const QString& path) {
        // The bridge's own file dialog is awaited. Invoking accept after selectFile ends the
        // dialog with that path, and no nested event loop blocks the test.
        ASSERT_TRUE(wait([&] { return bridge->filePanel() && bridge->filePanel()->isVisible(); }));
        QFileDialog* panel = bridge->filePanel();
        EXPECT_EQ(panel->windowTitle(), "Choose a file");
        panel->selectFile(path);
        QMetaObject::invokeMethod(panel, "accept");
    }
    // An answer counts as stored once its question id is a key of the bridge's answerDict
    // snapshot.
    bool stored(const QString& q) { return bridge->snapshot().answerDict.count(q) > 0; }
    bool conversionsDone() { return bridge->snapshot().conversionsInFlight == 0; }
    json submissions() { return server->requests("examination/pc_submit_answers2/"); }
    // The answers field is a JSON string inside the form fields and is parsed on each call. The
    // function returns null when no answer has the id, which the tests use to prove an answer was
    // left out.
    static json answerOf(const json& request, const std::string& q) {
        const json answers = json::parse(request["fields"]["answers"].get<std::string>());
        for (const json& a : answers)
            if (a["questionId"] == q) return a;
        return nullptr;
    }
    // Finds the uploaded file part whose name matches an answer's file_key, or returns null if
    // there is none.
    static json fileOf(const json& request, const std::string& key) {
        for (const json& f : request["files"])
            if (f["part"] == key) return f;
        return nullptr;
    }
    // Created inside the temporary home, so every file chosen for a file answer is removed with it
    // in TearDown.
    QString examFile(const QString& name, const QByteArray& content) {
        const QString path = QDir(home->path()).filePath(name);
        test::writeFile(path, content);
        return path;
    }

    // Members are destroyed in reverse order, so the screen and the recording flag outlive the
    // bridge, and the clock goes last.
    VirtualScheduler clock;
    std::unique_ptr<test::TempHome> home;
    std::unique_ptr<ExamMode> bridge;
    CountingScreen screen;
    Publishable<bool> isRecording{false};
};
test::ExamServerFixture* ExamModeWeb::server = nullptr;

TEST_F(ExamModeWeb, AStudentSitsTheWholeExamAndEveryAnswerReachesTheServer) {
    present();
    ASSERT_TRUE(examShown());
    EXPECT_EQ(js(view(), "document.getElementById('examTitle').textContent").toString(),
              "Chemistry: In-app exam");
    EXPECT_TRUE(js(view(), "document.getElementById('loader').classList.contains('d-none')").toBool());
    EXPECT_EQ(js(view(), "Array.from(document.querySelectorAll('button,input,textarea'))"
                         ".filter(function(e){return !e.getAttribute('aria-label');}).length")
                  .toInt(),
              0)
        << "every control of the page has an accessible name";

    // Choices, a later choice replacing an earlier one, a Boolean, a list and a typed text.
    click("[data-question=q1] input[value=Mercury]");
    click("[data-question=q1] input[value=Venus]");
    click("[data-question=q1m] input[value=Red]");
    click("[data-question=q1m] input[value=Blue]");
    click("[data-question=q2] input[value=True]");
    // Setting the value fires no event by itself. Dispatching change is what makes the page send
    // q3, and the trailing 0 gives the script a plain result.
    js(view(), "var t=document.querySelector('[data-question=q3] textarea'); t.value='13';"
               "t.dispatchEvent(new Event('change')); 0");
    // Messages the page itself never sends: answers of other kinds.
    js(view(), R"(var h = window.webkit.messageHandlers;
        h.studentAnswers.postMessage(JSON.stringify({questionId:'essay', questionType:'essay', studentAnswer:'words', isLastQuestion:0}));
        h.studentAnswers.postMessage(JSON.stringify({questionId:'q4', questionType:'file', studentAnswer:'x.pdf', isLastQuestion:0}));
        h.studentAnswers.postMessage(JSON.stringify({questionId:'num', questionType:'text', studentAnswer:42, isLastQuestion:0}));
        h.studentAnswers.postMessage(JSON.stringify({questionId:7, questionType:'text', studentAnswer:'x'})); 0)");
    // Of the four direct messages, essay and num are stored. q4 is refused, and the message with a
    // numeric questionId and no isLastQuestion is not stored.
    ASSERT_TRUE(wait([&] { return stored("q3") && stored("essay") && stored("num"); }));
    EXPECT_FALSE(stored("q4")) << "file answers come from the file panel only";
    // Six answers: q1, q1m, q2, q3, essay and num.
    EXPECT_EQ(bridge->snapshot().answerDict.size(), 6u);

    // A file whose name holds a quote: shown as it is, and no script of the name runs.
    const QString name = "it's done');window.__ran=1;('.txt";
    const QString work = examFile(name, "worked solution");
    // The q4 button opens the bridge's file panel, and chooseFile then picks the file with the
    // quoted name.
    click("[data-question=q4] button");
    chooseFile(work);
    ASSERT_TRUE(wait([&] { return stored("q4"); }));
    EXPECT_TRUE(
        wait([&] { return js(view(), "document.querySelector('[data-file-for=q4]').textContent") == name; }));
    EXPECT_TRUE(js(view(), "window.__ran === undefined").toBool());

    // A spoken and a filmed answer from the file-fed microphone and camera.
    click("[data-record-for=q5]");
    // Three seconds of file-fed microphone input are recorded between the two clicks, because a
    // second click on the same button stops the recording.
    advance(3s);
    click("[data-record-for=q5]");
    ASSERT_TRUE(wait([&] {
        return js(view(), "document.querySelector('[data-media-for=q5]').textContent") ==
               "Audio answer recorded";
    }));
    click("[data-record-for=q6]");
    ASSERT_TRUE(wait(
        [&] { return bridge->videoRecorder().panel() && bridge->videoRecorder().panel()->isVisible(); }));
    EXPECT_EQ(bridge->videoRecorder().panel()->windowTitle(), "Zelvan");
    advance(2s);
    // close() returns false, so the panel refuses to close while the camera is recording.
    EXPECT_FALSE(bridge->videoRecorder().panel()->close()) << "the panel stays while it records";
    click("[data-record-for=q6]");
    // Allows 120 s, because both answers must also pass through ffmpeg before conversionsInFlight
    // falls back to zero.
    ASSERT_TRUE(wait([&] { return stored("q5") && stored("q6") && conversionsDone(); }, 120000));
    EXPECT_TRUE(wait([&] { return !bridge->videoRecorder().panel()->isVisible(); }));

    // The first submission meets a server error; the next tick sends everything again.
    server->admin(
        "next-answer",
        json{{"route", "examination/pc_submit_answers2/"}, {"status", 500}, {"raw", ""}, {"count", 1}});
    // The 500 reply is set for one request only. Sixty seconds of clock in 1 s steps let the
    // processing timer make exactly one submission.
    advance(60s, 1s);
    ASSERT_TRUE(wait([&] { return submissions().size() == 1 && !bridge->snapshot().isProcessingAnswers; }));
    // Seven of the nine stored answers are queued: q1, q1m, q2, q3, q4, q5 and q6. The essay and
    // num answers are never queued.
    EXPECT_EQ(bridge->snapshot().studentAnswers.size(), 7u) << "kept for the next submission";
    advance(60s, 1s);
    // After the retry is accepted, the queue is empty and the server has seen two submissions.
    ASSERT_TRUE(wait([&] { return submissions().size() == 2 && bridge->snapshot().studentAnswers.empty(); }));

    const json sent = submissions()[1];
    EXPECT_EQ(sent["fields"]["eventCode"], kCode);
    EXPECT_EQ(sent["fields"]["classId"], "21");
    EXPECT_EQ(sent["fields"]["studentId"], "4711");
    const json q1 = answerOf(sent, "q1");
    EXPECT_EQ(q1["answer"], "Venus");
    EXPECT_EQ(q1["eventCode"], kCode);
    EXPECT_EQ(q1["classId"], "21");
    EXPECT_EQ(q1["studentId"], "4711");
    EXPECT_EQ(q1["questionType"], "mcq");
    // q1m allows several choices, so both clicked options go out as a list in click order.
    EXPECT_EQ(answerOf(sent, "q1m")["answer"], json::array({"Red", "Blue"}));
    // The Boolean answer is sent as the string "true", not as a JSON true.
    EXPECT_EQ(answerOf(sent, "q2")["answer"], "true");
    EXPECT_EQ(answerOf(sent, "q3")["answer"], "13");
    EXPECT_TRUE(answerOf(sent, "essay").is_null()) << "a typed answer of another kind names no file";
    EXPECT_TRUE(answerOf(sent, "num").is_null()) << "a number is no answer";
    std::set<std::string> keys;
    for (const char* q : {"q4", "q5", "q6"}) {
        const json a = answerOf(sent, q);
        ASSERT_FALSE(a.is_null()) << q;
        // A file answer carries no text of its own. Its answer is a quoted empty string, and its
        // file travels as the upload named by file_key.
        EXPECT_EQ(a["answer"], "\"\"") << q;
        keys.insert(a["file_key"].get<std::string>());
    }
    // There is one key per file answer, numbered from file_0 in this submission. The set leaves
    // open which question got which number.
    EXPECT_EQ(keys, (std::set<std::string>{"file_0", "file_1", "file_2"}));
    EXPECT_EQ(answerOf(sent, "q5")["questionType"], "record_audio");
    EXPECT_EQ(answerOf(sent, "q6")["questionType"], "record_video");

    const json work4 = fileOf(sent, answerOf(sent, "q4")["file_key"]);
    EXPECT_EQ(server->storedFile(work4), "worked solution");
    const json audio = fileOf(sent, answerOf(sent, "q5")["file_key"]);
    // Recorded answers are named after their question id. The spoken one arrives as a
    // single-channel mp3.
    EXPECT_EQ(audio["file_name"], "q5.mp3");
    EXPECT_EQ(probe(server->storedPath(audio)), QStringList{"mp3,audio,1"});
    const json video = fileOf(sent, answerOf(sent, "q6")["file_key"]);
    EXPECT_EQ(video["file_name"], "q6.mp4");
    // The filmed answer arrives as 640 by 480 h264 video with single-channel aac sound.
    EXPECT_EQ(probe(server->storedPath(video)), (QStringList{"h264,video,640,480", "aac,audio,1"}));

    // After a delivered submission the next file is file_3. The exam ends while its last pass is
    // on the way (the server holds it for a while); an answer stored meanwhile goes out in one
    // more pass, and only then are the answers sent.
    click("[data-question=q4] button");
    // Choosing a second file replaces q4's stored path, and the check waits until the snapshot
    // shows second.txt.
    chooseFile(examFile("second.txt", "second version"));
    ASSERT_TRUE(wait([&] { return bridge->snapshot().answerDict.at("q4").filePath.endsWith("second.txt"); }));
    // The server holds the next reply for a while before answering success, which keeps this pass
    // in flight while q3 changes.
    server->admin("next-answer", json{{"route", "examination/pc_submit_answers2/"},
                                      {"wait_for", 2},
                                      {"count", 1},
                                      {"body", {{"status", "success"}}}});
    // isEnd is set before processAnswers so that this pass is the ending pass, after which the
    // answers count as sent.
    Exam::shared().isEnd = true;
    bridge->processAnswers();
    ASSERT_TRUE(wait([&] { return submissions().size() == 3; }));
    EXPECT_TRUE(bridge->snapshot().isProcessingAnswers);
    js(view(), "var t=document.querySelector('[data-question=q3] textarea'); t.value='17';"
               "t.dispatchEvent(new Event('change')); 0");
    ASSERT_TRUE(wait([&] { return bridge->snapshot().answerDict.at("q3").answer == "17"; }));
    // The flag is still false here. The q3 answer stored during the held pass has to go out first.
    EXPECT_FALSE(Exam::Report::shared().isExamAnswersSent);
    ASSERT_TRUE(wait([&] { return Exam::Report::shared().isExamAnswersSent; }));
    // Four in all: the one that met the 500, its retry, the held ending pass and the extra pass
    // carrying q3.
    ASSERT_EQ(submissions().size(), 4u);
    EXPECT_EQ(answerOf(submissions()[2], "q4")["file_key"], "file_3");
    // q3 went out as "13" in the second submission. The third therefore carries only what changed
    // since then, which is q4.
    EXPECT_TRUE(answerOf(submissions()[2], "q3").is_null());
    EXPECT_EQ(answerOf(submissions()[3], "q3")["answer"], "17");
    // The processing timer no longer runs once the answers of the ended exam have been sent.
    EXPECT_FALSE(bridge->snapshot().timerRunning);

    // Finishing asks the exam screen to confirm the end.
    click("#finishBottom");
    EXPECT_TRUE(wait([&] { return screen.confirms == 1; }));
}

TEST_F(ExamModeWeb, DetailsFormSuccessFailureAndAPageThatThrows) {
    present();
    ASSERT_TRUE(examShown());
    // The form is shown because the exam data lists one metadata field, school.
    ASSERT_FALSE(js(view(), "document.getElementById('metadata').classList.contains('d-none')").toBool());
    js(view(), "document.querySelector('#metadata input[name=school]').value='Northside';"
               "document.getElementById('metadataSave').click(); 0");
    const std::string route = "examination/submit_student_metadata/";
    ASSERT_TRUE(wait([&] { return server->requests(route).size() == 1; }));
    // The details go as a JSON body. metaData is keyed by field name, and class and student ids
    // are strings.
    const json body = server->requests(route)[0]["json"];
    EXPECT_EQ(body["metaData"], json({{"school", "Northside"}}));
    EXPECT_EQ(body["event_code"], kCode);
    EXPECT_EQ(body["class_id"], "21");
    EXPECT_EQ(body["student_id"], "4711");
    // A successful save hides the form again.
    EXPECT_TRUE(wait([&] {
        return js(view(), "document.getElementById('metadata').classList.contains('d-none')").toBool();
    }));

    auto popupShown = [&] {
        // popup and popupMessage are globals of the exam page. A visible popup means the failure
        // text was shown.
        return wait([&] { return !js(view(), "popup.classList.contains('d-none')").toBool(); });
    };
    auto send = [&] {
        // Sends the message straight to the bridge, bypassing the form, so each case below starts
        // from the same payload.
        js(view(),
           "window.webkit.messageHandlers.metadataAnswers.postMessage(JSON.stringify({metaData:{a:1}})); 0");
    };

    // Any answer with data counts as saved, even a refusal.
    js(view(), "window.__saved = 0; var o = metadataSubmitted; metadataSubmitted = function () { __saved++; "
               "o(); }; 0");
    // metadataSubmitted is wrapped to count its calls. A "failed" status still carries data and
    // must reach it once.
    server->admin("next-answer", json{{"route", route}, {"body", {{"status", "failed"}}}, {"count", 1}});
    send();
    EXPECT_TRUE(wait([&] { return js(view(), "window.__saved").toInt() == 1; }));

    // No answer: the page shows the failure text.
    server->admin("next-answer", json{{"route", route}, {"status", 500}, {"raw", ""}, {"count", 1}});
    // A 500 reply with an empty body gives no data, so the page must show the connection message.
    send();
    ASSERT_TRUE(popupShown());
    EXPECT_EQ(js(view(), "popupMessage.innerText").toString(),
              "Something went wrong. Please check your connection and try again.");

    // A page function that throws is reported and the failure text follows.
    js(view(),
       "popup.classList.add('d-none'); metadataSubmitted = function () { throw new Error('broken'); }; 0");
    // The replaced function throws, and the popup must still appear after the error.
    send();
    EXPECT_TRUE(popupShown());
}

TEST_F(ExamModeWeb, TheExamPageComesBackWithItsDataAfterTheCapturePage) {
    present();
    ASSERT_TRUE(examShown());
    // An answer is stored before the capture starts, so each return of the page can be checked for
    // it.
    click("[data-question=q1] input[value=Earth]");
    ASSERT_TRUE(wait([&] { return stored("q1"); }));
    // Several short episodes in a row: the page that back() brings in right after the capture
    // page has loaded may come without the engine's load signals.
    for (int episode = 1; episode <= 5; ++episode) {
        SCOPED_TRACE("capture episode " + std::to_string(episode));
        // Capture on: the tab must switch to Rec.html and have its recording element in place.
        isRecording.setValue(true);
        ASSERT_TRUE(wait([&] {
            return view()->url().fileName() == "Rec.html" &&
                   js(view(), "document.getElementById('recording') !== null").toBool();
        }));
        // Capture off: the exam page must come back with all seven questions and with Earth still
        // checked.
        isRecording.setValue(false);
        ASSERT_TRUE(examShown()) << "the page got its exam data again";
        EXPECT_TRUE(
            js(view(), "document.querySelector('[data-question=q1] input[value=Earth]').checked").toBool())
            << "and shows what the student had answered";
    }

    // Without a history to go back to, the exam tab loads its page afresh.
    isRecording.setValue(true);
    ASSERT_TRUE(wait([&] {
        return view()->url().fileName() == "Rec.html" &&
               js(view(), "document.getElementById('recording') !== null").toBool();
    }));
    // Once history is cleared, back() has nothing to return to, so the tab has to load the exam
    // page again.
    view()->history()->clear();
    isRecording.setValue(false);
    ASSERT_TRUE(examShown());
}

TEST_F(ExamModeWeb, RecordersShareTheDevicesAndTheEndDeliversARunningRecording) {
    // The server lives for the whole suite, so only submissions after this count belong to this
    // test.
    const std::size_t earlier = submissions().size();
    // The camera monitor reads the shared camera while a filmed answer records.
    auto& monitor = Monitor::Camera::shared();
    // The camera monitor is on before the filmed answer starts, so both use the shared camera at
    // once.
    monitor.turnOn([](auto) {});
    ASSERT_TRUE(monitor.captureSession && monitor.captureSession->isRunning());
    // With no page involved, the test asks the bridge for the exam data itself and waits for the
    // class data to arrive.
    bridge->requestExamData(nullptr);
    ASSERT_TRUE(wait([&] { return bridge->snapshot().eventClassData.has_value(); }));

    bridge->startRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    ASSERT_TRUE(bridge->videoRecorder().isRecording());
    advance(2s);
    // The camera's item count when the recording stops. A larger count later shows the camera kept
    // running.
    const auto framesBefore = platform::sharedCamera()->itemCount();
    bridge->stopRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    advance(1s);
    EXPECT_TRUE(monitor.captureSession->isRunning());
    EXPECT_GT(platform::sharedCamera()->itemCount(), framesBefore) << "the camera goes on for the monitor";
    // The monitor still gets a frame within 200 ms after the recorder has stopped.
    EXPECT_TRUE(std::holds_alternative<QImage>(monitor.latestFrame(200)));

    // A second start of a spoken answer finishes the first as its own question's answer.
    bridge->startRecording(json{{"questionId", "a1"}, {"mediaType", "audio"}});
    advance(2s);
    // Starting a2 while a1 records ends a1. a1 is then converted and stored under its own name.
    bridge->startRecording(json{{"questionId", "a2"}, {"mediaType", "audio"}});
    advance(2s);
    ASSERT_TRUE(wait([&] { return stored("a1") && stored("v1") && conversionsDone(); }, 120000));
    EXPECT_TRUE(bridge->snapshot().answerDict.at("a1").filePath.endsWith("/a1.mp3"));

    // The exam ends while a2 still records: it is stopped, converted and delivered, and only
    // then are the answers sent.
    Exam::shared().isEnd = true;
    bridge->processAnswers();
    // processAnswers stops the running a2 recording at once, before any conversion or submission.
    EXPECT_FALSE(bridge->audioRecorder().isRecording());
    ASSERT_TRUE(wait([&] { return Exam::Report::shared().isExamAnswersSent; }, 120000));
    std::set<std::string> delivered;
    const json all = submissions();
    for (std::size_t i = earlier; i < all.size(); ++i)
        for (const json& a : json::parse(all[i]["fields"]["answers"].get<std::string>()))
            delivered.insert(a["questionId"].get<std::string>());
    // Every answer of this test reached the server, a2 included, across however many submissions
    // it took.
    EXPECT_EQ(delivered, (std::set<std::string>{"v1", "a1", "a2"}));
    const json last = submissions().back();
    EXPECT_EQ(probe(server->storedPath(fileOf(last, answerOf(last, "a2")["file_key"]))),
              QStringList{"mp3,audio,1"});
    // The monitor is stopped and replaced so that the next test does not find the shared camera
    // still in use.
    Monitor::Camera::shared().stop();
    test::fresh<Monitor::Camera>();
}

// A filmed answer whose start fails (here its video tool is gone) records nothing: its panel
// closes, and the stop that follows hands the page no file, least of all the last answer's.
TEST_F(ExamModeWeb, AFailedFilmStartLeavesNoFileOfTheLastAnswer) {
    // A good filmed answer is made first, so there is a last recording file that a failed start
    // could wrongly hand on.
    bridge->startRecording(json{{"questionId", "v0"}, {"mediaType", "video"}});
    ASSERT_TRUE(bridge->videoRecorder().isRecording());
    advance(1s);
    bridge->stopRecording(json{{"questionId", "v0"}, {"mediaType", "video"}});
    ASSERT_TRUE(wait([&] { return stored("v0") && conversionsDone(); }, 120000));

    // The destructor unsets ZELVAN_FFMPEG even when an assertion leaves the test early.
    struct Restore {
        ~Restore() { qunsetenv("ZELVAN_FFMPEG"); }
    } restore;
    // Points the video tool at a file that does not exist in the temporary home.
    qputenv("ZELVAN_FFMPEG", QDir(home->path()).filePath("no-such-ffmpeg").toUtf8());
    bridge->startRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    EXPECT_FALSE(bridge->videoRecorder().isRecording());
    // The failed start is visible at once: the recorder is not recording and has no output
    // address.
    EXPECT_FALSE(bridge->videoRecorder().url.has_value());
    EXPECT_TRUE(wait([&] { return !bridge->videoRecorder().panel()->isVisible(); }, 5000))
        << "the panel of a start that failed goes";
    bridge->stopRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    advance(1s);
    // The stop after a failed start stores nothing for v1, and it starts no conversion.
    EXPECT_EQ(bridge->snapshot().answerDict.count("v1"), 0u);
    EXPECT_EQ(bridge->snapshot().conversionsInFlight, 0);
}

TEST_F(ExamModeWeb, WithoutDevicesTheRecordersSayWhatIsMissingAndStoreNothing) {
    // A machine whose only sound input is a line input, and then one without a camera.
    auto machine = [](QStringList cameras) {
        platform::DeviceAccess::Probe p;
        p.cameras = [cameras] { return cameras; };
        p.cameraAccess = [](const QString&) { return platform::DeviceAccess::Access::granted; };
        p.audioSources = [] {
            return std::optional<std::vector<platform::PulseAudio::SourceInfo>>(
                {{"alsa_input.pci.analog-stereo", "Built-in Audio Line In", false}});
        };
        p.microphoneAccess = [](const QString&) { return platform::DeviceAccess::Access::granted; };
        return p;
    };
    auto alertText = [] {
        // Collects the informative text of every visible message box, which is where the
        // missing-device alerts put their wording.
        QStringList texts;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
                texts << box->informativeText();
        return texts;
    };
    struct Restore {
        // The destructor resets the probe even when an assertion leaves the test early.
        ~Restore() { PermissionHandler::setProbe(std::nullopt); }
    } restore;

    PermissionHandler::setProbe(machine({"/dev/video0"}));
    // There is a camera but no microphone. A spoken answer therefore alerts that the microphone is
    // missing and does not record.
    bridge->startRecording(json{{"questionId", "a1"}, {"mediaType", "audio"}});
    EXPECT_TRUE(wait([&] { return alertText().contains("Microphone is not found!"); }));
    EXPECT_FALSE(bridge->audioRecorder().isRecording());
    bridge->stopRecording(json{{"questionId", "a1"}, {"mediaType", "audio"}});

    // A filmed answer on the same machine fails on its sound input, and its panel closes.
    bridge->startRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    EXPECT_TRUE(wait([&] { return alertText().contains("Audio device not found!"); }));
    EXPECT_FALSE(bridge->videoRecorder().panel()->isVisible()) << "the panel closes for want of a device";

    PermissionHandler::setProbe(machine({}));
    // With no camera at all, the alert names the video device instead.
    bridge->startRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    EXPECT_TRUE(wait([&] { return alertText().contains("Video device not found!"); }));
    EXPECT_FALSE(bridge->videoRecorder().panel()->isVisible());
    bridge->stopRecording(json{{"questionId", "v1"}, {"mediaType", "video"}});
    advance(1s);
    // None of the failed starts or their stops stored an answer.
    EXPECT_TRUE(bridge->snapshot().answerDict.empty());
    EXPECT_EQ(bridge->snapshot().conversionsInFlight, 0);
}
