// Ways out of the exam browser a student could try on a real X display, with real Chromium and
// real other programs: selected text read by another program through the primary selection, and
// finished downloads opened in the desktop's applications from the downloads list.
#include "BrowserTestSupport.h"
#include "browser/BrowserService.h"
#include "browser/BrowserToolBar.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/DownloadManager.h"
#include "browser/DownloadsPopover.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWebEngineView>
#include <httplib.h>

#include <gtest/gtest.h>
#include <thread>
#include <xcb/xcb.h>

using namespace zelvan;
using zelvan::test::js;
using zelvan::test::foreignGrabStatus;

namespace {

using test::waitFor;

const char* kQuestion = "Question 7: name the capital of Portugal";

const char* kPdf =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

class Server {
public:
    Server() {
        server_.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("<html><head><title>Exam</title></head><body style='font-size:24px'>"
                                        "<p id='question'>") +
                                kQuestion +
                                "</p><p><span id='word'>Lisbon</span> is a guess.</p>"
                                "<p><input id='field' style='width:300px'></p></body></html>",
                            "text/html");
        });
        server_.Get("/doc.pdf",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content(kPdf, "application/pdf"); });
        server_.Get("/notes.zip", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("PK\x05\x06", 4) + std::string(18, '\0'), "application/zip");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    QUrl url(const char* path) const { return QUrl(QString("http://127.0.0.1:%1%2").arg(port_).arg(path)); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

struct Output {
    int exitCode = -1;
    QString text;
};

// Runs a program to its end while this process keeps answering the display (another client
// asking for our selection needs our event loop).
Output run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return {};
    if (!input.isNull()) {
        p.write(input);
        p.closeWriteChannel();
    }
    waitFor([&] { return p.state() == QProcess::NotRunning; }, 20000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput())};
}

// What another program on the display reads as the primary selection.
Output primaryFromAnotherProgram() {
    return run("xclip", {"-o", "-selection", "primary"});
}

// A real pointer double click at a point of the screen (through the X server, as a mouse does).
void doubleClickAt(QPoint global) {
    const Output moved = run("xdotool", {"mousemove", "--sync", QString::number(global.x()),
                                         QString::number(global.y())});
    ASSERT_EQ(moved.exitCode, 0);
    ASSERT_EQ(run("xdotool", {"click", "--repeat", "2", "--delay", "80", "1"}).exitCode, 0);
}

class ExamBrowserEscape : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
        home = std::make_unique<test::TempHome>();
        // The browser shows its capture page while the screen is captured.
        test::fresh<BrowserService>(BrowserHost::builtIn(), &isRecording);
    }
    void TearDown() override {
        BrowserService::closeService();
        test::dropFresh<BrowserService>();  // it reads this fixture's capture state
        home.reset();
    }

    // An event whose exam page is the server's index page; strict proctoring and full lockdown
    // with proctorMethod 1, neither with 0.
    void present(int proctorMethod) {
        test::fresh<Logger>();
        test::fresh<Response>();
        Response::Event e;
        e.url = server.url("/index.html");
        e.withURL = true;
        e.proctorMethod = proctorMethod;
        e.eventName = "Escape Event";
        Response::shared()._event = e;
        BrowserService::startNewSession();
        BrowserService& s = BrowserService::shared();
        s.presentExamBrowser(nullptr);
        group = s.initialWindowController->window()->group();
        ASSERT_TRUE(waitFor([&] { return group->isVisible() && group->isFullScreen(); }));
        ASSERT_TRUE(waitFor([&] {
            return view(0) && view(0)->url() == server.url("/index.html") &&
                   js(view(0), "document.readyState === 'complete' && !!document.getElementById('word')").toBool();
        }));
    }
    BrowserVC* tab(std::size_t i) const {
        if (!group || i >= group->tabs().size() || !group->tabs()[i])
            return nullptr;
        return dynamic_cast<BrowserVC*>(group->tabs()[i]->contentViewController());
    }
    WebView* view(std::size_t i) const { return tab(i) ? tab(i)->webView.data() : nullptr; }
    // Where an element of the page is on the screen.
    QPoint onScreen(WebView* v, const QString& id) const {
        const QVariantList c =
            js(v, "(function(){var r=document.getElementById('" + id +
                      "').getBoundingClientRect();return [r.left+r.width/2,r.top+r.height/2];})()")
                .toList();
        if (c.size() != 2)
            return {};
        return v->mapToGlobal(QPoint(int(c[0].toDouble()), int(c[1].toDouble())));
    }

    std::unique_ptr<test::TempHome> home;
    Publishable<bool> isRecording{false};
    Server server;
    QPointer<BrowserTabGroup> group;
};

} // namespace

