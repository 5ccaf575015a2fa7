// Full lockdown on a real X display: the exam frame is full screen, stays on top and holds the
// keyboard, so that no other client can take it; closing the browsers gives the keyboard back.
#include "BrowserTestSupport.h"
#include "browser/BrowserService.h"
#include "browser/AllowedWebsites.h"
#include "browser/BrowserVC.h"
#include "browser/Calculator.h"
#include "browser/BrowserWindow.h"
#include "browser/DownloadManager.h"
#include "browser/DownloadsPopover.h"
#include "browser/BrowserToolBar.h"
#include "browser/ScreenCovers.h"
#include "core/Logger.h"
#include "platform/KeyboardGrab.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "support/WindowStacking.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <functional>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace zelvan;
using zelvan::test::foreignGrabStatus;

namespace {

using test::waitFor;

// A strictly proctored event (full lockdown) whose exam page is one of the bundled pages.
void lockdownEvent() {
    test::fresh<Logger>();
    test::fresh<Response>();
    Response::Event e;
    e.url = QUrl("file:///nonexistent/start.html");
    e.withURL = true;
    e.proctorMethod = 1;
    Response::shared()._event = e;
}

} // namespace

TEST(BrowserX11, FullLockdownHoldsTheKeyboardUntilTheBrowsersClose) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    test::TempHome home;
    lockdownEvent();

    // Inside a Wayland session the grab cannot keep the compositor's shortcuts: the log says so.
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-exam-test");
    BrowserService& s = BrowserService::shared();
    s.presentExamBrowser(nullptr);
    BrowserTabGroup* group = s.initialWindowController->window()->group();
    ASSERT_TRUE(waitFor([&] { return group->isVisible() && group->isFullScreen(); }));
    if (wayland.isNull())
        qunsetenv("WAYLAND_DISPLAY");
    else
        qputenv("WAYLAND_DISPLAY", wayland);
    EXPECT_TRUE(test::readFile(Logger::shared().path()).contains("Lockdown in a Wayland session"));
    EXPECT_TRUE(s.isLockedDown());
    EXPECT_TRUE(group->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(waitFor([&] { return group->isKeyboardGrabbed(); }));
    EXPECT_EQ(foreignGrabStatus(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    if (QGuiApplication::screens().size() == 1) {
        EXPECT_TRUE(group->screenCovers()->isActive());
        EXPECT_TRUE(group->screenCovers()->covers().empty()) << "one screen: nothing to cover";
    }

    QPointer<BrowserTabGroup> frame(group);
    bool done = false;
    s.closeBrowsers([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done && frame.isNull(); }));
    EXPECT_EQ(foreignGrabStatus(), XCB_GRAB_STATUS_SUCCESS);
}

// Every popup that opens above the locked exam (a menu, a page-style list, the downloads list)
// takes the keyboard for itself while it is open and releases it as it closes; the exam's grab
// must be back afterwards, whichever way the popup closed. A grab that goes away behind the
// program's back is taken back by the watch, with one log line.
TEST(BrowserX11, PopupsAndLostGrabsLeaveTheKeyboardLockAsTheyFoundIt) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    test::TempHome home;
    lockdownEvent();
    BrowserService::startNewSession();  // after an earlier exam's browsers closed
    BrowserService& s = BrowserService::shared();
    s.presentExamBrowser(nullptr);
    BrowserTabGroup* group = s.initialWindowController->window()->group();
    ASSERT_TRUE(waitFor([&] { return group->isVisible() && group->isFullScreen() && group->isKeyboardGrabbed(); }));
    ASSERT_EQ(foreignGrabStatus(), XCB_GRAB_STATUS_ALREADY_GRABBED);

    struct Case {
        const char* name;
        std::function<QWidget*()> open;
        std::function<void(QWidget*)> close;
    };
    auto pressEscape = [](QWidget* popup) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(popup, &press);
    };
    const std::vector<Case> cases{
        {"menu closed with Esc",
         [&] {
             auto* menu = new QMenu(group);
             menu->addAction("Copy");
             menu->setAttribute(Qt::WA_DeleteOnClose);
             menu->popup(group->geometry().center());
             return static_cast<QWidget*>(menu);
         },
         pressEscape},
        {"list of a combo box closed by a choice",
         [&] {
             auto* box = new QComboBox(group);
             box->addItems({"a", "b"});
             box->show();
             box->showPopup();
             return static_cast<QWidget*>(box);
         },
         [](QWidget* box) { static_cast<QComboBox*>(box)->hidePopup(); }},
        {"downloads list closed with Esc",
         [&] {
             auto* popover = new DownloadsPopover(DownloadManager::shared(), group);
             popover->setAttribute(Qt::WA_DeleteOnClose);
             popover->showBelow(group->current()->toolbar());
             return static_cast<QWidget*>(popover);
         },
         pressEscape},
        {"downloads list closed by a click outside",
         [&] {
             auto* popover = new DownloadsPopover(DownloadManager::shared(), group);
             popover->setAttribute(Qt::WA_DeleteOnClose);
             popover->showBelow(group->current()->toolbar());
             return static_cast<QWidget*>(popover);
         },
         [](QWidget* popover) {
             // What Qt does with a press outside an open popup.
             QMouseEvent click(QEvent::MouseButtonPress, QPointF(-5, -5), popover->mapToGlobal(QPointF(-5, -5)),
                               Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(popover, &click);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<QWidget> w = c.open();
        ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() != nullptr; }));
        c.close(w);
        ASSERT_TRUE(waitFor([] { return QApplication::activePopupWidget() == nullptr; }));
        EXPECT_TRUE(waitFor([] { return foreignGrabStatus() == XCB_GRAB_STATUS_ALREADY_GRABBED; }, 10000))
            << "another client could take the keyboard after the popup closed";
        if (w && !w->testAttribute(Qt::WA_DeleteOnClose))
            delete w;
    }
    EXPECT_FALSE(test::readFile(Logger::shared().path()).contains("Keyboard lock lost"))
        << "a popup closing is expected: the grab comes back without the watch";

    // Released behind the program's back: the watch finds it gone and takes it back, once logged.
    platform::KeyboardGrab::release();
    EXPECT_TRUE(waitFor([] { return foreignGrabStatus() == XCB_GRAB_STATUS_ALREADY_GRABBED; }, 10000));
    EXPECT_EQ(test::readFile(Logger::shared().path()).count("Keyboard lock lost: taking it back"), 1);
    EXPECT_TRUE(group->isKeyboardHeld());

    QPointer<BrowserTabGroup> frame(group);
    bool done = false;
    s.closeBrowsers([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done && frame.isNull(); }));
    EXPECT_EQ(foreignGrabStatus(), XCB_GRAB_STATUS_SUCCESS);
}

