// The lockdown browser on real Chromium (Qt WebEngine), pages served on 127.0.0.1.
// "localhost" on the same port plays the foreign host: the address rules compare host texts.
#include "BrowserTestSupport.h"
#include "browser/AllowedWebsites.h"
#include "browser/BrowserProfile.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Calculator.h"
#include "browser/DownloadManager.h"
#include "browser/DownloadPromptPanel.h"
#include "browser/Handoffs.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QBuffer>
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
#include <QMimeData>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWindow>
#include <httplib.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zelvan;
using zelvan::test::js;

namespace {

using test::waitFor;

// Runs the event loop for a fixed time, in slices of at most 20 ms with a 5 ms sleep between them,
// so that timers, queued signals and page callbacks are still delivered. It is used where a test
// expects nothing to happen, such as a tab count staying at 1, because the absence of a change
// cannot be waited for as a condition.
void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The page has loaded and the page scripts are in place.
bool pageReady(WebView* view, const QString& pathEnd) {
    // Checks the address before any script. While the previous page is still shown, it returns
    // false without a script round trip. The suffix test ignores the host, so "/index.html"
    // matches the page on either host.
    return waitFor([&] {
        if (!view->url().toString().endsWith(pathEnd)) return false;
        return js(view,
                  "document.readyState === 'complete' && typeof window.__zelvanLinkActivated === 'function'")
            .toBool();
    });
}

// A click as a person makes it: a mouse press and release on the element's centre (inside the
// frame of id frame when one is given). A click sent before the page takes input is lost, so the
// click is sent again until the page has seen one (a trusted pointer event on the element) or
// the document has been replaced (the click navigated).
void click(WebView* view, const QString& id, Qt::MouseButton button = Qt::LeftButton,
           Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& frame = {}) {
    // Each call gets a new token, which is stored on the document the click is prepared on. If the
    // click navigates, the new document lacks the token, and the seen probe then returns -1.
    static int tokens = 0;
    const QString token = QString::number(++tokens);
    // A script expression for the document that holds the element: the top document, or the
    // contentDocument of the frame with that id.
    const QString doc =
        frame.isEmpty() ? "document" : "document.getElementById('" + frame + "').contentDocument";
    // The top-left of the frame's content box in the page's viewport, which is its bounding
    // rectangle plus its border widths. It is added to the element's centre inside the frame. For
    // example, a frame at left 8 with a 2 px border and an element centred at x 50 inside it is
    // clicked at x 60. The offset is [0,0] for the top document.
    const QString offset =
        frame.isEmpty()
            ? "[0,0]"
            : "(function(){var f=document.getElementById('" + frame +
                  "');var r=f.getBoundingClientRect();return [r.left+f.clientLeft,r.top+f.clientTop];})()";
    // -1: the document the click was meant for is gone.
    const QString seen = "(function(){try{var d=" + doc + ";if(!d||d.__zelvanClickToken!==" + token +
                         ")return -1;return (d.__zelvanSeen||{})['" + id + "']||0;}catch(x){return -1;}})()";
    // Stamps the token and installs a capturing pointerdown listener, once per element (marked
    // __zelvanWatched). The listener counts only trusted events, meaning those from real input
    // rather than script dispatch, in the document's __zelvanSeen map keyed by id. The trailing 0
    // gives the script a plain result.
    js(view,
       "(function(){var d=" + doc + ";d.__zelvanClickToken=" + token +
           ";var s=d.__zelvanSeen=d.__zelvanSeen||{};var e=d.getElementById('" + id +
           "');if(!e.__zelvanWatched){e.__zelvanWatched=true;e.addEventListener('pointerdown',function(ev){"
           "if(ev.isTrusted)s['" +
           id + "']=(s['" + id + "']||0)+1;},true);}})(); 0");
    // The count before this click, so that clicks already seen on the same element are not taken
    // for this one.
    const int before = js(view, seen).toInt();
    // At most 20 presses, each given up to 3 s to be seen, so roughly a minute passes before the
    // click counts as lost.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Both points are read again on each attempt, so a layout that moved while the page loaded
        // is followed.
        const QVariantList o = js(view, offset).toList();
        const QVariantList c =
            js(view, "(function(){var r=" + doc + ".getElementById('" + id +
                         "').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()")
                .toList();
        // An ASSERT here only returns from click; the calling test goes on, and the missing click
        // shows up as that test's own failures.
        ASSERT_EQ(c.size(), 2) << id.toStdString();
        ASSERT_EQ(o.size(), 2) << frame.toStdString();
        // Input goes to the view's focus proxy when it has one, since that child is the widget
        // that takes the engine's input; otherwise it goes to the view.
        QWidget* target = view->focusProxy() ? view->focusProxy() : view;
        // The point is the frame offset plus the element centre in the view's logical pixels,
        // truncated to whole pixels.
        QTest::mouseClick(
            target, button, mods,
            QPoint(int(o[0].toDouble() + c[0].toDouble()), int(o[1].toDouble() + c[1].toDouble())));
        // Done when the trusted count has grown, or when the probe reports -1 because the click
        // navigated and replaced the document before the count could be read.
        if (waitFor(
                [&] {
                    const int now = js(view, seen).toInt();
                    return now < 0 || now > before;
                },
                3000))
            return;
    }
    // A non-fatal failure: the test goes on and reports whatever else then fails.
    ADD_FAILURE() << "the page never received a click on " << id.toStdString();
}

// The colour of the frame's picture at a point of a widget inside it.
QColor pixelAt(const QImage& shot, QWidget* frame, QWidget* widget, QPoint at) {
    // mapTo gives logical coordinates in the frame. Scaling by the grabbed image's device pixel
    // ratio gives the pixel in the picture. For example, a widget at (0,50) in the frame, point
    // (10,20) and ratio 2 give pixel (20,140).
    const QPoint p = widget->mapTo(frame, at) * shot.devicePixelRatio();
    return shot.pixelColor(p);
}

// A minimal PDF document, served as /doc.pdf, which the engine shows in a tab rather than saving.
const char* pdfBytes =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

class PageServer {
public:
    PageServer() {
        // Counts every POST to /submit, so a test can tell whether a form's request ever reached
        // the server.
        server_.Post("/submit", [this](const httplib::Request&, httplib::Response& res) {
            posts_++;
            res.set_content("<html><title>Submitted</title><body>ok</body></html>", "text/html");
        });
        server_.Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(pdfBytes, "application/pdf");
        });
        // A short body served as application/zip, which the browser treats as a file to download
        // rather than a page.
        server_.Get("/files/notes.zip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("PK\x05\x06", "application/zip");
        });
        // Sets the session cookie that /needs-cookie.bin requires, with path "/" so it applies to
        // every address on this host.
        server_.Get("/cookie.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "session=abc123; Path=/");
            res.set_content("<html><title>Cookie</title><body>c</body></html>", "text/html");
        });
        // Answers 403 unless the request carries the session cookie and a header named platform
        // with the value macOS. A saved file holding "members only" therefore shows that the
        // downloader sent both.
        server_.Get("/needs-cookie.bin", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Cookie").find("session=abc123") == std::string::npos ||
                req.get_header_value("platform") != "macOS") {
                res.status = 403;
                res.set_content("<html>no session</html>", "text/html");
                return;
            }
            res.set_content("members only", "application/octet-stream");
        });
        // Keeps a load running for 3 s. The time-out test counts its minute on a virtual clock, so
        // this short real delay is enough to keep the page loading while that clock is advanced.
        server_.Get("/slow.html", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            res.set_content("<html><title>Slow</title></html>", "text/html");
        });
        // Catch-all for every other GET path. It serves a registered page if there is one;
        // otherwise it serves a generated page whose title and paragraph are the path, e.g.
        // "/second.html". Every request it handles is counted by path. The query string is not
        // part of the path.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            hits_[req.path]++;
            auto it = pages_.find(req.path);
            if (it != pages_.end()) res.set_content(it->second, "text/html");
            else
                res.set_content("<html><head><title>" + req.path + "</title></head><body><p id='p'>" +
                                    req.path + "</p></body></html>",
                                "text/html");
        });
        // bind_to_any_port picks a free port and returns it. Listening then runs on the thread,
        // and the port is known before any address is handed out.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop makes listen_after_bind return, so the join does not block.
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    // Registers or replaces the HTML for one exact path. Pages stay for the rest of the suite,
    // since the server is shared.
    void page(const std::string& path, const std::string& html) {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = html;
    }
    QString base() const { return QString("http://127.0.0.1:%1").arg(port_); }
    QString foreign() const { return QString("http://localhost:%1").arg(port_); }
    int posts() const { return posts_; }
    // Requests for a page path served by the catch-all route.
    int hits(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A path never requested is inserted with a count of zero, so the answer is 0 rather than
        // an error.
        return hits_[path];
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, int> hits_;
    // Atomic because the /submit handler increments it on a server thread while posts() reads it
    // without the mutex.
    std::atomic<int> posts_{0};
};

