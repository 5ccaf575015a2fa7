// The lockdown browser on real Chromium (Qt WebEngine), pages served on 127.0.0.1.
// "localhost" on the same port plays the foreign host: the address rules compare host texts.
#include "browser/BrowserProfile.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <httplib.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zelvan;

namespace {

bool waitFor(const std::function<bool()>& pred, int ms = 15000) { return test::pumpEventsUntil(pred, ms); }

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

QVariant js(QWebEngineView* view, const QString& script) {
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view->page()->runJavaScript(script, [state](const QVariant& r) {
        state->second = r;
        state->first = true;
    });
    waitFor([&] { return state->first; }, 10000);
    return state->second;
}

// The page has loaded and the page scripts are in place.
bool pageReady(WebView* view, const QString& pathEnd) {
    return waitFor([&] {
        if (!view->url().toString().endsWith(pathEnd))
            return false;
        return js(view,
                  "document.readyState === 'complete' && typeof window.__zelvanLinkActivated === 'function'")
            .toBool();
    });
}

// A click as a person makes it: a mouse press and release on the element's centre.
void click(WebView* view, const QString& id, Qt::MouseButton button = Qt::LeftButton,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QVariantList c =
        js(view, "(function(){var r=document.getElementById('" + id +
                     "').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()")
            .toList();
    ASSERT_EQ(c.size(), 2) << id.toStdString();
    QWidget* target = view->focusProxy() ? view->focusProxy() : view;
    QTest::mouseClick(target, button, mods, QPoint(int(c[0].toDouble()), int(c[1].toDouble())));
}

const char* pdfBytes =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

class PageServer {
public:
    PageServer() {
        server_.Post("/submit", [this](const httplib::Request&, httplib::Response& res) {
            posts_++;
            res.set_content("<html><title>Submitted</title><body>ok</body></html>", "text/html");
        });
        server_.Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(pdfBytes, "application/pdf");
        });
        server_.Get("/files/notes.zip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("PK\x05\x06", "application/zip");
        });
        server_.Get("/cookie.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc123; Path=/");
            res.set_content("<html><title>Cookie</title><body>c</body></html>", "text/html");
        });
        server_.Get("/slow.html", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            res.set_content("<html><title>Slow</title></html>", "text/html");
        });
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pages_.find(req.path);
            if (it != pages_.end())
                res.set_content(it->second, "text/html");
            else
                res.set_content("<html><head><title>" + req.path + "</title></head><body><p id='p'>" +
                                    req.path + "</p></body></html>",
                                "text/html");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    void page(const std::string& path, const std::string& html) {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = html;
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(port_); }
    QString foreign() const { return QString("http://localhost:%1").arg(port_); }
    int posts() const { return posts_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::atomic<int> posts_{0};
};

struct RecordingPrompt : DownloadPrompt {
    QList<QUrl> urls;
    void present(const QUrl& url, BrowserVC*) override { urls.append(url); }
};

struct RecordingBridge : ExamModeBridge {
    QStringList received;
    std::vector<nlohmann::json> records;
    int examDataRequests = 0;
    void requestExamData(BrowserVC*) override { examDataRequests++; }
    void studentAnswers(const nlohmann::json& r) override {
        received << "studentAnswers";
        records.push_back(r);
    }
    void startRecording(const nlohmann::json& r) override {
        received << "startRecording";
        records.push_back(r);
    }
    void stopRecording(const nlohmann::json& r) override {
        received << "stopRecording";
        records.push_back(r);
    }
    void fileUpload(const nlohmann::json& r, WebView*) override {
        received << "fileUpload";
        records.push_back(r);
    }
    void metadataAnswers(const QJsonValue& body) override {
        received << "metadataAnswers";
        records.push_back(nlohmann::json::parse(body.toString().toStdString(), nullptr, false));
    }
};

struct RecordingScreen : ExamScreen {
    bool shown = false;
    bool ended = false;
    int monitoring = 0, ends = 0, confirms = 0;
    bool isShown() const override { return shown; }
    void startMonitoring() override { monitoring++; }
    void endExam() override { ends++; }
    void confirmEndExam(QWidget*) override { confirms++; }
    bool isExamEnded() const override { return ended; }
    QString remainingTimeText() const override { return "59:00"; }
};