// Text selected in the exam page (by script and by a real double click) never becomes readable
// to other programs under strict proctoring, nor can another program hand text in through the
// primary selection; without strict proctoring, and once the browsers are closed, the selection
// works as usual.
TEST_F(ExamBrowserEscape, StrictProctoringKeepsThePrimarySelectionEmpty) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(clipboard->supportsSelection());
    for (int proctorMethod : {0, 1}) {
        SCOPED_TRACE(proctorMethod);
        const bool strict = proctorMethod != 0;
        present(proctorMethod);
        int changes = 0;
        QMetaObject::Connection counting =
            QObject::connect(clipboard, &QClipboard::selectionChanged, [&] { changes++; });

        // Selected with the mouse: a double click on a word.
        int before = changes;
        doubleClickAt(onScreen(view(0), "word"));
        ASSERT_TRUE(waitFor([&] { return js(view(0), "getSelection().toString().trim()").toString() == "Lisbon"; }));
        ASSERT_TRUE(waitFor([&] { return changes > before; })) << "the engine wrote the selection";
        Output read = primaryFromAnotherProgram();
        if (strict) {
            EXPECT_EQ(read.exitCode, 0) << "the application owns the selection";
            EXPECT_EQ(read.text.toStdString(), "");
        } else {
            EXPECT_EQ(read.text.toStdString(), "Lisbon");
        }

        // Selected with the keyboard: the whole page, question included.
        before = changes;
        ASSERT_EQ(run("xdotool", {"key", "ctrl+a"}).exitCode, 0);
        ASSERT_TRUE(waitFor([&] { return js(view(0), "getSelection().toString()").toString().contains(kQuestion); }));
        ASSERT_TRUE(waitFor([&] { return changes > before; }));
        read = primaryFromAnotherProgram();
        if (strict)
            EXPECT_EQ(read.text.toStdString(), "");
        else
            EXPECT_TRUE(read.text.contains(kQuestion)) << read.text.toStdString();

        if (strict) {
            // Another program offers text for a middle click: the application takes the selection
            // back at once, so that program loses it and ends.
            QProcess offer;
            offer.start("xclip", {"-i", "-quiet", "-selection", "primary"});
            ASSERT_TRUE(offer.waitForStarted(10000));
            offer.write("outside help");
            offer.closeWriteChannel();
            EXPECT_TRUE(waitFor([&] { return offer.state() == QProcess::NotRunning; }))
                << "the offer was never taken back";
            EXPECT_EQ(primaryFromAnotherProgram().text.toStdString(), "");

            // After the exam's browsers have closed, selected text is a selection again.
            bool closed = false;
            BrowserService::shared().closeBrowsers([&] { closed = true; });
            ASSERT_TRUE(waitFor([&] { return closed; }));
            QLineEdit field("afterwards");
            field.setWindowFlag(Qt::X11BypassWindowManagerHint);
            field.setGeometry(100, 100, 200, 40);
            field.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
            doubleClickAt(field.mapToGlobal(field.rect().center()));
            EXPECT_TRUE(waitFor([&] { return primaryFromAnotherProgram().text == "afterwards"; }));
        }
        QObject::disconnect(counting);
        BrowserService::closeService();
        ASSERT_TRUE(waitFor([&] { return group.isNull(); }));
    }
}