// Records each address the browser offers for download, in order, so tests can tell an offer from
// a tab or a denied page.
struct RecordingPrompt : DownloadPrompt {
    QList<QUrl> urls;
    void present(const QUrl& url, BrowserVC*) override { urls.append(url); }
};

// Keeps the name of each exam message in arrival order, with its record at the same index.
// metadataAnswers parses the body's text without exceptions, so text that is not JSON gives
// nlohmann's discarded value instead of throwing.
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

// Counts monitoring, end and confirm calls and records the tools opened, in order. shown and ended
// are set by tests, and the remaining time is fixed at "59:00", which the first test reads from
// the tab's label.
struct RecordingScreen : ExamScreen {
    bool shown = false;
    bool ended = false;
    int monitoring = 0, ends = 0, confirms = 0;
    QStringList tools;
    void openWordFile() override { tools << "word"; }
    void openExcelFile() override { tools << "excel"; }
    void showPairingCode() override { tools << "qr"; }
    bool isShown() const override { return shown; }
    void startMonitoring() override { monitoring++; }
    void endExam() override { ends++; }
    void confirmEndExam(QWidget*) override { confirms++; }
    bool isExamEnded() const override { return ended; }
    QString remainingTimeText() const override { return "59:00"; }
};

// The exam page used by most tests. Each FOREIGN is replaced with the foreign origin when the
// suite starts, the banner's colour is looked for in the window's picture, and the elements are
// clicked by id.
const std::string indexPage = R"(<html><head><title>Exam home</title></head><body>
<div id="banner" style="background: rgb(0,160,80); width: 240px; height: 40px"></div>
<p><a id="foreign" href="FOREIGN/other.html">foreign site</a></p>
<p><a id="same" href="/second.html">second page</a></p>
<p><a id="pdf" href="/doc.pdf">a pdf</a> <a id="zip" href="/files/notes.zip">a zip</a>
   <a id="foreignZip" href="FOREIGN/files/notes.zip">foreign zip</a></p>
<p><a id="blank" href="/third.html" target="_blank">blank target</a></p>
<p><a id="handled" href="/second.html" onclick="event.preventDefault(); location.href='/third.html';">handled</a></p>
<form id="foreignForm" method="post" action="FOREIGN/submit"><input name="a" value="1"></form>
<form id="sameForm" method="post" action="/submit"><input name="a" value="1"></form>
<p><input id="field" type="text" style="width:300px"></p>
<p><img id="picture" width="60" height="40" alt="" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='60' height='40'%3E%3Crect width='60' height='40' fill='%23336699'/%3E%3C/svg%3E"></p>
<p id="plain" style="height: 40px">Plain text.</p>
</body></html>)";

}  // namespace

// One page server for the whole suite. The logger, the response, the browser service and a
// temporary home are made fresh for each test.
class BrowserWeb : public ::testing::Test {
protected:
    // Shared by every test of the suite, so pages one test registers are still served in later
    // tests.
    static PageServer* server;
    static void SetUpTestSuite() {
        server = new PageServer();
        std::string page = indexPage;
        // Replaces every "FOREIGN" (7 characters) with the foreign origin. The search restarts
        // from the beginning each time, which ends because the origin text contains no "FOREIGN".
        for (std::size_t at; (at = page.find("FOREIGN")) != std::string::npos;)
            page.replace(at, 7, server->foreign().toStdString());
        server->page("/index.html", page);
        server->page("/messages.html", "<html><title>Messages</title><body>m</body></html>");
        // The site icon service answers on the same server with a green square.
        QImage icon(64, 64, QImage::Format_ARGB32);
        icon.fill(Qt::green);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        icon.save(&buffer, "PNG");
        // Served under the icon service's path, and matched by path alone. The toolbar test later
        // reads the green of this icon from the address field.
        server->page("/s2/favicons", png.toStdString());
        // Points the browser's site-icon service at this server for the whole suite.
        qputenv("ZELVAN_ICON_SERVICE", server->base().toUtf8());
    }
    static void TearDownTestSuite() {
        // Unset before the server goes, so nothing later in the process asks a stopped server for
        // icons.
        qunsetenv("ZELVAN_ICON_SERVICE");
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        home = std::make_unique<test::TempHome>();
        test::fresh<Logger>();
        test::fresh<Response>();
        // The service is built on this fixture's screen, bridge and prompt, with the built-in
        // chat, after the logger and response it reports to have been made fresh.
        test::fresh<BrowserService>(BrowserHost{screen, BrowserHost::builtIn().chat, bridge, prompt});
        setEvent([](Response::Event&) {});
    }
    void TearDown() override {
        // Closing, then spinning, lets deleted windows and their deferred deletions run before the
        // service they report to is dropped.
        BrowserService::closeService();
        spin(50);
        test::dropFresh<BrowserService>();  // it hands on to this fixture's screen, bridge and prompt
        // Message boxes left open at the top level, such as alerts, are closed so they do not
        // carry into the next test.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
        home.reset();
    }

    // Builds the default event (exam page, with address, strict proctoring, named "Browser
    // Event"), lets the test change it, and stores it as the current event. Tests call it before
    // present().
    void setEvent(const std::function<void(Response::Event&)>& change) {
        Response::Event e;
        e.url = QUrl(server->base() + "/index.html");
        e.withURL = true;
        e.proctorMethod = 1;
        e.eventName = "Browser Event";
        change(e);
        Response::shared()._event = e;
    }

    // Hands the service the fixture's recording flag as its capture state, then opens the exam
    // browser.
    BrowserService& present() {
        BrowserService& s = BrowserService::shared();
        s.setCaptureState(&isRecording);
        s.presentExamBrowser(nullptr);
        return s;
    }
    // The content controller of the i-th managed window. It returns null when the index is past
    // the end or the window's controller is gone, so waitFor lambdas can poll while tabs are still
    // opening or closing.
    static BrowserVC* tab(std::size_t i) {
        auto& m = BrowserService::shared().managedWindows;
        return i < m.size() && m[i].windowController ? m[i].windowController->contentViewController()
                                                     : nullptr;
    }
    // The web view of tab i, or null under the same conditions as tab(i).
    static WebView* view(std::size_t i) {
        BrowserVC* t = tab(i);
        return t ? t->webView.data() : nullptr;
    }
    static std::size_t tabCount() { return BrowserService::shared().managedWindows.size(); }
    // Reads the whole log file on each call, so repeated waits see lines written since the last
    // read.
    QString log() const { return test::readFile(Logger::shared().path()); }