const std::string indexPage = R"(<html><head><title>Exam home</title></head><body>
<p><a id="foreign" href="FOREIGN/other.html">foreign site</a></p>
<p><a id="same" href="/second.html">second page</a></p>
<p><a id="pdf" href="/doc.pdf">a pdf</a> <a id="zip" href="/files/notes.zip">a zip</a>
   <a id="foreignZip" href="FOREIGN/files/notes.zip">foreign zip</a></p>
<p><a id="blank" href="/third.html" target="_blank">blank target</a></p>
<p><a id="handled" href="/second.html" onclick="event.preventDefault(); location.href='/third.html';">handled</a></p>
<form id="foreignForm" method="post" action="FOREIGN/submit"><input name="a" value="1"></form>
<form id="sameForm" method="post" action="/submit"><input name="a" value="1"></form>
<p><input id="field" type="text" style="width:300px"></p>
</body></html>)";

} // namespace

class BrowserWeb : public ::testing::Test {
protected:
    static PageServer* server;
    static void SetUpTestSuite() {
        server = new PageServer();
        std::string page = indexPage;
        for (std::size_t at; (at = page.find("FOREIGN")) != std::string::npos;)
            page.replace(at, 7, server->foreign().toStdString());
        server->page("/index.html", page);
        server->page("/messages.html", "<html><title>Messages</title><body>m</body></html>");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        home = std::make_unique<test::TempHome>();
        Logger::resetForTesting();
        Response::resetForTesting();
        DownloadPrompt::setShared(&prompt);
        ExamModeBridge::setShared(&bridge);
        ExamScreen::setShared(&screen);
        setEvent([](Response::Event&) {});
    }
    void TearDown() override {
        BrowserService::resetForTesting();
        spin(50);
        DownloadPrompt::setShared(nullptr);
        ExamModeBridge::setShared(nullptr);
        ExamScreen::setShared(nullptr);
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w))
                box->close();
        home.reset();
    }

    void setEvent(const std::function<void(Response::Event&)>& change) {
        Response::Event e;
        e.url = QUrl(server->base() + "/index.html");
        e.withURL = true;
        e.proctorMethod = 1;
        e.eventName = "Browser Event";
        change(e);
        Response::shared()._event = e;
    }

    BrowserService& present() {
        BrowserService& s = BrowserService::shared();
        s.setCaptureState(&isRecording);
        s.presentExamBrowser(nullptr);
        return s;
    }
    static BrowserVC* tab(std::size_t i) {
        auto& m = BrowserService::shared().managedWindows;
        return i < m.size() && m[i].windowController ? m[i].windowController->contentViewController()
                                                     : nullptr;
    }
    static WebView* view(std::size_t i) {
        BrowserVC* t = tab(i);
        return t ? t->webView.data() : nullptr;
    }
    static std::size_t tabCount() { return BrowserService::shared().managedWindows.size(); }
    QString log() const { return test::readFile(Logger::shared().path()); }

    std::unique_ptr<test::TempHome> home;
    RecordingPrompt prompt;
    RecordingBridge bridge;
    RecordingScreen screen;
    Publishable<bool> isRecording{false};
};
PageServer* BrowserWeb::server = nullptr;

TEST_F(BrowserWeb, InitialWindowPresentsTheExamFullScreenWithEndAccessory) {
    BrowserService& s = present();
    ASSERT_TRUE(view(0));
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    BrowserWindow* w = s.initialWindowController->window();
    EXPECT_TRUE(w->group()->isFullScreen());
    EXPECT_TRUE(s.isLockedDown()) << "strict proctoring without documents or programs";
    EXPECT_FALSE(s.canLevelFullScreenMode);
    EXPECT_FALSE(s.canResizeWindow);
    EXPECT_TRUE(w->group()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(tab(0)->buttonEnd->text(), "End");
    EXPECT_EQ(tab(0)->labelRemainingTime->text(), "59:00");
    EXPECT_TRUE(waitFor([&] { return tab(0)->title() == "Exam home"; }));
    EXPECT_FALSE(tab(0)->isFirstTab) << "cleared when the first page finished loading";
    EXPECT_EQ(bridge.examDataRequests, 0) << "the event has its own address";
    EXPECT_EQ(view(0)->page()->profile()->httpUserAgent(), QString(browserUserAgent));
    EXPECT_EQ(js(view(0), "navigator.userAgent").toString(), QString(browserUserAgent));

    s.setRemainingTimeText("12:00");
    EXPECT_EQ(tab(0)->labelRemainingTime->text(), "12:00");
    tab(0)->buttonEnd->click();
    EXPECT_EQ(screen.confirms, 1);

    // A screenshot of the browser window for a person to look at.
    spin(300);
    const QString shot = test::buildDir() + "/tests/browser-window.png";
    ASSERT_TRUE(w->group()->grab().save(shot));
}

TEST_F(BrowserWeb, FullScreenChangesOnlyForMarkedRequests) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    BrowserWindow* w = s.initialWindowController->window();
    w->toggleFullScreen("menu");
    spin(50);
    EXPECT_TRUE(w->group()->isFullScreen());
    w->group()->showNormal(); // anything else that takes the window out of full screen
    EXPECT_TRUE(waitFor([&] { return w->group()->isFullScreen(); })) << "returns to full screen";
    w->windowController()->newWindowForTab();
    EXPECT_EQ(tabCount(), 1u) << "the new-tab button opens nothing";
}

