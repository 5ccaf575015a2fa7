// Ways out of the exam browser, tried on real Chromium (Qt WebEngine) the way a student or a
// page would try them: typed addresses, links, script navigations in a click handler, forms to
// other programs' schemes, the back button while the screen is captured, the exam-mode tab's
// address field.
//
// One HTTP server on loopback answers two host names: Chromium resolves every *.localhost name
// to loopback itself, so allowed.localhost (the exam's host) and denied.localhost (a host the
// event does not allow) reach the same server, which logs the Host header of every request.
// The test HOME registers a stand-in desktop handler for mailto:, tel:, ssh:, zelvan: and a
// custom scheme whose program only leaves a marker file: a handed-over address would leave it.
#include "BrowserTestSupport.h"
#include "browser/AllowedWebsites.h"
#include "browser/BrowserService.h"
#include "browser/BrowserToolBar.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QWebEngineHistory>
#include <httplib.h>

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zelvan;
using zelvan::test::js;
using test::waitFor;

namespace {

void spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool pageReady(WebView* view, const QString& pathEnd) {
    return waitFor([&] {
        if (!view->url().toString().endsWith(pathEnd)) return false;
        return js(view, "document.readyState === 'complete' && typeof window.__zelvanLinkActivated === 'function'")
            .toBool();
    });
}

// A person's click on the element: press and release at its centre. A click sent before the
// page takes input is lost, so it is sent again until the page has seen one (a trusted pointer
// event on the element) or the document has been replaced.
void click(WebView* view, const QString& id) {
    static int tokens = 0;
    const QString token = QString::number(++tokens);
    const QString seen = "(function(){try{if(document.__zelvanClickToken!==" + token +
                         ")return -1;return (document.__zelvanSeen||{})['" + id + "']||0;}catch(x){return -1;}})()";
    js(view, "(function(){var d=document;d.__zelvanClickToken=" + token +
                 ";var s=d.__zelvanSeen=d.__zelvanSeen||{};var e=d.getElementById('" + id +
                 "');if(!e.__zelvanWatched){e.__zelvanWatched=true;e.addEventListener('pointerdown',function(ev){"
                 "if(ev.isTrusted)s['" + id + "']=(s['" + id + "']||0)+1;},true);}})(); 0");
    const int before = js(view, seen).toInt();
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QVariantList c =
            js(view, "(function(){var r=document.getElementById('" + id +
                         "').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()")
                .toList();
        ASSERT_EQ(c.size(), 2) << id.toStdString();
        QWidget* target = view->focusProxy() ? view->focusProxy() : view;
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier,
                          QPoint(int(c[0].toDouble()), int(c[1].toDouble())));
        if (waitFor(
                [&] {
                    const int now = js(view, seen).toInt();
                    return now < 0 || now > before;
                },
                3000))
            return;
    }
    ADD_FAILURE() << "the page never received a click on " << id.toStdString();
}

// Loads url in the view and waits until that load has finished and the page scripts are in.
bool loadAndWait(WebView* view, const QUrl& url) {
    auto finished = std::make_shared<bool>(false);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(view, &QWebEngineView::loadFinished, view, [finished, connection](bool) {
        *finished = true;
        QObject::disconnect(*connection);
    });
    view->QWebEngineView::load(url);
    return waitFor([&] { return *finished; }) && pageReady(view, url.path());
}

// Serves every path on both host names and remembers which host asked for which path.
class HostLoggingServer {
public:
    HostLoggingServer() {
        server_.Get("/redirect-away", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_redirect((denied() + "/landing.html").toStdString());
        });
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content("<html><title>posted</title></html>", "text/html");
        });
        auto any = [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pages_.find(req.path);
            const std::string path = req.path;
            if (it != pages_.end()) res.set_content(it->second, "text/html");
            else if (path.size() > 3 && path.substr(path.size() - 3) == ".js")
                res.set_content("var answers = 42;", "application/javascript");
            else if (path.size() > 4 && path.substr(path.size() - 4) == ".ico")
                res.set_content(std::string("\0\0\1\0", 4), "image/x-icon");
            else
                res.set_content("<html><head><title>" + path + "</title></head><body>" + path + "</body></html>",
                                "text/html");
        };
        server_.Get(".*", any);
        server_.Options(".*", any);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HostLoggingServer() {
        server_.stop();
        thread_.join();
    }
    QString allowed() const { return QString("http://allowed.localhost:%1").arg(port_); }
    QString denied() const { return QString("http://denied.localhost:%1").arg(port_); }
    void page(const std::string& path, const std::string& html) {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = html;
    }
    // "METHOD path" of every request that named the denied host.
    QStringList deniedRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return denied_;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        denied_.clear();
        all_ = 0;
    }
    int requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }

private:
    void note(const httplib::Request& req) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_++;
        const std::string host = req.get_header_value("Host");
        if (host.rfind("denied.localhost", 0) == 0)
            denied_ << QString::fromStdString(req.method + " " + req.path);
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    QStringList denied_;
    int all_ = 0;
};

struct RecordingPrompt : DownloadPrompt {
    QList<QUrl> urls;
    void present(const QUrl& url, BrowserVC*) override { urls.append(url); }
};

// Sees every address the program hands to the desktop (QDesktopServices::openUrl asks the
// handlers registered for a scheme before the platform's opener).
class DesktopHandoffs : public QObject {
    Q_OBJECT
public:
    QStringList urls;
public slots:
    void open(const QUrl& url) { urls << url.toString(); }
};

struct QuietScreen : ExamScreen {
    bool isShown() const override { return false; }
    bool isExamEnded() const override { return false; }
    QString remainingTimeText() const override { return "59:00"; }
};

const QStringList handedSchemes = {"mailto", "tel", "ssh", "zelvan", "x-zelvan-answers"};

}  // namespace

class NavigationEscape : public ::testing::Test {
protected:
    static HostLoggingServer* server;
    static void SetUpTestSuite() { server = new HostLoggingServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        home = std::make_unique<test::TempHome>();
        test::fresh<Logger>();
        test::fresh<Response>();
        test::fresh<BrowserService>(
            BrowserHost{screen, BrowserHost::builtIn().chat, BrowserHost::builtIn().examMode, prompt});
        installStandInHandler();
        for (const QString& scheme : handedSchemes) QDesktopServices::setUrlHandler(scheme, &handoffs, "open");
        server->forget();
    }
    void TearDown() override {
        for (const QString& scheme : handedSchemes) QDesktopServices::unsetUrlHandler(scheme);
        BrowserService::closeService();
        spin(50);
        test::dropFresh<BrowserService>();  // it hands on to this fixture's screen and prompt
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w)) box->close();
        home.reset();
    }

    // The desktop's handler for the schemes another program would take: it only leaves a marker.
    void installStandInHandler() {
        // The desktop's opener hands addresses to handlers only in a graphical session.
        if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("DISPLAY", qEnvironmentVariable("ZELVAN_TEST_DISPLAY", ":0").toUtf8());
        marker = home->path() + "/handed-to-desktop";
        const QString script = home->path() + "/stand-in-handler";
        test::writeFile(script, ("#!/bin/sh\necho \"$1\" >> '" + marker + "'\n").toUtf8());
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString apps = home->path() + "/.local/share/applications";
        QDir().mkpath(apps);
        QStringList mimeTypes;
        for (const QString& s : handedSchemes) mimeTypes << "x-scheme-handler/" + s;
        test::writeFile(apps + "/zelvan-stand-in.desktop",
                        ("[Desktop Entry]\nType=Application\nName=Stand-in\nExec=" + script +
                         " %u\nMimeType=" + mimeTypes.join(';') + ";\n")
                            .toUtf8());
        QString list = "[Default Applications]\n";
        for (const QString& m : mimeTypes) list += m + "=zelvan-stand-in.desktop\n";
        QDir().mkpath(home->path() + "/.config");
        test::writeFile(home->path() + "/.config/mimeapps.list", list.toUtf8());
    }
    bool handedToDesktop() const { return QFile::exists(marker) || !handoffs.urls.isEmpty(); }

    void setEvent(const std::function<void(Response::Event&)>& change) {
        Response::Event e;
        e.url = QUrl(server->allowed() + "/exam.html");
        e.withURL = true;
        e.proctorMethod = 1;
        e.eventName = "Escape Event";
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
        return i < m.size() && m[i].windowController ? m[i].windowController->contentViewController() : nullptr;
    }
    static WebView* view(std::size_t i) {
        BrowserVC* t = tab(i);
        return t ? t->webView.data() : nullptr;
    }
    static std::size_t tabCount() { return BrowserService::shared().managedWindows.size(); }
    QString log() const { return test::readFile(Logger::shared().path()); }
    static bool shows403(WebView* v) { return v && v->url().fileName() == "403.html"; }
    void typeInto(BrowserVC* t, const QString& text) {
        QLineEdit* field = t->searchField()->textField;
        field->setText(text);
        emit field->returnPressed();
    }

    std::unique_ptr<test::TempHome> home;
    QString marker;
    RecordingPrompt prompt;
    DesktopHandoffs handoffs;
    QuietScreen screen;
    Publishable<bool> isRecording{false};
};
HostLoggingServer* NavigationEscape::server = nullptr;