    std::unique_ptr<test::TempHome> home;
    RecordingPrompt prompt;
    RecordingBridge bridge;
    RecordingScreen screen;
    // The recording state the service watches. CapturePageWhileRecording flips it to swap the exam
    // page for the capture page and back.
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
    // In lockdown the frame asks to stay above other windows.
    EXPECT_TRUE(w->group()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(tab(0)->buttonEnd->text(), "End");
    EXPECT_EQ(tab(0)->labelRemainingTime->text(), "59:00");
    EXPECT_TRUE(waitFor([&] { return tab(0)->title() == "Exam home"; }));
    EXPECT_FALSE(tab(0)->isFirstTab) << "cleared when the first page finished loading";
    EXPECT_EQ(bridge.examDataRequests, 0) << "the event has its own address";
    // The profile's user agent and the one the page's scripts see must both be browserUserAgent.
    EXPECT_EQ(view(0)->page()->profile()->httpUserAgent(), QString(browserUserAgent));
    EXPECT_EQ(js(view(0), "navigator.userAgent").toString(), QString(browserUserAgent));

    // The service passes the remaining time on to the tab's label.
    s.setRemainingTimeText("12:00");
    EXPECT_EQ(tab(0)->labelRemainingTime->text(), "12:00");
    // The End button asks the exam screen to confirm; it does not end the exam directly.
    tab(0)->buttonEnd->click();
    EXPECT_EQ(screen.confirms, 1);

    // The frame's picture shows the page and the End button where they are laid out.
    const QVariantList banner =
        js(view(0), "(function(){var r=document.getElementById('banner').getBoundingClientRect();"
                    "return [r.left+r.width/2,r.top+r.height/2];})()")
            .toList();
    // The banner's centre in the view's coordinates, read from the page's layout.
    ASSERT_EQ(banner.size(), 2);
    const QPoint bannerCentre(int(banner[0].toDouble()), int(banner[1].toDouble()));
    QImage shot;
    // The page is drawn asynchronously, so the frame is grabbed again until the exact banner
    // colour appears at that point.
    EXPECT_TRUE(waitFor([&] {
        shot = w->group()->grab().toImage();
        return pixelAt(shot, w->group(), view(0), bannerCentre) == QColor(0, 160, 80);
    })) << "the page's green banner is not in the picture: "
        << pixelAt(shot, w->group(), view(0), bannerCentre).name().toStdString();
    // With the body's default 8 px margin, the 240 px banner spans x 8 to 248 and its centre is at
    // 128. Adding 200 gives 328, past its right edge, where the page's white background shows.
    EXPECT_EQ(pixelAt(shot, w->group(), view(0), bannerCentre + QPoint(200, 0)), QColor(Qt::white))
        << "the page around the banner is white";
    // A point 6 px in and 3 px down inside the End button must show the theme orange.
    EXPECT_EQ(pixelAt(shot, w->group(), tab(0)->buttonEnd, QPoint(6, 3)), QColor(255, 149, 0))
        << "the End button is drawn in the theme colour";
    shot.save(test::buildDir() + "/tests/browser-window.png");  // kept for a person to look at
}

TEST_F(BrowserWeb, FullScreenChangesOnlyForMarkedRequests) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    BrowserWindow* w = s.initialWindowController->window();
    // A toggle request from the menu is not marked as one that may change full screen, so the
    // window stays full screen.
    w->toggleFullScreen("menu");
    spin(50);
    EXPECT_TRUE(w->group()->isFullScreen());
    w->group()->showNormal();  // anything else that takes the window out of full screen
    EXPECT_TRUE(waitFor([&] { return w->group()->isFullScreen(); })) << "returns to full screen";
    // Asking for a new window from the tab opens no tab.
    w->windowController()->newWindowForTab();
    EXPECT_EQ(tabCount(), 1u) << "the new-tab button opens nothing";
}

TEST_F(BrowserWeb, FormPostToForeignHostShows403AndSameHostPostGoesThrough) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    const int before = server->posts();
    // The form posts to the foreign origin. The tab shows the bundled 403 page and the request
    // never reaches the server.
    js(view(0), "document.getElementById('foreignForm').submit()");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }));
    EXPECT_EQ(server->posts(), before) << "nothing reached the foreign host";
    // The refused address is logged with the path of the form's action.
    EXPECT_TRUE(log().contains("Permission not allowed for url `" + server->foreign() + "/submit`"));
    EXPECT_EQ(tabCount(), 1u);
    EXPECT_TRUE(waitFor([&] { return js(view(0), "document.getElementById('denied') !== null").toBool(); }));

    // Calls the engine view's own load rather than WebView's, to put the exam page back before the
    // same-host post.
    view(0)->QWebEngineView::load(QUrl(server->base() + "/index.html"));
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    js(view(0), "document.getElementById('sameForm').submit()");
    EXPECT_TRUE(waitFor([&] { return server->posts() == before + 1 && view(0)->title() == "Submitted"; }));
}

TEST_F(BrowserWeb, LinksOpenTabsFilesGoToThePromptScriptNavigationStays) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));

    // A link to a refused host opens a new tab that shows the denied page, while that tab's url()
    // keeps the address that was asked for.
    click(view(0), "foreign");
    ASSERT_TRUE(waitFor([&] {
        return tabCount() == 2 && view(1) && view(1)->url().fileName() == "403.html";
    })) << tabCount()
        << " " << view(0)->url().toString().toStdString();
    EXPECT_EQ(tab(1)->url(), QUrl(server->foreign() + "/other.html"));
    EXPECT_TRUE(view(0)->url().toString().endsWith("/index.html")) << "the link's own tab stays";
    EXPECT_EQ(BrowserService::shared().currentTab(), tab(1));

    // The new tab came to the front. The exam tab's window is brought forward again so the next
    // click reaches its view.
    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "pdf");
    // The PDF opens in a third tab, shown by the engine's viewer rather than offered for download.
    ASSERT_TRUE(waitFor([&] { return tabCount() == 3 && view(2) && view(2)->url().path() == "/doc.pdf"; }));

    tab(0)->browserWindow()->windowController()->showWindow();
    click(view(0), "zip");
    // A file on the allowed host is handed to the download prompt and opens no tab.
    ASSERT_TRUE(waitFor([&] { return prompt.urls.size() == 1; }));
    EXPECT_EQ(prompt.urls[0], QUrl(server->base() + "/files/notes.zip"));
    // A file on a host the rules refuse is denied, not offered.
    click(view(0), "foreignZip");
    // The foreign file is refused in the exam tab itself, which shows the denied page; no tab
    // opens and nothing is offered.
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }));
    EXPECT_EQ(prompt.urls.size(), 1);
    EXPECT_EQ(tabCount(), 3u);

    // Middle click opens a tab as well.
    view(0)->QWebEngineView::load(QUrl(server->base() + "/index.html"));
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // A middle click on a same-host link also opens a tab.
    click(view(0), "same", Qt::MiddleButton);
    ASSERT_TRUE(waitFor([&] { return tabCount() == 4; }));
    EXPECT_TRUE(waitFor([&] { return view(3) && view(3)->url().path() == "/second.html"; }));

    // A link the page handles itself, and a script navigation: both stay in their tab.
    tab(0)->browserWindow()->windowController()->showWindow();
    // The page's onclick cancels the link and sets location itself, so the exam tab navigates to
    // /third.html with no new tab.
    click(view(0), "handled");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/third.html"; }));
    // A script navigation on the same host stays in its tab too. The count of 4 shows no tab was
    // added.
    js(view(0), "location.href = '/second.html'");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/second.html"; }));
    EXPECT_EQ(tabCount(), 4u);
}

TEST_F(BrowserWeb, NewWindowRequests) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // Neither about:blank nor a javascript: address opens a tab.
    js(view(0), "window.open('about:blank'); window.open('javascript:document.title=1'); 0");
    spin(800);
    EXPECT_EQ(tabCount(), 1u) << "about:blank and javascript: windows open nothing";
    // Navigating the exam tab to about:blank is undone, and the tab returns to the exam page.
    js(view(0), "location.href = 'about:blank'");
    spin(500);
    EXPECT_TRUE(view(0)->url().toString().endsWith("/index.html"))
        << "about:blank is undone: " << view(0)->url().toString().toStdString();
    // The page is loaded again after the undo, so the test waits for it before running more
    // scripts on it.
    ASSERT_TRUE(pageReady(view(0), "/index.html"));

    // window.open on a real same-host address opens a second tab.
    js(view(0), "window.open('" + server->base() + "/second.html'); 0");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 2 && view(1) && view(1)->url().path() == "/second.html"; }));
    tab(0)->browserWindow()->windowController()->showWindow();
    // A link with target _blank opens a third tab.
    click(view(0), "blank");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 3 && view(2) && view(2)->url().path() == "/third.html"; }));

    // A window opened on a file the engine would save: the tab hands it to the download prompt.
    tab(0)->browserWindow()->windowController()->showWindow();
    // The engine would save this file, so the window opened on it ends in the download prompt
    // instead.
    js(view(0), "window.open('" + server->base() + "/files/notes.zip'); 0");
    ASSERT_TRUE(waitFor([&] { return prompt.urls.size() == 1; }));
    EXPECT_EQ(prompt.urls[0].path(), "/files/notes.zip");
}