TEST_F(BrowserWeb, FormPostToForeignHostShows403AndSameHostPostGoesThrough) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    const int before = server->posts();
    js(view(0), "document.getElementById('foreignForm').submit()");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }));
    EXPECT_EQ(server->posts(), before) << "nothing reached the foreign host";
    EXPECT_TRUE(log().contains("Permission not allowed for url `" + server->foreign() + "/submit`"));
    EXPECT_EQ(tabCount(), 1u);
    EXPECT_TRUE(waitFor([&] { return js(view(0), "document.getElementById('denied') !== null").toBool(); }));

    view(0)->QWebEngineView::load(QUrl(server->base() + "/index.html"));
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    js(view(0), "document.getElementById('sameForm').submit()");
    EXPECT_TRUE(waitFor([&] { return server->posts() == before + 1 && view(0)->title() == "Submitted"; }));
}

TEST_F(BrowserWeb, LinksOpenTabsFilesGoToThePromptScriptNavigationStays) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));

    click(view(0), "foreign");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 2 && view(1) && view(1)->url().fileName() == "403.html"; }));
    EXPECT_EQ(tab(1)->url(), QUrl(server->foreign() + "/other.html"));
    EXPECT_TRUE(view(0)->url().toString().endsWith("/index.html")) << "the link's own tab stays";
    EXPECT_EQ(BrowserService::shared().currentTab(), tab(1));

    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "pdf");
    ASSERT_TRUE(waitFor([&] { return tabCount() == 3 && view(2) && view(2)->url().path() == "/doc.pdf"; }));

    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "zip");
    ASSERT_TRUE(waitFor([&] { return prompt.urls.size() == 1; }));
    EXPECT_EQ(prompt.urls[0], QUrl(server->base() + "/files/notes.zip"));
    // A file on a host the rules refuse is denied, not offered.
    click(view(0), "foreignZip");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }));
    EXPECT_EQ(prompt.urls.size(), 1);
    EXPECT_EQ(tabCount(), 3u);

    // Middle click opens a tab as well.
    view(0)->QWebEngineView::load(QUrl(server->base() + "/index.html"));
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    click(view(0), "same", Qt::MiddleButton);
    ASSERT_TRUE(waitFor([&] { return tabCount() == 4; }));
    EXPECT_TRUE(waitFor([&] { return view(3) && view(3)->url().path() == "/second.html"; }));

    // A link the page handles itself, and a script navigation: both stay in their tab.
    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "handled");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/third.html"; }));
    js(view(0), "location.href = '/second.html'");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/second.html"; }));
    EXPECT_EQ(tabCount(), 4u);
}

