// Full lockdown on a real X display: the exam frame is full screen, stays on top and holds the
// keyboard, so that no other client can take it; closing the browsers gives the keyboard back.
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/ScreenCovers.h"
#include "core/Logger.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

using namespace zelvan;

namespace {

using test::waitFor;

// Another X client tries to take the keyboard; returns the grab status it gets.
int foreignGrabStatus() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return -1;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    int status = -1;
    if (auto* r = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr)) {
        status = r->status;
        free(r);
    }
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_disconnect(c);
    return status;
}

// A strictly proctored event (full lockdown) whose exam page is one of the bundled pages.
void lockdownEvent() {
    Logger::resetForTesting();
    Response::resetForTesting();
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