TEST_F(BrowserWeb, ScriptMessagesReachTheBridgeOnlyFromTheExamPage) {
    // No exam address, and an allowed website instead: the tab becomes the exam-mode tab, which
    // shows the bundled InAppExam page and asks the bridge for the exam's data when it first
    // loads.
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

    // Draws four questions, one of each type, so the page shows its buttons.
    js(view(0), R"(startExam({exam_name: 'Geography', questions: [
        {id: 'q1', type: 'text', question: 'The capital of France?'},
        {id: 'q2', type: 'mcq', question: 'Largest ocean?', options: ['Atlantic', 'Pacific', 'Indian']},
        {id: 'q3', type: 'file', question: 'Upload your map.'},
        {id: 'q4', type: 'record_audio', question: 'Say the name of a river.'}]}); 0)");
    // The page drew its questions: the exam page's orange buttons appear inside the web view.
    BrowserTabGroup* frame = tab(0)->browserWindow()->group();
    // Grabs the frame and samples every second pixel in both directions over the web view's area,
    // counting exact theme orange. For a 800 by 600 view at ratio 1 that is 400 by 300 samples.
    auto orangeInView = [&](QImage& shot) {
        shot = frame->grab().toImage();
        const QRect area(view(0)->mapTo(frame, QPoint(0, 0)) * shot.devicePixelRatio(),
                         view(0)->size() * shot.devicePixelRatio());
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2)
                if (shot.pixelColor(x, y) == QColor(255, 149, 0)) n++;
        return n;
    };
    QImage examShot;
    EXPECT_TRUE(waitFor([&] { return orangeInView(examShot) > 200; }))
        << "no drawn button in the exam page's picture";
    examShot.save(test::buildDir() + "/tests/browser-exam-page.png");
    // Five well-formed messages, then a body that is not text and text that is not JSON, both
    // still delivered to studentAnswers. newUrlDetected is not a bridge message, which is why
    // seven names arrive, not eight.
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
    // All seven arrive in the order they were posted.
    ASSERT_TRUE(waitFor([&] { return bridge.received.size() == 7; }));
    EXPECT_EQ(bridge.received, (QStringList{"studentAnswers", "startRecording", "stopRecording", "fileUpload",
                                            "metadataAnswers", "studentAnswers", "studentAnswers"}));
    EXPECT_EQ(bridge.records[0]["studentAnswer"], "Paris");
    EXPECT_EQ(bridge.records[1]["mediaType"], "audio");
    EXPECT_EQ(bridge.records[3]["questionId"], "q3");
    EXPECT_EQ(bridge.records[4]["metaData"]["age"], "20");
    EXPECT_TRUE(bridge.records[5].is_null()) << "a body that is not text gives an empty record";
    EXPECT_TRUE(bridge.records[6].is_null()) << "text that is not JSON gives an empty record";
    // The newUrlDetected message with method mouseOver sets the hovered address and the overlay's
    // text.
    ASSERT_TRUE(waitFor([&] { return view(0)->lastElementMouseOver() == QString("https://example.org/x"); }));
    EXPECT_EQ(tab(0)->hypherLinkOverView()->labelMessage->text(), "https://example.org/x");

    // The exam tab refuses to close until the system closes it.
    tab(0)->browserWindow()->close();
    // Time for a close to happen; the exam tab must still be the only tab.
    spin(50);
    EXPECT_EQ(tabCount(), 1u);

    // Exam messages from any other page are dropped.
    BrowserService::shared().open(QUrl(server->base() + "/messages.html"));
    // A second tab on the allowed page, from which the exam messages must not be accepted.
    ASSERT_TRUE(waitFor([&] { return tabCount() == 2 && view(1); })) << tabCount();
    ASSERT_TRUE(pageReady(view(1), "/messages.html"));
    js(view(1),
       "window.webkit.messageHandlers.studentAnswers.postMessage(JSON.stringify({questionId:'x'})); 0");
    // Nothing may arrive, so the test waits a fixed time and then checks the count is unchanged.
    spin(500);
    EXPECT_EQ(bridge.received.size(), 7);
    EXPECT_TRUE(log().contains("Script message `studentAnswers` dropped"));
}

TEST_F(BrowserWeb, HoverOverlayFollowsThePointer) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // A script-dispatched mouseover on the same-host link is enough for the page's scripts to
    // report it.
    js(view(0),
       "document.getElementById('same').dispatchEvent(new MouseEvent('mouseover', {bubbles:true})); 0");
    ASSERT_TRUE(waitFor([&] { return view(0)->lastElementMouseOver().has_value(); }));
    HypherLinkOverView* overlay = tab(0)->hypherLinkOverView();
    EXPECT_EQ(overlay->labelMessage->text(), server->base() + "/second.html");
    EXPECT_EQ(overlay->parentWidget(), tab(0));
    // The overlay is 22 px high and sits at the tab's bottom edge. QRect::bottom is top + height -
    // 1, so bottom + 1 equals the tab's height.
    EXPECT_EQ(overlay->height(), 22);
    EXPECT_EQ(overlay->geometry().bottom() + 1, tab(0)->height());
    // Leaving the link clears the hovered address, detaches the overlay and empties its label.
    js(view(0), "document.getElementById('same').dispatchEvent(new MouseEvent('mouseleave')); 0");
    ASSERT_TRUE(waitFor([&] { return !view(0)->lastElementMouseOver().has_value(); }));
    EXPECT_EQ(overlay->parentWidget(), nullptr);
    EXPECT_TRUE(overlay->labelMessage->text().isEmpty());
}

TEST_F(BrowserWeb, StrictProctoringBlocksPasteInARealTextField) {
    // Both proctoring modes run in one test. The service is closed at the end of each pass, so the
    // next pass opens a new browser with its own event.
    for (bool strict : {false, true}) {
        setEvent([strict](Response::Event& e) { e.proctorMethod = strict ? 1 : 0; });
        present();
        ASSERT_TRUE(pageReady(view(0), "/index.html"));
        QApplication::clipboard()->setText("copied answer");
        // The view must have focus for the engine's Paste action to reach the focused field.
        view(0)->setFocus();
        js(view(0), "document.getElementById('field').focus(); 0");
        view(0)->page()->triggerAction(QWebEnginePage::Paste);
        if (strict) {
            // Nothing may be pasted, so the test waits a fixed time before checking the field is
            // still empty.
            spin(800);
            EXPECT_EQ(js(view(0), "document.getElementById('field').value").toString(), "");
        } else {
            EXPECT_TRUE(waitFor([&] {
                return js(view(0), "document.getElementById('field').value").toString() == "copied answer";
            })) << "without strict proctoring the paste goes through";
        }
        BrowserService::closeService();
        spin(50);
    }
}

TEST_F(BrowserWeb, CapturePageWhileRecording) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // While recording, the exam tab shows the bundled Rec page with its recording element; when
    // recording stops, the exam page comes back.
    isRecording.setValue(true);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
    EXPECT_TRUE(
        waitFor([&] { return js(view(0), "document.getElementById('recording') !== null").toBool(); }));
    isRecording.setValue(false);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/index.html"; }));

    // Without a history to go back to, the tab's own address is loaded again.
    view(0)->history()->clear();
    // The capture state is set on the view directly, with its history emptied first.
    view(0)->setCaptureState(true);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
    // The address changes when the load starts; the history entry comes when the page commits.
    ASSERT_TRUE(
        waitFor([&] { return js(view(0), "document.getElementById('recording') !== null").toBool(); }));
    // Cleared again once the capture page has committed, so the only way back is the tab's own
    // address. The expected result is the exam page, with nothing in the history to go back to.
    view(0)->history()->clear();
    view(0)->setCaptureState(false);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/index.html"; }));
    EXPECT_TRUE(waitFor([&] { return !view(0)->history()->canGoBack(); }))
        << "the capture page left no history";
}