TEST_F(BrowserWeb, NewWindowRequests) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    js(view(0), "window.open('about:blank'); window.open('javascript:document.title=1'); 0");
    spin(800);
    EXPECT_EQ(tabCount(), 1u) << "about:blank and javascript: windows open nothing";
    js(view(0), "location.href = 'about:blank'");
    spin(500);
    EXPECT_TRUE(view(0)->url().toString().endsWith("/index.html"))
        << "about:blank is undone: " << view(0)->url().toString().toStdString();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));

    js(view(0), "window.open('" + server->base() + "/second.html'); 0");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 2 && view(1) && view(1)->url().path() == "/second.html"; }));
    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "blank");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 3 && view(2) && view(2)->url().path() == "/third.html"; }));

    // A window opened on a file the engine would save: the tab hands it to the download prompt.
    tab(0)->browserWindow()->windowController()->showWindow();
    js(view(0), "window.open('" + server->base() + "/files/notes.zip'); 0");
    ASSERT_TRUE(waitFor([&] { return prompt.urls.size() == 1; }));
    EXPECT_EQ(prompt.urls[0].path(), "/files/notes.zip");
}

TEST_F(BrowserWeb, ScriptMessagesReachTheBridgeOnlyFromTheExamPage) {
    setEvent([](Response::Event& e) {
        e.url.reset();
        e.withURL = false;
        e.allowedWebsite = {QUrl(server->base() + "/messages.html")};
    });
    present();
    ASSERT_TRUE(view(0));
    EXPECT_TRUE(tab(0)->isExamModeTab());
    EXPECT_FALSE(tab(0)->browserToolBar->buttonBack->isEnabled());
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "InAppExam.html"; }));
    ASSERT_TRUE(pageReady(view(0), "InAppExam.html"));
    EXPECT_TRUE(waitFor([&] { return bridge.examDataRequests == 1; }))
        << "the first page of the exam tab loaded";

    js(view(0), R"(startExam({exam_name: 'Geography', questions: [
        {id: 'q1', type: 'text', question: 'The capital of France?'},
        {id: 'q2', type: 'mcq', question: 'Largest ocean?', options: ['Atlantic', 'Pacific', 'Indian']},
        {id: 'q3', type: 'file', question: 'Upload your map.'},
        {id: 'q4', type: 'record_audio', question: 'Say the name of a river.'}]}); 0)");
    spin(300);
    ASSERT_TRUE(
        tab(0)->browserWindow()->group()->grab().save(test::buildDir() + "/tests/browser-exam-page.png"));
    js(view(0), R"(
      var h = window.webkit.messageHandlers;
      h.studentAnswers.postMessage(JSON.stringify({questionId:'q1', questionType:'text', studentAnswer:'Paris', isLastQuestion:0}));
      h.startRecording.postMessage(JSON.stringify({questionId:'q2', mediaType:'audio'}));
      h.stopRecording.postMessage(JSON.stringify({questionId:'q2', mediaType:'audio'}));
      h.fileUpload.postMessage(JSON.stringify({questionId:'q3', mediaType:'file'}));
      h.metadataAnswers.postMessage(JSON.stringify({metaData:{age:'20'}}));
      h.studentAnswers.postMessage({notText: true});
      h.studentAnswers.postMessage('{broken');
      h.newUrlDetected.postMessage({url: 'https://example.org/x', method: 'mouseOver'});
      0)");
    ASSERT_TRUE(waitFor([&] { return bridge.received.size() == 7; }));
    EXPECT_EQ(bridge.received, (QStringList{"studentAnswers", "startRecording", "stopRecording", "fileUpload",
                                            "metadataAnswers", "studentAnswers", "studentAnswers"}));
    EXPECT_EQ(bridge.records[0]["studentAnswer"], "Paris");
    EXPECT_EQ(bridge.records[1]["mediaType"], "audio");
    EXPECT_EQ(bridge.records[3]["questionId"], "q3");
    EXPECT_EQ(bridge.records[4]["metaData"]["age"], "20");
    EXPECT_TRUE(bridge.records[5].is_null()) << "a body that is not text gives an empty record";
    EXPECT_TRUE(bridge.records[6].is_null()) << "text that is not JSON gives an empty record";
    ASSERT_TRUE(waitFor([&] { return view(0)->lastElementMouseOver() == QString("https://example.org/x"); }));
    EXPECT_EQ(tab(0)->hypherLinkOverView()->labelMessage->text(), "https://example.org/x");

    // The exam tab refuses to close until the system closes it.
    tab(0)->browserWindow()->close();
    spin(50);
    EXPECT_EQ(tabCount(), 1u);

    // Exam messages from any other page are dropped.
    BrowserService::shared().open(QUrl(server->base() + "/messages.html"));
    ASSERT_TRUE(waitFor([&] { return tabCount() == 2 && view(1); })) << tabCount();
    ASSERT_TRUE(pageReady(view(1), "/messages.html"));
    js(view(1),
       "window.webkit.messageHandlers.studentAnswers.postMessage(JSON.stringify({questionId:'x'})); 0");
    spin(500);
    EXPECT_EQ(bridge.received.size(), 7);
    EXPECT_TRUE(log().contains("Script message `studentAnswers` dropped"));
}