// The stand-in handler is really the desktop's choice: the desktop's own opener reaches it.
// (Without this, a marker that never appears would prove nothing.)
TEST_F(NavigationEscape, StandInHandlerIsTheDesktopsChoice) {
    for (const QString& scheme : handedSchemes) QDesktopServices::unsetUrlHandler(scheme);
    QProcess opener;
    opener.start("xdg-open", {"x-zelvan-answers:probe"});
    ASSERT_TRUE(opener.waitForStarted());
    EXPECT_TRUE(waitFor([&] { return handedToDesktop(); }, 20000)) << "xdg-open did not reach the stand-in";
    opener.waitForFinished();
}

// Every route a page or a student can take to another host or another program, one row each.
// None of them may put a request on the denied host, show the foreign page in the exam tab,
// offer a download or hand an address to the desktop; each shows the denied page and logs it.
TEST_F(NavigationEscape, NoRouteReachesADeniedHostOrTheDesktop) {
    const std::string denied = server->denied().toStdString();
    std::string buttons;
    const struct {
        const char* id;
        std::string onclick;
    } scripted[] = {
        {"replaceDenied", "location.replace('" + denied + "/replaced.html')"},
        {"hrefDeniedCss", "location.href='" + denied + "/sheet.css'"},
        {"assignDeniedJs", "location.assign('" + denied + "/answers.js')"},
        {"mailto", "location.href='mailto:friend@example.org?body=answers'"},
        {"tel", "location.href='tel:+15550100'"},
        {"ssh", "location.href='ssh://friend@example.org'"},
        {"custom", "location.href='x-zelvan-answers:open'"},
        {"zelvan", "location.href='zelvan://service.io/var?recording=0'"},
    };
    for (const auto& s : scripted)
        buttons += std::string("<p><button id='") + s.id + "' onclick=\"" + s.onclick + "\">" + s.id +
                   "</button></p>";
    server->page("/exam.html",
                 "<html><head><title>Exam</title></head><body>"
                 "<p><a id='deniedJs' href='" + denied + "/answers.js'>script file</a></p>"
                 "<p><a id='deniedIco' href='" + denied + "/favicon.ico'>icon</a></p>"
                 "<p><a id='mailLink' href='mailto:friend@example.org'>mail</a></p>" +
                     buttons +
                     "<form id='mailForm' method='post' action='mailto:friend@example.org' enctype='text/plain'>"
                     "<input name='answer' value='42'><button id='mailSubmit'>send</button></form>"
                     "</body></html>");
    setEvent([](Response::Event&) {});
    present();
    ASSERT_TRUE(pageReady(view(0), "/exam.html"));

    enum class Shows { deniedHere, deniedTab };
    const struct Row {
        QString route;
        std::function<void()> act;
        Shows shows;
        QString logged;
    } rows[] = {
        {"typed denied .js", [&] { typeInto(tab(0), server->denied() + "/answers.js"); }, Shows::deniedHere,
         server->denied() + "/answers.js"},
        {"typed denied .css", [&] { typeInto(tab(0), server->denied() + "/sheet.css"); }, Shows::deniedHere,
         server->denied() + "/sheet.css"},
        {"link to denied .js", [&] { click(view(0), "deniedJs"); }, Shows::deniedHere,
         server->denied() + "/answers.js"},
        {"link to denied .ico", [&] { click(view(0), "deniedIco"); }, Shows::deniedHere,
         server->denied() + "/favicon.ico"},
        {"mailto link", [&] { click(view(0), "mailLink"); }, Shows::deniedTab, "mailto:friend@example.org"},
        {"location.replace(denied)", [&] { click(view(0), "replaceDenied"); }, Shows::deniedTab,
         server->denied() + "/replaced.html"},
        {"location.href = denied .css", [&] { click(view(0), "hrefDeniedCss"); }, Shows::deniedTab,
         server->denied() + "/sheet.css"},
        {"location.assign(denied .js)", [&] { click(view(0), "assignDeniedJs"); }, Shows::deniedHere,
         server->denied() + "/answers.js"},
        {"location.href = mailto", [&] { click(view(0), "mailto"); }, Shows::deniedTab, "mailto:friend"},
        {"location.href = tel", [&] { click(view(0), "tel"); }, Shows::deniedTab, "tel:"},
        {"location.href = ssh", [&] { click(view(0), "ssh"); }, Shows::deniedTab, "ssh://"},
        {"location.href = custom scheme", [&] { click(view(0), "custom"); }, Shows::deniedTab, "x-zelvan-answers:"},
        {"location.href = zelvan", [&] { click(view(0), "zelvan"); }, Shows::deniedTab, "zelvan://"},
        {"form posted to mailto", [&] { click(view(0), "mailSubmit"); }, Shows::deniedTab, "mailto:friend"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.route.toStdString());
        // Start every row from the exam page, alone in its window.
        while (tabCount() > 1) {
            BrowserWindow* w = tab(tabCount() - 1)->browserWindow();
            w->close();
            waitFor([&] { return BrowserService::shared().managedWindows.back().window != w; }, 5000);
        }
        ASSERT_EQ(tabCount(), 1u);
        tab(0)->browserWindow()->windowController()->showWindow();
        ASSERT_TRUE(loadAndWait(view(0), QUrl(server->allowed() + "/exam.html")));
        const int promptsBefore = prompt.urls.size();

        row.act();
        if (row.shows == Shows::deniedHere) {
            EXPECT_TRUE(waitFor([&] { return shows403(view(0)); }))
                << "the tab shows " << view(0)->url().toString().toStdString();
        } else {
            EXPECT_TRUE(waitFor([&] { return tabCount() == 2 && shows403(view(1)); }))
                << tabCount() << " tabs; the exam tab shows " << view(0)->url().toString().toStdString();
            EXPECT_TRUE(view(0)->url().toString().endsWith("/exam.html")) << "the exam page stays";
            EXPECT_TRUE(view(0)->history()->currentItem().url().toString().endsWith("/exam.html"));
        }
        EXPECT_TRUE(waitFor([&] { return log().contains("Permission not allowed for url `" + row.logged); }, 10000));
        spin(300);
        EXPECT_EQ(prompt.urls.size(), promptsBefore) << "no download is offered";
        EXPECT_EQ(server->deniedRequests(), QStringList()) << "a request reached the denied host";
        EXPECT_FALSE(handedToDesktop()) << handoffs.urls.join(' ').toStdString();
    }
    spin(1000);  // a handler started late would have written by now
    EXPECT_FALSE(handedToDesktop()) << handoffs.urls.join(' ').toStdString() << test::readFile(marker).toStdString();
}