TEST_F(BrowserWeb, InitialWindowRefusesToCloseOtherTabsCloseAndCloseBrowsersEndsAll) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // Two more tabs, one per address.
    s.open(QUrl(server->base() + "/second.html"));
    s.open(QUrl(server->base() + "/third.html"));
    ASSERT_TRUE(waitFor([&] { return tabCount() == 3; }));
    // Opening an address that a tab already shows brings that tab forward instead of adding one.
    s.open(QUrl(server->base() + "/second.html"));
    spin(100);
    EXPECT_EQ(tabCount(), 3u) << "an address a tab shows brings that tab forward";
    EXPECT_EQ(s.currentTab(), tab(1));

    BrowserWindow* initial = s.initialWindowController->window();
    s.initialWindowController->showWindow();
    // Neither the initial window's close nor the frame's close removes the exam tab, and the frame
    // stays visible.
    initial->close();
    initial->group()->close();  // the frame's close button acts on the selected tab
    spin(50);
    EXPECT_EQ(tabCount(), 3u);
    EXPECT_TRUE(initial->group()->isVisible());

    QPointer<BrowserWindow> third = tab(2)->browserWindow();
    // Any other tab closes when asked.
    third->close();
    ASSERT_TRUE(waitFor([&] { return tabCount() == 2; }));

    QPointer<BrowserTabGroup> group = initial->group();
    bool completed = false;
    // closeBrowsers closes every window and then calls the completion. The frame is deleted with
    // its last tab, and the initial controller's pointer becomes null.
    s.closeBrowsers([&] { completed = true; });
    ASSERT_TRUE(waitFor([&] { return completed; }));
    EXPECT_TRUE(s.managedWindows.empty());
    EXPECT_TRUE(waitFor([&] { return group.isNull(); })) << "the frame goes with its last tab";
    EXPECT_TRUE(waitFor([&] { return s.initialWindowController.isNull(); }));
}

// A close asked for at the end of one exam that runs only after a new exam's browser has opened
// (the service was closed and a new session started meanwhile) leaves the new windows open, and
// the new session's windows hand on to the same exam screen.
TEST_F(BrowserWeb, ALateCloseOfAnEarlierSessionLeavesTheNextSessionsWindows) {
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    QPointer<BrowserTabGroup> earlier = s.initialWindowController->window()->group();
    bool completed = false;
    // A close is asked for, and then, before it completes, the service is closed and no longer
    // exists.
    s.closeBrowsers([&] { completed = true; });
    BrowserService::closeService();
    EXPECT_FALSE(BrowserService::exists());
    // The reference is still to the same object, which the next present() hands out again, as the
    // next check shows.
    EXPECT_FALSE(s.isClosing()) << "the new session starts without the earlier one's state";

    // A new session's browser opens while the earlier close is still pending.
    BrowserService& next = present();
    EXPECT_EQ(&next, &s);
    QPointer<BrowserWindowController> initial = next.initialWindowController;
    ASSERT_TRUE(initial);
    // The earlier close does complete, and it removes only the earlier frame.
    ASSERT_TRUE(waitFor([&] { return completed; }));
    spin(100);
    EXPECT_TRUE(waitFor([&] { return earlier.isNull(); }));
    ASSERT_TRUE(initial && initial->window()) << "the late close reached the new session";
    EXPECT_TRUE(initial->window()->group()->isVisible());
    EXPECT_EQ(next.managedWindows.size(), 1u);
    EXPECT_FALSE(next.isClosing());
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // The new session's tab reports End to the fixture's screen, as the earlier session's did.
    tab(0)->didTappedEnd();
    EXPECT_EQ(screen.confirms, 1);
}

TEST_F(BrowserWeb, LoadFailureShowsTheSheetAndQuizPagesReachTheExamScreen) {
    Response::shared().eventType = 3;
    screen.shown = true;
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    EXPECT_FALSE(tab(0)->labelRemainingTime->isVisible()) << "hidden for LMS events";

    // A quiz attempt address starts monitoring once, and the quiz review address ends the exam
    // once, both in the same tab.
    js(view(0), "location.href = '/mod/quiz/attempt.php?attempt=7&cmid=2'");
    ASSERT_TRUE(waitFor([&] { return screen.monitoring == 1; }));
    js(view(0), "location.href = '/mod/quiz/review.php?attempt=7'");
    ASSERT_TRUE(waitFor([&] { return screen.ends == 1; }));
    EXPECT_EQ(tabCount(), 1u);
    ASSERT_TRUE(pageReady(view(0), "review.php?attempt=7"))
        << "a load still running would swallow the failure";

    QString shown;
    // Connected before the load, so the signal cannot be missed.
    QObject::connect(view(0), &WebView::loadFailureShown, [&](const QString& m) { shown = m; });
    // Same host as the event, so the address rules allow it. The failure is the refused
    // connection, which shows the "Loading Failed" sheet on the frame.
    view(0)->load(QUrl("http://127.0.0.1:1/closed"));  // the event's host, nothing listening
    ASSERT_TRUE(waitFor([&] { return !shown.isEmpty(); }));
    EXPECT_TRUE(shown.startsWith("Error: "));
    QMessageBox* box = tab(0)->browserWindow()->group()->findChild<QMessageBox*>();  // a sheet on the frame
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Loading Failed");
}

TEST_F(BrowserWeb, ResponseCookiesAreKeptForDownloads) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // The page's Set-Cookie response is stored where downloads read cookies, for any address on
    // the host, since the cookie's path is "/".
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
    // Once the exam has ended, a tab opened on request closes at once, leaving only the exam tab.
    screen.ended = true;
    s.open(QUrl(server->base() + "/late.html"));
    spin(300);
    EXPECT_TRUE(waitFor([&] { return tabCount() == 1; }));
}

TEST(BrowserContextMenu, Rules) {
    auto titles = [](QMenu& m) {
        QStringList t;
        for (QAction* a : m.actions()) t << a->text();
        return t;
    };
    QMenu menu;
    // A mixed menu loses its download, save and inspect items and keeps Back and Copy.
    for (const char* t : {"Back", "Download linked file", "Copy", "Save page", "Inspect"}) menu.addAction(t);
    WebView::applyContextMenuRules(&menu, nullptr, false);
    EXPECT_EQ(titles(menu), (QStringList{"Back", "Copy"}));
    QMenu one;
    one.addAction("Reload");
    // A menu with only Reload is left as it is.
    WebView::applyContextMenuRules(&one, nullptr, false);
    EXPECT_EQ(titles(one), QStringList{"Reload"});
    // With the last argument true every item is removed.
    WebView::applyContextMenuRules(&menu, nullptr, true);
    EXPECT_TRUE(menu.actions().isEmpty());
}

// The engine's own menus, opened with the right button on a link, a picture and the page: no item
// saves anything to disk, and in strict proctoring no menu opens at all.
TEST_F(BrowserWeb, ContextMenusOfferNothingThatSaves) {
    for (bool strict : {false, true}) {
        setEvent([strict](Response::Event& e) { e.proctorMethod = strict ? 1 : 0; });
        present();
        ASSERT_TRUE(pageReady(view(0), "/index.html"));
        WebView* v = view(0);
        QList<QStringList> shown;
        QList<QAction*> saving;
        // The engine's own saving actions, compared by identity, so an item that saves is found
        // even under a title the text check misses.
        for (auto a : {QWebEnginePage::DownloadLinkToDisk, QWebEnginePage::DownloadImageToDisk,
                       QWebEnginePage::DownloadMediaToDisk, QWebEnginePage::SavePage})
            saving << v->page()->action(a);
        int savingShown = 0;
        // Records the titles of each menu the view shows and closes it at once, so it does not
        // stay open over the page for the next click.
        QObject::connect(v, &WebView::contextMenuShown, [&](QMenu* menu) {
            QStringList titles;
            for (QAction* a : menu->actions()) {
                if (!a->isSeparator()) titles << a->text();
                if (saving.contains(a)) savingShown++;
            }
            shown << titles;
            menu->close();
        });
        for (const QString id : {"same", "picture", "plain"}) {
            const int before = shown.size();
            // click() still waits until the page sees a trusted pointer press, so in strict mode
            // the press arrives while no menu opens.
            click(v, id, Qt::RightButton);
            if (strict) {
                spin(300);
                EXPECT_EQ(shown.size(), before) << "strict proctoring shows no menu";
            } else {
                ASSERT_TRUE(waitFor([&] { return shown.size() == before + 1; })) << id.toStdString();
                EXPECT_FALSE(shown.last().isEmpty()) << id.toStdString();
                // "ownload" matches both "Download" and "download".
                for (const QString& t : shown.last())
                    EXPECT_FALSE(t.startsWith("Save") || t.contains("ownload")) << t.toStdString();
            }
        }
        EXPECT_EQ(savingShown, 0);
        BrowserService::closeService();
        spin(50);
    }
}