TEST_F(BrowserWeb, HoverOverlayFollowsThePointer) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    js(view(0),
       "document.getElementById('same').dispatchEvent(new MouseEvent('mouseover', {bubbles:true})); 0");
    ASSERT_TRUE(waitFor([&] { return view(0)->lastElementMouseOver().has_value(); }));
    HypherLinkOverView* overlay = tab(0)->hypherLinkOverView();
    EXPECT_EQ(overlay->labelMessage->text(), server->base() + "/second.html");
    EXPECT_EQ(overlay->parentWidget(), tab(0));
    EXPECT_EQ(overlay->height(), 22);
    EXPECT_EQ(overlay->geometry().bottom() + 1, tab(0)->height());
    js(view(0), "document.getElementById('same').dispatchEvent(new MouseEvent('mouseleave')); 0");
    ASSERT_TRUE(waitFor([&] { return !view(0)->lastElementMouseOver().has_value(); }));
    EXPECT_EQ(overlay->parentWidget(), nullptr);
    EXPECT_TRUE(overlay->labelMessage->text().isEmpty());
}

TEST_F(BrowserWeb, StrictProctoringBlocksPasteInARealTextField) {
    for (bool strict : {false, true}) {
        setEvent([strict](Response::Event& e) { e.proctorMethod = strict ? 1 : 0; });
        present();
        ASSERT_TRUE(pageReady(view(0), "/index.html"));
        QApplication::clipboard()->setText("copied answer");
        view(0)->setFocus();
        js(view(0), "document.getElementById('field').focus(); 0");
        view(0)->page()->triggerAction(QWebEnginePage::Paste);
        if (strict) {
            spin(800);
            EXPECT_EQ(js(view(0), "document.getElementById('field').value").toString(), "");
        } else {
            EXPECT_TRUE(waitFor([&] {
                return js(view(0), "document.getElementById('field').value").toString() == "copied answer";
            })) << "without strict proctoring the paste goes through";
        }
        BrowserService::resetForTesting();
        spin(50);
    }
}

TEST_F(BrowserWeb, CapturePageWhileRecording) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    isRecording.setValue(true);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
    EXPECT_TRUE(
        waitFor([&] { return js(view(0), "document.getElementById('recording') !== null").toBool(); }));
    isRecording.setValue(false);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/index.html"; }));

    // Without a history to go back to, the tab's own address is loaded again.
    view(0)->history()->clear();
    view(0)->setCaptureState(true);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
    view(0)->history()->clear();
    view(0)->setCaptureState(false);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/index.html"; }));
    EXPECT_TRUE(waitFor([&] { return !view(0)->history()->canGoBack(); }))
        << "the capture page left no history";
}

TEST_F(BrowserWeb, InitialWindowRefusesToCloseOtherTabsCloseAndCloseBrowsersEndsAll) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    s.open(QUrl(server->base() + "/second.html"));
    s.open(QUrl(server->base() + "/third.html"));
    ASSERT_TRUE(waitFor([&] { return tabCount() == 3; }));
    s.open(QUrl(server->base() + "/second.html"));
    spin(100);
    EXPECT_EQ(tabCount(), 3u) << "an address a tab shows brings that tab forward";
    EXPECT_EQ(s.currentTab(), tab(1));

    BrowserWindow* initial = s.initialWindowController->window();
    s.initialWindowController->showWindow();
    initial->close();
    initial->group()->close(); // the frame's close button acts on the selected tab
    spin(50);
    EXPECT_EQ(tabCount(), 3u);
    EXPECT_TRUE(initial->group()->isVisible());

    QPointer<BrowserWindow> third = tab(2)->browserWindow();
    third->close();
    ASSERT_TRUE(waitFor([&] { return tabCount() == 2; }));

    QPointer<BrowserTabGroup> group = initial->group();
    bool completed = false;
    s.closeBrowsers([&] { completed = true; });
    ASSERT_TRUE(waitFor([&] { return completed; }));
    EXPECT_TRUE(s.managedWindows.empty());
    EXPECT_TRUE(waitFor([&] { return group.isNull(); })) << "the frame goes with its last tab";
    EXPECT_TRUE(waitFor([&] { return s.initialWindowController.isNull(); }));
}