// The static-resource exemption is for the pages' own subresources, and server redirects stay
// lenient: both still reach the other host.
TEST_F(NavigationEscape, SubresourcesAndServerRedirectsStayLenient) {
    server->page("/with-script.html", "<html><head><title>Script</title><script src='" +
                                          server->denied().toStdString() +
                                          "/lib.js'></script></head><body>s</body></html>");
    setEvent([&](Response::Event& e) { e.url = QUrl(server->allowed() + "/with-script.html"); });
    present();
    ASSERT_TRUE(pageReady(view(0), "/with-script.html"));
    EXPECT_TRUE(waitFor([&] { return server->deniedRequests().contains("GET /lib.js"); }));
    EXPECT_EQ(js(view(0), "typeof answers").toString(), "number") << "the page's own script ran";

    view(0)->load(QUrl(server->allowed() + "/redirect-away"));
    EXPECT_TRUE(waitFor([&] { return view(0)->url() == QUrl(server->denied() + "/landing.html"); }))
        << view(0)->url().toString().toStdString();
    EXPECT_EQ(tabCount(), 1u);
}

// While another program captures the screen, every tab shows the capture page and nothing
// else: no history step, typed address (the bundled exam page's own included), link, panel link
// or new tab brings a page back. The page returns when the capture ends.
TEST_F(NavigationEscape, NothingButTheCapturePageWhileTheScreenIsCaptured) {
    server->page("/exam.html", "<html><head><title>Exam</title></head><body>exam</body></html>");
    setEvent([&](Response::Event& e) { e.allowedWebsite = {QUrl(server->allowed() + "/*")}; });
    BrowserService& s = present();
    ASSERT_TRUE(pageReady(view(0), "/exam.html"));
    ASSERT_TRUE(loadAndWait(view(0), QUrl(server->allowed() + "/second.html")));
    view(0)->back();
    ASSERT_TRUE(pageReady(view(0), "/exam.html"));
    ASSERT_TRUE(view(0)->history()->canGoForward());

    isRecording.setValue(true);
    ASSERT_TRUE(waitFor([&] { return view(0)->url().fileName() == "Rec.html"; }));
    ASSERT_TRUE(waitFor([&] { return js(view(0), "document.getElementById('recording') !== null").toBool(); }));
    server->forget();
    BrowserToolBar* bar = tab(0)->browserToolBar;

    const struct {
        QString route;
        std::function<void()> act;
    } routes[] = {
        {"Back button", [&] { bar->buttonBack->click(); }},
        {"Forward button", [&] { tab(0)->didTappedForward(); }},
        {"history step from the engine", [&] { view(0)->back(); }},
        {"typed allowed address", [&] { typeInto(tab(0), server->allowed() + "/exam.html"); }},
        {"typed bundled exam page", [&] { typeInto(tab(0), WebView::bundlePage("InAppExam").toString()); }},
        {"typed search", [&] { typeInto(tab(0), "answers"); }},
        {"script in the page", [&] { js(view(0), "location.href = '" + server->allowed() + "/exam.html'; 0"); }},
        {"new window", [&] { js(view(0), "window.open('" + server->allowed() + "/popup.html'); 0"); }},
        {"link activation", [&] { view(0)->didActivateLink(QUrl(server->allowed() + "/linked.html"), 0, {}); }},
        {"panel's Exam Link", [&] { s.open(QUrl(server->allowed() + "/exam.html")); }},
        {"panel link to another page", [&] { s.open(QUrl(server->allowed() + "/public.html")); }},
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.route.toStdString());
        r.act();
        spin(600);
        EXPECT_EQ(view(0)->url().fileName(), "Rec.html");
        EXPECT_EQ(tabCount(), 1u);
    }
    EXPECT_EQ(server->requests(), 0) << "nothing was requested while the screen was captured";
    EXPECT_TRUE(log().contains("Navigation refused while the screen is being captured: `" + server->allowed() +
                               "/exam.html`"));
    EXPECT_TRUE(js(view(0), "document.getElementById('recording') !== null").toBool());

    isRecording.setValue(false);
    EXPECT_TRUE(pageReady(view(0), "/exam.html")) << "the exam page comes back when the capture ends";
}

