/*
 * Tests of the window kit's panels, closing rules, Escape handling, deferred content changes and
 * standard alert. Tests that need timed work declare a VirtualTime first, so each deferred step
 * runs only when the test advances or drains its virtual clock. Panels come from WindowController
 * with a content ViewController. Closing and Escape reach the content through the Window's
 * delegate and flags. Message-box answers are given by clicking a button found by its text.
 */
#include "core/Scheduler.h"
#include "ui/Window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::ui;
using namespace std::chrono_literals;

namespace {

// Installs its clock as the shared scheduler for its own lifetime. The destructor clears it, so
// later code does not reach a destroyed clock.
struct VirtualTime {
    VirtualScheduler clock;
    VirtualTime() { Scheduler::setShared(&clock); }
    ~VirtualTime() { Scheduler::setShared(nullptr); }
};

// Content that is also its own window delegate: allow decides the close veto, and the counters
// record closing and cancelOperation calls.
class Guard : public ViewController, public WindowDelegate {
public:
    bool allow = true;
    int closingCalls = 0;
    int escapes = 0;
    bool windowCanClose(Window*) override { return allow; }
    void closing(Window*) override { ++closingCalls; }
    void cancelOperation() override { ++escapes; }
};

// Matches the visible button text exactly; returns nullptr when no button has it.
QPushButton* button(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return static_cast<QPushButton*>(b);
    return nullptr;
}

}  // namespace

// The shown size is 100 smaller in each dimension than asked: 703−100=603, 521−100=421, centred
// within one pixel on the available screen area.
TEST(WindowKit, PanelAskedAt703x521IsShownAt603x421Centred) {
    auto* content = new ViewController();
    WindowController wc(content, 703, 521);
    QRect g = wc.window()->geometry();
    EXPECT_EQ(g.size(), QSize(603, 421));
    QRect vis = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_NEAR(g.center().x(), vis.center().x(), 1);
    EXPECT_NEAR(g.center().y(), vis.center().y(), 1);
    EXPECT_TRUE(wc.window()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(wc.window()->warningAlert);  // panels close without the question
}

TEST(WindowKit, ClosingRulesDelegateVetoThenQuitQuestion) {
    VirtualTime t;
    auto* guard = new Guard();
    WindowController wc(guard, 500, 400);
    Window* w = wc.window();
    ASSERT_EQ(w->windowDelegate(), guard);  // the content implements WindowDelegate

    // A delegate veto stops the close before any question box is made.
    guard->allow = false;
    w->close();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->closeQuestion(), nullptr);

    guard->allow = true;
    // With the warning flag set, an allowed close asks first; the virtual clock's pending work is
    // run after each answer before checking its effect.
    w->warningAlert = true;
    w->close();
    ASSERT_NE(w->closeQuestion(), nullptr);
    EXPECT_EQ(w->closeQuestion()->text(), "Do you want to quite?");
    button(w->closeQuestion(), "Cancel")->click();
    t.clock.runPending();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(guard->closingCalls, 0);

    w->close();
    button(w->closeQuestion(), "OK")->click();
    t.clock.runPending();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(guard->closingCalls, 1);
}

TEST(WindowKit, EscapeReachesTheContentOnlyWhenAllowed) {
    auto* guard = new Guard();
    WindowController wc(guard, 400, 300);
    Window* w = wc.window();
    w->canCancelOperation = false;
    // The same event is sent twice: canCancelOperation decides whether it reaches the content.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(w, &esc);
    EXPECT_EQ(guard->escapes, 0);
    w->canCancelOperation = true;
    QApplication::sendEvent(w, &esc);
    EXPECT_EQ(guard->escapes, 1);
}

TEST(WindowKit, ReplaceContentAndCloseWindowWaitForAWindow) {
    VirtualTime t;
    QPointer<ViewController> current = new ViewController();
    current->resize(300, 200);
    auto* next = new ViewController();
    // Without a window the change waits: 900 ms covers three retries, and next is still
    // unparented.
    current->replaceContent(next);  // no window yet: retried every 0.3 s
    t.clock.advance(900ms);
    EXPECT_EQ(next->parentWidget(), nullptr);

    Window w;
    w.setContentViewController(current);
    w.show();
    // One retry after the window exists swaps the content; the old controller is only deleted once
    // deferred deletions are flushed.
    t.clock.advance(300ms);
    EXPECT_EQ(w.contentViewController(), next);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(current.isNull());

    // Asked to close with no window, the orphan waits too. w2 stays open until the orphan becomes
    // its content, then closes on the next retry without a question.
    auto* orphan = new ViewController();
    orphan->closeWindow(false);
    Window w2;
    w2.warningAlert = true;
    w2.show();
    t.clock.advance(300ms);
    EXPECT_TRUE(w2.isVisible());
    w2.setContentViewController(orphan);
    t.clock.advance(300ms);
    EXPECT_FALSE(w2.isVisible());  // closed with the warning flag cleared as asked
}

TEST(WindowKit, ExamWindowTitlesItsWindowOnceAndStandardAlertIsPlainText) {
    auto* screen = new ExamWindow();
    Window w;
    w.setContentViewController(screen);
    w.show();
    QApplication::processEvents();
    EXPECT_EQ(w.windowTitle(), "Zelvan");
    EXPECT_TRUE(screen->isViewSet());

    bool handled = false;
    // With no title given, the box shows "Zelvan"; the message is shown as plain text, so markup
    // stays literal.
    QMessageBox* box = showStandardAlert(screen, std::nullopt, "<b>not bold</b>", [&] { handled = true; });
    EXPECT_EQ(box->text(), "Zelvan");
    EXPECT_EQ(box->informativeText(), "<b>not bold</b>");
    auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->textFormat(), Qt::PlainText);
    button(box, "Ok")->click();
    EXPECT_TRUE(handled);
}