TEST_F(BrowserWeb, LoadFailureShowsTheSheetAndQuizPagesReachTheExamScreen) {
    Response::shared().eventType = 3;
    screen.shown = true;
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    EXPECT_FALSE(tab(0)->labelRemainingTime->isVisible()) << "hidden for LMS events";

    js(view(0), "location.href = '/mod/quiz/attempt.php?attempt=7&cmid=2'");
    ASSERT_TRUE(waitFor([&] { return screen.monitoring == 1; }));
    js(view(0), "location.href = '/mod/quiz/review.php?attempt=7'");
    ASSERT_TRUE(waitFor([&] { return screen.ends == 1; }));
    EXPECT_EQ(tabCount(), 1u);

    QString shown;
    QObject::connect(view(0), &WebView::loadFailureShown, [&](const QString& m) { shown = m; });
    view(0)->load(QUrl("http://127.0.0.1:1/closed")); // the event's host, nothing listening
    ASSERT_TRUE(waitFor([&] { return !shown.isEmpty(); }));
    EXPECT_TRUE(shown.startsWith("Error: "));
    QMessageBox* box = tab(0)->browserWindow()->group()->findChild<QMessageBox*>(); // a sheet on the frame
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Loading Failed");
}

TEST_F(BrowserWeb, ResponseCookiesAreKeptForDownloads) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    view(0)->load(QUrl(server->base() + "/cookie.html"));
    ASSERT_TRUE(waitFor([&] {
        const auto cookies =
            BrowserCookies::shared().cookiesForUrl(QUrl(server->base() + "/files/notes.zip"));
        return !cookies.isEmpty() && cookies[0].value() == "abc123";
    }));
}

TEST_F(BrowserWeb, TabsOpenedAfterTheExamEndedCloseAtOnce) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    screen.ended = true;
    s.open(QUrl(server->base() + "/late.html"));
    spin(300);
    EXPECT_TRUE(waitFor([&] { return tabCount() == 1; }));
}

TEST(BrowserContextMenu, Rules) {
    auto titles = [](QMenu& m) {
        QStringList t;
        for (QAction* a : m.actions())
            t << a->text();
        return t;
    };
    QMenu menu;
    for (const char* t : {"Back", "Download linked file", "Copy", "Save page", "Inspect"})
        menu.addAction(t);
    WebView::applyContextMenuRules(&menu, false);
    EXPECT_EQ(titles(menu), (QStringList{"Back", "Copy"}));
    QMenu one;
    one.addAction("Reload");
    WebView::applyContextMenuRules(&one, false);
    EXPECT_EQ(titles(one), QStringList{"Reload"});
    WebView::applyContextMenuRules(&menu, true);
    EXPECT_TRUE(menu.actions().isEmpty());
}