// A file the engine would save from a frame on a host the rules refuse is denied, not offered.
TEST_F(BrowserWeb, DownloadsTheEngineStartsFollowTheAddressRules) {
    // The exam page embeds a frame whose address is a file on the refused host. The engine's
    // attempt to save it must be logged as refused and must never reach the prompt.
    server->page("/frames.html", "<html><title>Frames</title><body><iframe src='" +
                                     server->foreign().toStdString() +
                                     "/files/notes.zip'></iframe></body></html>");
    setEvent([&](Response::Event& e) { e.url = QUrl(server->base() + "/frames.html"); });
    present();
    ASSERT_TRUE(waitFor([&] {
        return log().contains("Permission not allowed for url `" + server->foreign() + "/files/notes.zip`");
    }));
    EXPECT_TRUE(prompt.urls.isEmpty()) << prompt.urls.value(0).toString().toStdString();
}

TEST_F(BrowserWeb, FileInputsOfferOnlyTheExamFiles) {
    // The exam's folder under the home, named after the event, with one file that belongs to the
    // exam and one that does not.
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
                if (auto* name = panel->findChild<QLineEdit*>("fileNameEdit")) name->setText(path);
                QMetaObject::invokeMethod(panel, "accept");
            }
            if ((panel && !panel->isVisible()) || clock->elapsed() > 20000) {
                if (panel && panel->isVisible()) panel->reject();
                timer->stop();
                timer->deleteLater();
                delete clock;
            }
        });
        timer->start(50);
    };
    // The name of the file the page's input holds, or an empty string when none is set.
    auto fileName = [&] {
        return js(view(0), "var f=document.getElementById('file').files; f.length ? f[0].name : ''")
            .toString();
    };
    // Opens the file input as a person does and waits until the tab has answered the page.
    auto chooseFile = [&] {
        // Shared so that the connected lambda and this function both hold the answer. The
        // connection is removed before returning.
        auto answered = std::make_shared<std::optional<QStringList>>();
        auto c = QObject::connect(view(0), &WebView::fileChooserAnswered,
                                  [answered](const QStringList& files) { *answered = files; });
        click(view(0), "file");
        // Two minutes covers click()'s retries of up to about a minute plus the panel helper's 20
        // s limit.
        const bool done = waitFor([&] { return answered->has_value(); }, 120000);
        QObject::disconnect(c);
        return done;
    };
    // The text and informative text of the visible alert on the frame, joined by "|", or empty
    // when no alert is shown.
    auto alertText = [&]() -> QString {
        for (QMessageBox* box : tab(0)->browserWindow()->group()->findChildren<QMessageBox*>())
            if (box->isVisible()) return box->text() + "|" + box->informativeText();
        return {};
    };

    // No exam files: nothing to choose, and the student is told so.
    setEvent([&](Response::Event& e) { e.url = QUrl(server->base() + "/upload.html"); });
    present();
    ASSERT_TRUE(pageReady(view(0), "/upload.html"));
    ASSERT_TRUE(chooseFile());
    EXPECT_EQ(alertText(), "No files|You don't have any files that related to this exam to upload.");
    BrowserService::closeService();
    spin(50);

    // One exam file is recorded. Choosing the other file gives the "Wrong file" alert and leaves
    // the input empty.
    Response::shared().userFiles = {folder + "/answers.pdf"};
    present();
    ASSERT_TRUE(pageReady(view(0), "/upload.html"));
    chooseWith(folder + "/other.pdf");
    ASSERT_TRUE(chooseFile());
    EXPECT_EQ(alertText(), "Wrong file|You can upload only the files that related to this exam.");
    EXPECT_EQ(fileName(), "");
    // Closes the alert before the next choice.
    for (QMessageBox* box : tab(0)->browserWindow()->group()->findChildren<QMessageBox*>()) box->close();

    // The recorded file is accepted and reaches the page's input.
    chooseWith(folder + "/answers.pdf");
    ASSERT_TRUE(chooseFile());
    EXPECT_TRUE(waitFor([&] { return fileName() == "answers.pdf"; }));
}

// Typed addresses that carry a page, reveal another page's source or reach the disk are refused
// like a foreign host; the application's own pages still load from their folder.
TEST_F(BrowserWeb, AddressFieldRefusesScriptDataSourceAndDiskAddresses) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    const QString foreign = server->foreign() + "/typed-foreign.html";
    // Script, data and source addresses are no addresses of their own: they become searches, and
    // the search service (here the foreign host) is not allowed either.
    qputenv("ZELVAN_SEARCH_SERVICE", server->foreign().toUtf8());
    // Each refused search is logged as this prefix followed by the typed text, so a case's
    // expected entry is the prefix plus its first word.
    const QString search = server->foreign() + "/?q=";
    const struct {
        QString typed;
        QString logged;
    } cases[] = {
        {"javascript:location.href='" + foreign + "'", search + "javascript"},
        {"data:text/html,<iframe src='" + foreign + "'></iframe>", search + "data"},
        {"view-source:" + foreign, search + "view-source"},
        {"file:///etc/", "file:///etc/"},
    };
    // Sets the field's text and emits returnPressed, as pressing Enter in the address field would.
    auto type = [&](const QString& text) {
        QLineEdit* field = tab(0)->searchField()->textField;
        field->setText(text);
        emit field->returnPressed();
    };
    for (const auto& c : cases) {
        // Each case starts from the exam page, so the denied page it waits for comes from that
        // case.
        view(0)->QWebEngineView::load(QUrl(server->base() + "/index.html"));
        ASSERT_TRUE(pageReady(view(0), "/index.html"));
        type(c.typed);
        EXPECT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }))
            << c.typed.toStdString() << " -> " << view(0)->url().toString().toStdString();
        EXPECT_TRUE(log().contains("Permission not allowed for url `" + c.logged)) << c.typed.toStdString();
    }
    spin(300);
    // No request reached the foreign page, and none reached the search root "/", which is where
    // the ?q= searches would go.
    EXPECT_EQ(server->hits("/typed-foreign.html"), 0);
    EXPECT_EQ(server->hits("/"), 0);
    EXPECT_EQ(tabCount(), 1u);
    qunsetenv("ZELVAN_SEARCH_SERVICE");

    // The application's own bundled page still loads when its address is typed.
    type(WebView::bundlePage("Rec").toString());
    EXPECT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
}

