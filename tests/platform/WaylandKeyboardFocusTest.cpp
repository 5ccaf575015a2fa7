// Qt's active window and the compositor's keyboard on a real desktop (headless sway; this process is
// its native client).
#include "platform/WaylandKeyboardFocus.h"
#include "support/TestSupport.h"
#include "support/WaylandTestMain.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>

using namespace zelvan;
using namespace zelvan::test;
using platform::WaylandKeyboardFocus;

namespace {

class PlainWindow : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(), size()), Qt::darkGreen);
    }
};

} // namespace

// An activation queued for a window whose native window then goes (in the application: the checks
// window closing as the exam dashboard opens), and another window asking for the focus afterwards:
// Qt made the window without a native window its focus window, its plugin used the missing native
// window, and the program crashed. The focus now leaves such a window at once, and the other window
// gets the keyboard.
TEST(WaylandKeyboardFocus, AskingForTheFocusRightAfterTheFocusWindowLostItsNativeWindow) {
    WaylandKeyboardFocus& focus = WaylandKeyboardFocus::shared();
    ASSERT_TRUE(focus.available());
    PlainWindow first;
    first.resize(320, 200);
    first.show();
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &first && focus.window() == &first; }, 10000));

    QWindowSystemInterface::handleWindowActivated(&first); // queued, as Qt's plugin queues it
    first.destroy();
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::focusWindow(), nullptr);
    PlainWindow second;
    second.resize(320, 200);
    second.show();
    second.requestActivate();
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == &second && focus.window() == &second; }, 10000));
}