TEST_F(BrowserWeb, FileInputsOfferOnlyTheExamFiles) {
    const QString folder = home->path() + "/Zelvan Exam/Browser Event";
    QDir().mkpath(folder);
    test::writeFile(folder + "/answers.pdf", "%PDF-1.1");
    test::writeFile(folder + "/other.pdf", "%PDF-1.1");
    server->page("/upload.html", "<html><title>Upload</title><body><input id='file' type='file' "
                                 "style='width:300px;height:40px'></body></html>");
    auto chooseWith = [&](const QString& path) {
        // Answers the open panel as a person would, once it is up (again on the next tick
        // while it stays open); gives up after 20 s.
        auto* timer = new QTimer;
        auto* clock = new QElapsedTimer;
        clock->start();
        QObject::connect(timer, &QTimer::timeout, [timer, clock, path] {
            auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (panel) {
                // Types the file's path into the name field and presses Select.
                if (auto* name = panel->findChild<QLineEdit*>("fileNameEdit"))
                    name->setText(path);
                QMetaObject::invokeMethod(panel, "accept");
            }
            if ((panel && !panel->isVisible()) || clock->elapsed() > 20000) {
                if (panel && panel->isVisible())
                    panel->reject();
                timer->stop();
                timer->deleteLater();
                delete clock;
            }
        });
        timer->start(50);
    };
    auto fileName = [&] {
        return js(view(0), "var f=document.getElementById('file').files; f.length ? f[0].name : ''")
            .toString();
    };
    auto alertText = [&]() -> QString {
        for (QMessageBox* box : tab(0)->browserWindow()->group()->findChildren<QMessageBox*>())
            if (box->isVisible())
                return box->text() + "|" + box->informativeText();
        return {};
    };

    // No exam files: nothing to choose, and the student is told so.
    setEvent([&](Response::Event& e) { e.url = QUrl(server->base() + "/upload.html"); });
    present();
    ASSERT_TRUE(pageReady(view(0), "/upload.html"));
    click(view(0), "file");
    ASSERT_TRUE(waitFor([&] { return !alertText().isEmpty(); }));
    EXPECT_EQ(alertText(), "No files|You don't have any files that related to this exam to upload.");
    BrowserService::resetForTesting();
    spin(50);

    Response::shared().userFiles = {folder + "/answers.pdf"};
    present();
    ASSERT_TRUE(pageReady(view(0), "/upload.html"));
    chooseWith(folder + "/other.pdf");
    click(view(0), "file");
    ASSERT_TRUE(waitFor([&] { return !alertText().isEmpty(); }));
    EXPECT_EQ(alertText(), "Wrong file|You can upload only the files that related to this exam.");
    EXPECT_EQ(fileName(), "");
    for (QMessageBox* box : tab(0)->browserWindow()->group()->findChildren<QMessageBox*>())
        box->close();

    chooseWith(folder + "/answers.pdf");
    click(view(0), "file");
    EXPECT_TRUE(waitFor([&] { return fileName() == "answers.pdf"; }));
}

TEST_F(BrowserWeb, KeyRulesAndPresentationWithoutLockdown) {
    QWidget dashboard;
    dashboard.resize(300, 200);
    dashboard.show();
    struct Screen : RecordingScreen {
        QWidget* board = nullptr;
        QWidget* dashboardWindow() const override { return board; }
    } withBoard;
    withBoard.board = &dashboard;
    ExamScreen::setShared(&withBoard);
    setEvent([](Response::Event& e) { e.proctorMethod = 0; });
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    EXPECT_FALSE(s.isLockedDown());
    EXPECT_TRUE(s.canLevelFullScreenMode);
    EXPECT_TRUE(s.canResizeWindow);
    BrowserTabGroup* group = s.initialWindowController->window()->group();
    EXPECT_TRUE(group->isFullScreen());
    EXPECT_FALSE(group->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    s.initialWindowController->windowDidBecomeMain();
    EXPECT_TRUE(dashboard.isMinimized()) << "without lockdown the dashboard goes out of the way";

    testing::internal::CaptureStdout();
    QWindow* frame = group->windowHandle();
    QTest::keyClick(frame, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(frame, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(frame, Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find("command-l or command-shift-l", at)) != std::string::npos; ++at)
        n++;
    EXPECT_EQ(n, 2u);

    BrowserWindow* w = s.initialWindowController->window();
    QTest::keyPress(frame, Qt::Key_Control);
    QTest::keyPress(frame, Qt::Key_Shift, Qt::ControlModifier);
    EXPECT_TRUE(w->commandShiftPressed);
    QTest::keyRelease(frame, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(w->commandShiftPressed);
    QTest::keyRelease(frame, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(log().contains("has no X11 equivalent"));
    ExamScreen::setShared(&screen);
}

TEST_F(BrowserWeb, APageThatDoesNotLoadWithinAMinuteIsStopped) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    QString shown;
    QObject::connect(view(0), &WebView::loadFailureShown, [&](const QString& m) { shown = m; });
    view(0)->load(QUrl(server->base() + "/slow.html"));
    ASSERT_TRUE(waitFor([&] { return tab(0)->searchField()->isLoading(); }));
    clock.advance(std::chrono::seconds(59));
    EXPECT_TRUE(shown.isEmpty());
    clock.advance(std::chrono::seconds(1));
    Scheduler::setShared(nullptr);
    EXPECT_EQ(shown, "Error: The request timed out.");
    EXPECT_FALSE(tab(0)->searchField()->isLoading());
}