// Links a person clicks that the page hides from ordinary listeners (it stops the event), or that
// sit inside a frame, open as tabs under the address rules: a foreign page never replaces the
// exam page or fills one of its frames. A script navigation to a refused host becomes a tab
// that shows the denied page.
TEST_F(BrowserWeb, HiddenAndFramedLinkClicksNeverLeaveTheRules) {
    const std::string foreign = server->foreign().toStdString();
    // The foreign link stops propagation in its own onclick. The same-host link sits in a span
    // whose click handler sets cancelBubble. The own link's handler stops every other listener and
    // navigates itself. The frame holds one link of each host.
    server->page(
        "/hidden.html",
        "<html><title>Hidden</title><body>"
        "<p><a id='stopped' href='" +
            foreign +
            "/stopped.html' onclick='event.stopPropagation()'>stopped</a></p>"
            "<p><span id='wrap'><a id='stoppedSame' href='/stopped-same.html'>same host</a></span></p>"
            "<p><a id='own' href='/second.html'>handled by the page</a></p>"
            "<iframe id='frame' src='/framed.html' width='400' height='120'></iframe>"
            "<script>document.getElementById('wrap').addEventListener('click', function (e) {"
            " e.cancelBubble = true; });"
            "document.getElementById('own').addEventListener('click', function (e) {"
            " e.stopImmediatePropagation(); e.preventDefault(); location.href = '/third.html'; });"
            "</script></body></html>");
    server->page("/framed.html",
                 "<html><body><p><a id='framedForeign' href='" + foreign +
                     "/framed-foreign.html'>foreign</a></p>"
                     "<p><a id='framedSame' href='/framed-same.html'>same</a></p></body></html>");
    setEvent([&](Response::Event& e) { e.url = QUrl(server->base() + "/hidden.html"); });
    present();
    ASSERT_TRUE(pageReady(view(0), "/hidden.html"));
    // Waits until the frame's document has loaded and holds its links, since clickInFrame reads
    // its layout.
    ASSERT_TRUE(waitFor([&] {
        return js(view(0), "(function(){var d=document.getElementById('frame').contentDocument;"
                           "return !!(d && d.readyState==='complete' && d.getElementById('framedSame'));})()")
            .toBool();
    }));
    auto clickInFrame = [&](const QString& id) {
        click(view(0), id, Qt::LeftButton, Qt::NoModifier, "frame");
    };
    // Brings the exam tab forward after each new tab takes the front.
    auto backToExam = [&] { tab(0)->browserWindow()->windowController()->showWindow(); };
    // The exam page and its frame must both still be on their own addresses.
    auto examStays = [&] {
        return view(0)->url().path() == "/hidden.html" &&
               js(view(0), "document.getElementById('frame').contentWindow.location.pathname").toString() ==
                   "/framed.html";
    };

    // Each action below opens one more tab, so the counts run from 2 to 6.
    click(view(0), "stopped");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 2 && view(1) && view(1)->url().fileName() == "403.html"; }));
    EXPECT_EQ(tab(1)->url(), QUrl(server->foreign() + "/stopped.html"));
    EXPECT_TRUE(examStays());

    backToExam();
    click(view(0), "stoppedSame");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 3 && view(2) && view(2)->url().path() == "/stopped-same.html"; }));
    EXPECT_TRUE(examStays());

    backToExam();
    clickInFrame("framedForeign");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 4 && view(3) && view(3)->url().fileName() == "403.html"; }));
    EXPECT_EQ(tab(3)->url(), QUrl(server->foreign() + "/framed-foreign.html"));
    EXPECT_TRUE(examStays());

    backToExam();
    clickInFrame("framedSame");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 5 && view(4) && view(4)->url().path() == "/framed-same.html"; }));
    EXPECT_TRUE(examStays());

    backToExam();
    // A script navigation of the exam page to the refused host becomes a sixth tab showing the
    // denied page, and the exam page itself stays.
    js(view(0), "location.href = '" + server->foreign() + "/scripted.html'; 0");
    ASSERT_TRUE(
        waitFor([&] { return tabCount() == 6 && view(5) && view(5)->url().fileName() == "403.html"; }));
    EXPECT_TRUE(examStays());

    // A link the page handles itself stays with the page.
    backToExam();
    // The page's own handler navigates the exam tab, and no seventh tab opens.
    click(view(0), "own");
    ASSERT_TRUE(waitFor([&] { return view(0)->url().path() == "/third.html"; }));
    spin(300);
    EXPECT_EQ(tabCount(), 6u);

    // The foreign host is this server under another name, so zero hits shows that no request for
    // these paths was ever made.
    for (const char* path : {"/stopped.html", "/framed-foreign.html", "/scripted.html"})
        EXPECT_EQ(server->hits(path), 0) << path;
}

// Dropping text into a field is a paste: strict proctoring refuses it as well.
TEST_F(BrowserWeb, StrictProctoringRefusesTextDroppedIntoAField) {
    for (bool strict : {false, true}) {
        setEvent([strict](Response::Event& e) { e.proctorMethod = strict ? 1 : 0; });
        present();
        ASSERT_TRUE(pageReady(view(0), "/index.html"));
        const QVariantList c =
            js(view(0), "(function(){var r=document.getElementById('field').getBoundingClientRect();"
                        "return [r.left+r.width/2,r.top+r.height/2];})()")
                .toList();
        ASSERT_EQ(c.size(), 2);
        // The field's centre in the view's coordinates, where the drag ends.
        const QPoint at(int(c[0].toDouble()), int(c[1].toDouble()));
        QMimeData mime;
        mime.setText("dropped answer");
        // Enter, move and drop are sent to the view in the order a real drag delivers them, all
        // carrying the same text.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view(0), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view(0), &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(view(0), &drop);
        auto value = [&] { return js(view(0), "document.getElementById('field').value").toString(); };
        if (strict) {
            // A refused drop changes nothing, so the test waits a fixed time and then checks the
            // field is still empty.
            spin(800);
            EXPECT_EQ(value(), "");
        } else {
            EXPECT_TRUE(waitFor([&] { return value() == "dropped answer"; }))
                << "without strict proctoring the drop goes through: " << value().toStdString();
        }
        BrowserService::closeService();
        spin(50);
    }
}