// The downloads list of the exam browser opens nothing outside it: a finished PDF opens as a tab
// of the exam browser, a finished zip stays in the list, "Show in folder" is disabled; no program
// of the desktop starts although one is registered for both kinds. The list lies inside the
// screen, whatever the place of the button it opens under.
TEST_F(ExamBrowserEscape, DownloadsOpenOnlyInsideTheExamBrowser) {
    // A desktop application registered for pdf, zip and folders that leaves a mark when started,
    // and an xdg-open on PATH that leaves one too.
    const QString marks = home->path() + "/marks";
    const QString handler = home->path() + "/standin.sh";
    test::writeFile(handler, QString("#!/bin/sh\necho \"handler $*\" >> '%1'\n").arg(marks).toUtf8());
    QFile::setPermissions(handler, QFile::permissions(handler) | QFileDevice::ExeUser);
    test::writeFile(home->path() + "/.local/share/applications/standin.desktop",
                    QString("[Desktop Entry]\nType=Application\nName=Stand-in\nExec=%1 %f\n"
                            "MimeType=application/pdf;application/zip;inode/directory;\n")
                        .arg(handler)
                        .toUtf8());
    test::writeFile(home->path() + "/.config/mimeapps.list",
                    "[Default Applications]\napplication/pdf=standin.desktop\napplication/zip=standin.desktop\n"
                    "inode/directory=standin.desktop\n");
    const QString bin = home->path() + "/bin";
    QDir().mkpath(bin);
    test::writeFile(bin + "/xdg-open",
                    QString("#!/bin/sh\necho \"xdg-open $*\" >> '%1'\nexec /usr/bin/xdg-open \"$@\"\n")
                        .arg(marks)
                        .toUtf8());
    QFile::setPermissions(bin + "/xdg-open", QFile::permissions(handler) | QFileDevice::ExeUser);
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ":" + oldPath);
    struct RestorePath {
        QByteArray path;
        ~RestorePath() { qputenv("PATH", path); }
    } restorePath{oldPath};

    present(1);
    const QString folder = home->path() + "/Downloads";
    QDir().mkpath(folder);
    DownloadManager& manager = DownloadManager::shared();
    auto* pdf = manager.add(server.url("/doc.pdf"), folder + "/doc.pdf");
    auto* zip = manager.add(server.url("/notes.zip"), folder + "/notes.zip");
    ASSERT_TRUE(waitFor([&] { return pdf->state == DownloadManager::State::done && zip->state == DownloadManager::State::done; }));

    // The stand-in really is what the desktop starts for these files.
    ASSERT_EQ(run("xdg-open", {folder + "/notes.zip"}).exitCode, 0);
    ASSERT_TRUE(waitFor([&] { return test::readFile(marks).contains("handler " + folder + "/notes.zip"); }));
    QFile::remove(marks);

    // The list opens under the toolbar's Downloads button, inside the screen.
    QPushButton* button = tab(0)->browserToolBar->buttonDownloads;
    ASSERT_TRUE(button && button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    DownloadsPopover* list = nullptr;
    ASSERT_TRUE(waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* p = qobject_cast<DownloadsPopover*>(w); p && p->isVisible())
                list = p;
        return list != nullptr;
    }));
    const QRect area = button->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(list->frameGeometry())) << list->frameGeometry().x() << "," << list->frameGeometry().width();
    ASSERT_EQ(list->rows.size(), 2);
    for (const auto& row : list->rows) {
        EXPECT_FALSE(row.button->isEnabled());
        EXPECT_EQ(row.button->accessibleName(), "Show in folder " + row.transfer->saveName());
    }

    // The zip: a double click and its row button start nothing and open no tab.
    doubleClickAt(list->rows[1].view->mapToGlobal(list->rows[1].view->rect().center()));
    list->didTapped(1);
    list->didTapped(0);
    EXPECT_TRUE(list->isVisible()) << "nothing was opened";
    EXPECT_EQ(group->tabs().size(), 1u);

    // The PDF: a tab of the exam browser shows it.
    doubleClickAt(list->rows[0].view->mapToGlobal(list->rows[0].view->rect().center()));
    const QUrl file = QUrl::fromLocalFile(folder + "/doc.pdf");
    ASSERT_TRUE(waitFor([&] { return group->tabs().size() == 2u && view(1); }));
    EXPECT_TRUE(waitFor([&] {
        return view(1)->url() == file &&
               js(view(1), "document.readyState === 'complete' && document.contentType").toString() ==
                   "application/pdf";
    })) << view(1)->url().toString().toStdString();
    EXPECT_EQ(group->current(), group->tabs()[1].data());
    EXPECT_FALSE(list->isVisible());
    EXPECT_FALSE(tab(1)->browserToolBar->buttonRefresh->isEnabled()) << "the file is not reloaded";
    // While another program records the screen the tab shows the capture page, then the file again.
    isRecording.setValue(true);
    EXPECT_TRUE(waitFor([&] { return view(1)->url().fileName() == "Rec.html"; }));
    isRecording.setValue(false);
    EXPECT_TRUE(waitFor([&] { return view(1)->url() == file; })) << view(1)->url().toString().toStdString();

    // The allowance belonged to that tab: the same file address in another tab is refused.
    tab(0)->openTab(file);
    // (A tab opens beside the tab it comes from.)
    ASSERT_TRUE(waitFor([&] { return group->tabs().size() == 3u && view(1) && view(2); }));
    EXPECT_TRUE(waitFor([&] { return view(1)->url().fileName() == "403.html"; }))
        << view(1)->url().toString().toStdString();
    EXPECT_EQ(view(2)->url(), file);

    // Keyboard: Return on a row does what a double click does (the zip: nothing).
    list->showBelow(button);
    ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
    list->rows[1].view->setFocus();
    QTest::keyClick(list->rows[1].view, Qt::Key_Return);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(group->tabs().size(), 3u);
    list->close();

    // The list fits the screen for buttons at its right edge and in its bottom right corner.
    for (QPoint at : {QPoint(area.right() - 30, area.top() + 40), QPoint(area.right() - 30, area.bottom() - 30)}) {
        QWidget anchor(nullptr, Qt::ToolTip);
        anchor.setGeometry(QRect(at, QSize(24, 24)));
        anchor.show();
        ASSERT_TRUE(waitFor([&] { return anchor.isVisible() && anchor.mapToGlobal(QPoint(0, 0)) == at; }));
        list->showBelow(&anchor);
        ASSERT_TRUE(waitFor([&] { return list->isVisible(); }));
        EXPECT_TRUE(area.contains(list->frameGeometry()))
            << at.x() << "," << at.y() << " -> " << list->frameGeometry().x() << "," << list->frameGeometry().y();
        list->close();
    }

    // No program of the desktop was started through all of this.
    EXPECT_EQ(test::readFile(marks).toStdString(), "");
    EXPECT_FALSE(QFileInfo::exists(marks));
}