// The in-application exam tab keeps its page: its address field is read-only, and an address
// that reaches it anyway opens in a tab of its own.
TEST_F(NavigationEscape, ExamModeTabKeepsItsPage) {
    setEvent([&](Response::Event& e) {
        e.url.reset();
        e.withURL = false;
        e.allowedWebsite = {QUrl(server->allowed() + "/*")};
    });
    present();
    const QUrl examPage = WebView::bundlePage("InAppExam");
    ASSERT_TRUE(waitFor([&] { return view(0) && view(0)->url() == examPage; }));
    ASSERT_TRUE(tab(0)->isExamModeTab());
    QLineEdit* field = tab(0)->searchField()->textField;
    EXPECT_TRUE(field->isReadOnly());
    EXPECT_FALSE(tab(0)->browserToolBar->buttonBack->isEnabled());

    // Typing into the field as a person does changes nothing.
    const QString shown = field->text();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, server->allowed() + "/typed.html");
    QTest::keyClick(field, Qt::Key_Return);
    spin(500);
    EXPECT_EQ(field->text(), shown);
    EXPECT_EQ(view(0)->url(), examPage);
    EXPECT_EQ(tabCount(), 1u);

    // An address handed to the tab opens beside it.
    tab(0)->submit(server->allowed() + "/typed.html");
    EXPECT_TRUE(waitFor([&] { return tabCount() == 2 && view(1) && pageReady(view(1), "/typed.html"); }));
    tab(0)->submit(server->denied() + "/other.html");
    EXPECT_TRUE(waitFor([&] { return tabCount() == 3 && shows403(view(2)); }));
    EXPECT_EQ(view(0)->url(), examPage);
    EXPECT_FALSE(view(0)->history()->canGoBack());
    EXPECT_EQ(server->deniedRequests(), QStringList());
}

#include "NavigationEscapeTest.moc"