TEST_F(BrowserWeb, KeyRulesAndPresentationWithoutLockdown) {
    QWidget dashboard;
    dashboard.resize(300, 200);
    dashboard.show();
    // An exam screen that also reports a dashboard window, which the browser moves out of the way
    // without lockdown.
    struct Screen : RecordingScreen {
        QWidget* board = nullptr;
        QWidget* dashboardWindow() const override { return board; }
    } withBoard;
    withBoard.board = &dashboard;
    // Replaces the service made in SetUp with one that reports to this screen.
    test::fresh<BrowserService>(BrowserHost{withBoard, BrowserHost::builtIn().chat, bridge, prompt});
    setEvent([](Response::Event& e) { e.proctorMethod = 0; });
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    EXPECT_FALSE(s.isLockedDown());
    EXPECT_TRUE(s.canLevelFullScreenMode);
    EXPECT_TRUE(s.canResizeWindow);
    BrowserTabGroup* group = s.initialWindowController->window()->group();
    EXPECT_TRUE(group->isFullScreen());
    EXPECT_FALSE(group->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Without lockdown the frame is full screen but not kept on top, and becoming the main window
    // minimises the dashboard.
    s.initialWindowController->windowDidBecomeMain();
    EXPECT_TRUE(dashboard.isMinimized()) << "without lockdown the dashboard goes out of the way";

    // Ctrl+L and Ctrl+Shift+L each print the address-field message and Ctrl+Alt+L does not, so the
    // captured output holds it twice. The count moves one character past each match.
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
    // Pressing Control and then Shift sets commandShiftPressed, and releasing Shift clears it,
    // before Control is released.
    QTest::keyPress(frame, Qt::Key_Control);
    QTest::keyPress(frame, Qt::Key_Shift, Qt::ControlModifier);
    EXPECT_TRUE(w->commandShiftPressed);
    QTest::keyRelease(frame, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(w->commandShiftPressed);
    QTest::keyRelease(frame, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(log().contains("has no X11 equivalent"));
    // The windows close while the screen they report to is still here.
    BrowserService::closeService();
    spin(50);
}

TEST_F(BrowserWeb, APageThatDoesNotLoadWithinAMinuteIsStopped) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    VirtualScheduler clock;
    // Installed after the exam page has loaded and before the slow load starts, so the minute for
    // that load is counted on the virtual clock.
    Scheduler::setShared(&clock);
    QString shown;
    QObject::connect(view(0), &WebView::loadFailureShown, [&](const QString& m) { shown = m; });
    view(0)->load(QUrl(server->base() + "/slow.html"));
    // The server holds /slow.html for 3 s, so the load is still running when the clock is
    // advanced.
    ASSERT_TRUE(waitFor([&] { return tab(0)->searchField()->isLoading(); }));
    // 59 s is not enough; one more second makes 60, and the load is stopped with the time-out
    // message.
    clock.advance(std::chrono::seconds(59));
    EXPECT_TRUE(shown.isEmpty());
    clock.advance(std::chrono::seconds(1));
    // The shared scheduler is put back before the checks.
    Scheduler::setShared(nullptr);
    EXPECT_EQ(shown, "Error: The request timed out.");
    EXPECT_FALSE(tab(0)->searchField()->isLoading());
}

// The toolbar: typed addresses are interpreted and checked against the address rules before any
// request; allowed web addresses are probed, and a probe answering a file the tab does not show
// also offers it for download. The tool buttons follow the event and open their panels above the
// full-screen browser.
TEST_F(BrowserWeb, ToolbarTypedAddressesProbeAndTools) {
    qputenv("ZELVAN_SEARCH_SERVICE", server->foreign().toUtf8());
    // No allowed websites in this event, so the toolbar has no allowed-websites button.
    setEvent([](Response::Event& e) { e.allowedWebsite.clear(); });
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    BrowserToolBar* bar = tab(0)->browserToolBar;
    ASSERT_TRUE(bar);
    // The icon from the site-icon service, here the green square this server answers with, is
    // shown for the page's host.
    EXPECT_TRUE(waitFor([&] { return bar->textFieldSearch->iconHost() == "127.0.0.1"; }))
        << "the page's site icon is shown in the address field";
    EXPECT_EQ(bar->textFieldSearch->imageViewIcon->pixmap().toImage().pixelColor(8, 8), QColor(Qt::green));
    EXPECT_TRUE(bar->buttonCalculator && bar->buttonChat);
    EXPECT_FALSE(bar->buttonAllowedWebsites || bar->buttonWord || bar->buttonExcel || bar->buttonQR);
    // Every toolbar button has an accessible name. A button with a title is at least 16 px wider
    // than its text; for example, a 40 px title needs a button 56 px wide.
    for (QPushButton* b : bar->findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString();
        // A title is shown whole, in the font it is drawn with.
        if (!b->text().isEmpty()) {
            EXPECT_GE(b->width(), QFontMetrics(b->font()).horizontalAdvance(b->text()) + 16)
                << b->text().toStdString();
        }
    }

    auto type = [&](const QString& text) {
        QLineEdit* field = tab(0)->searchField()->textField;
        field->setText(text);
        emit field->returnPressed();
    };
    const QString pdf = server->base() + "/doc.pdf";
    // The probe of a typed allowed address finds a file, which is offered once through the prompt.
    type(pdf);
    EXPECT_TRUE(waitFor([&] { return prompt.urls.contains(QUrl(pdf)); }));
    EXPECT_EQ(prompt.urls.size(), 1);

    type(server->base() + "/typed.html");
    EXPECT_TRUE(pageReady(view(0), "/typed.html"));
    EXPECT_EQ(prompt.urls.size(), 1) << "a page is shown, not offered";

    // Plain words become a search on the foreign service, which is refused before any request.
    type("some words");
    EXPECT_TRUE(waitFor([&] { return view(0)->url().fileName() == "403.html"; }));
    EXPECT_TRUE(log().contains("Permission not allowed for url `" + server->foreign() + "/?q=some"));
    // An address with a space is refused as typed.
    type("https://exa mple.com");
    EXPECT_TRUE(
        waitFor([&] { return log().contains("Permission not allowed for url `https://exa mple.com`"); }));
    spin(300);
    // The search root "/" had no request, so neither a search nor a probe reached the refused
    // host.
    EXPECT_EQ(server->hits("/"), 0) << "no request reaches a denied host, not even a probe";
    qunsetenv("ZELVAN_SEARCH_SERVICE");

    // The calculator panel is transient for the tab's window, so it opens above the full-screen
    // browser.
    QTest::mouseClick(bar->buttonCalculator, Qt::LeftButton);
    CalculatorVC* calculator = CalculatorVC::shared();
    ASSERT_TRUE(calculator);
    QWidget* panel = calculator->window();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->windowHandle()->transientParent(), tab(0)->window()->windowHandle());
    panel->close();

    BrowserService::closeService();
    spin(50);
    // A new browser for an event with an allowed website, two public websites, and the word, excel
    // and mobile tools, so every tool button appears.
    setEvent([&](Response::Event& e) {
        e.allowedWebsite = {QUrl(server->base())};
        e.publicWebList = {QUrl(server->base() + "/public.html"), QUrl("https://example.org/*")};
        e.canUseWordFile = e.canUseExcelFile = e.mobile = true;
    });
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    bar = tab(0)->browserToolBar;
    ASSERT_TRUE(bar->buttonAllowedWebsites && bar->buttonWord && bar->buttonExcel && bar->buttonQR);
    // Each tool button calls its exam-screen action, in click order.
    for (QPushButton* b : {bar->buttonWord, bar->buttonExcel, bar->buttonQR})
        QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(screen.tools, QStringList({"word", "excel", "qr"}));

    // The allowed-websites panel lists the exam link first and then the public websites, numbered
    // from 1, and the "*" is shown as given.
    QTest::mouseClick(bar->buttonAllowedWebsites, Qt::LeftButton);
    AllowedWebsitesVC* websites = AllowedWebsitesVC::shared();
    ASSERT_TRUE(websites);
    EXPECT_TRUE(websites->window()->isVisible());
    EXPECT_EQ(websites->window()->windowHandle()->transientParent(), tab(0)->window()->windowHandle());
    ASSERT_EQ(websites->rows().size(), 3);
    EXPECT_EQ(websites->rows()[0]->text(), "link 1: Exam Link");
    EXPECT_EQ(websites->rows()[1]->text(), "link 2: " + server->base() + "/public.html");
    EXPECT_EQ(websites->rows()[2]->text(), "link 3: https://example.org/*");
    // Pressing Space on a focused row opens its address in a new tab and hides the panel.
    websites->rows()[1]->setFocus();
    QTest::keyClick(websites->rows()[1], Qt::Key_Space);
    EXPECT_TRUE(waitFor([&] { return tabCount() == 2 && view(1) && pageReady(view(1), "/public.html"); }));
    EXPECT_FALSE(websites->window()->isVisible());
}

// The prompt before a download, on the tab's window: the save panel proposes the address's file
// name; a repeat asks first. The transfer carries the cookie a page received.
TEST_F(BrowserWeb, DownloadPromptAndPageCookies) {
    present();
    ASSERT_TRUE(pageReady(view(0), "/index.html"));
    // The page sets the session cookie that the download below needs.
    view(0)->load(QUrl(server->base() + "/cookie.html"));
    ASSERT_TRUE(
        waitFor([&] { return !BrowserCookies::shared().cookiesForUrl(QUrl(server->base())).isEmpty(); }));

    QTemporaryDir out;
    DownloadManager manager("Prompt Event");
    const QUrl url(server->base() + "/needs-cookie.bin");
    QWidget* window = tab(0)->tabWindow()->window();
    // Shows the save panel on the tab's window, with the file name taken from the address.
    askToDownload(url, tab(0)->tabWindow(), manager);
    auto* panel = window->findChild<QFileDialog*>("downloadSavePanel");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->labelText(QFileDialog::FileName), "File name");
    auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "needs-cookie.bin");
    const QString saved = out.path() + "/saved.bin";
    // A full path in the name field, and Return accepts the panel, starting a single transfer.
    name->setText(saved);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_EQ(manager.downloaders.size(), 1u);
    auto* d = manager.downloaders[0].get();
    // The transfer is waited on until it leaves the started state. "members only" in the file
    // shows that the cookie and the platform header were sent, since the server answers 403
    // otherwise.
    ASSERT_TRUE(waitFor([&] { return d->state != DownloadManager::State::started; }));
    EXPECT_EQ(d->state, DownloadManager::State::done);
    EXPECT_EQ(test::readFile(saved), "members only");

    // A second request for the same address first asks about the existing download. Cancel shows
    // no save panel; Download shows it again.
    for (const bool confirm : {false, true}) {
        askToDownload(url, tab(0)->tabWindow(), manager);
        auto* question = window->findChild<QMessageBox*>("existingDownloadQuestion");
        ASSERT_TRUE(question);
        EXPECT_EQ(question->text(), "Found existing Downloads");
        EXPECT_EQ(
            question->informativeText(),
            "You have an existing download for this file `saved.bin`. Are you sure to download the file?");
        for (QAbstractButton* b : question->buttons())
            if (b->text() == (confirm ? "Download" : "Cancel")) b->click();
        spin(50);
        auto* again = window->findChild<QFileDialog*>("downloadSavePanel");
        EXPECT_EQ(again != nullptr && again->isVisible(), confirm);
        // Any panel shown is closed before the next pass.
        if (again) again->close();
        spin(50);
    }
    // An address with no file name in its path is proposed as "Untitled".
    EXPECT_EQ(proposedFileName(QUrl(server->base() + "/")), "Untitled");
}