// The toolbar's panels, opened by a real click on the locked full-screen exam: the window manager
// stacks each above the exam (else the student sees nothing open), and the exam keeps the keyboard.
TEST(BrowserX11, ToolPanelsOpenAboveTheLockedExamAndLeaveTheKeyboardLock) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    ASSERT_FALSE(xdotool.isEmpty()) << "needs xdotool (scripts/install-deps.sh)";
    test::TempHome home;
    lockdownEvent();
    Response::shared()._event->allowedWebsite = {QUrl("https://example.org/")};
    BrowserService::startNewSession();
    BrowserService& s = BrowserService::shared();
    s.presentExamBrowser(nullptr);
    BrowserTabGroup* group = s.initialWindowController->window()->group();
    ASSERT_TRUE(waitFor([&] { return group->isVisible() && group->isFullScreen() && group->isKeyboardGrabbed(); }));
    BrowserToolBar* bar = group->current()->content()->browserToolBar;
    ASSERT_TRUE(bar->buttonCalculator && bar->buttonAllowedWebsites);

    struct Case {
        const char* name;
        QPushButton* button;
        std::function<QWidget*()> panel;
    };
    const std::vector<Case> cases{
        {"calculator", bar->buttonCalculator,
         [] { return CalculatorVC::shared() ? CalculatorVC::shared()->window() : nullptr; }},
        {"allowed websites", bar->buttonAllowedWebsites,
         [] { return AllowedWebsitesVC::shared() ? AllowedWebsitesVC::shared()->window() : nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitFor([&] { return c.button->isVisible(); }));
        const QPoint at = c.button->mapToGlobal(c.button->rect().center());
        QProcess::execute(xdotool, {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()),
                                    "click", "1"});
        ASSERT_TRUE(waitFor([&] { return c.panel() && c.panel()->isVisible(); }, 10000));
        QWidget* panel = c.panel();
        EXPECT_TRUE(waitFor([&] { return test::stackedAbove(panel, group); }, 10000))
            << test::describeStacking(panel, group);
        EXPECT_EQ(foreignGrabStatus(), XCB_GRAB_STATUS_ALREADY_GRABBED) << "the panel took the exam's keyboard lock";
        panel->close();
        ASSERT_TRUE(waitFor([&] { return !panel->isVisible(); }));
        EXPECT_TRUE(waitFor([] { return foreignGrabStatus() == XCB_GRAB_STATUS_ALREADY_GRABBED; }, 10000));
    }

    QPointer<BrowserTabGroup> frame(group);
    bool done = false;
    s.closeBrowsers([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done && frame.isNull(); }));
}
