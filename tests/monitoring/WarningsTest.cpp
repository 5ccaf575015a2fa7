// The student's warning, removal and recording-program windows, offscreen.
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "monitoring/Exam.h"
#include "exam/Warnings.h"
#include "server/Network.h"
#include "support/FreshServices.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

// Each test runs on a virtual clock installed as the shared scheduler, with the "Warnings Event"
// event, a fresh Exam and an empty network queue. Teardown removes every window so that no window
// or timer carries over into the next test.
class WarningsTest : public ::testing::Test {
protected:
    // The clock is installed first so that anything scheduled while the event and Exam are being
    // set up lands on it.
    void SetUp() override {
        Scheduler::setShared(&clock);
        useEvent("Warnings Event");
        test::fresh<Exam>();
        test::fresh<Network::Que>();  // no upload of an earlier test still waiting
    }
    void TearDown() override {
        // forceClose is used instead of close because the removal window refuses an ordinary close
        // while sending is still pending.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* win = qobject_cast<ui::Window*>(w)) win->forceClose();
        }
        // Events and pending timers from the closed windows are flushed while the clock is still
        // shared. Only then are the Exam reset and the clock detached.
        QApplication::processEvents();
        clock.runPending();
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
    }
    // Virtual time moves only through advance and runPending, so each test decides exactly when
    // timers fire.
    VirtualScheduler clock;
};

// Returns an empty string when the window's content is not a RecordSessionWarningVC.
QString labelText(ui::Window* w) {
    auto* vc = qobject_cast<RecordSessionWarningVC*>(w->contentViewController());
    return vc ? vc->label->text() : QString();
}

}  // namespace

TEST_F(WarningsTest, OneWarningWindowShowsTheLatestText) {
    EXPECT_EQ(warningText(0), QString::fromUtf8("Hello 👋 Please keep your face in the camera view."));
    EXPECT_EQ(warningText(3), QString::fromUtf8("Hello 👋 Please make sure you focus on your exam. Your session will "
                                                "be reviewed by the instructor 👍"));
    EXPECT_TRUE(warningText(1).contains(QString::fromUtf8("Mobile Companion app 📱 is minimized")));
    EXPECT_TRUE(warningText(2).contains(QString::fromUtf8("camera view is all dark")));

    // The second call reuses the open window rather than stacking a new one, and replaces its text
    // with warning 1.
    ui::Window* first = showWarning(3);
    ui::Window* second = showWarning(1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(labelText(second), warningText(1));
    EXPECT_EQ(second->windowTitle(), "Warning! Recorded session!");
    EXPECT_EQ(second->size(), QSize(332, 164));
    EXPECT_TRUE(second->windowFlags() & Qt::WindowStaysOnTopHint);
    auto* vc = qobject_cast<RecordSessionWarningVC*>(second->contentViewController());
    // The label uses plain text format, so the emoji and any markup characters in a warning are
    // shown literally.
    EXPECT_EQ(vc->label->textFormat(), Qt::PlainText);
    EXPECT_EQ(vc->label->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(vc->labelText, warningText(1));

    // Closing is always allowed and forgets the window: the next warning opens a new one.
    EXPECT_TRUE(second->close());
    // Events are processed before checking that the closed window is no longer the open warning
    // window.
    QApplication::processEvents();
    EXPECT_EQ(openWarningWindow(), nullptr);
    ui::Window* third = showWarning(0);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(openWarningWindow(), third);
    EXPECT_EQ(labelText(third), warningText(0));
}

// After the excel report and files are sent, the window still waits for the answers. Once the
// answers are marked sent at 900 ms, it becomes closable at 1200 ms of virtual time but not at
// 1199 ms, so the check that enables closing runs on the clock.
TEST_F(WarningsTest, RemovalWindowClosesOnlyAfterEverythingWasSent) {
    const QString message = "You are disabled the Camera. So, You will be removed from the exam.";
    ui::Window* w = showRemoval(message);
    auto* vc = qobject_cast<StudentRemovedMessageVC*>(w->contentViewController());
    ASSERT_NE(vc, nullptr);
    EXPECT_EQ(vc->labelMessage->text(), message);
    EXPECT_EQ(vc->labelMessage->textFormat(), Qt::PlainText);
    EXPECT_EQ(w->size(), QSize(400, 80));
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(w->warningAlert);
    EXPECT_FALSE(w->windowFlags() & Qt::WindowCloseButtonHint) << "close button disabled";
    // While sending is pending, close() returns false and the window stays visible.
    EXPECT_FALSE(w->close());
    EXPECT_TRUE(w->isVisible());

    auto& report = Exam::shared().report;
    report.isExcelReportSent = true;
    report.isExamFilesSent = true;
    clock.advance(900ms);
    EXPECT_FALSE(vc->canClose()) << "the answers are still owed";
    report.isExamAnswersSent = true;
    clock.advance(299ms);
    EXPECT_FALSE(vc->canClose());
    clock.advance(1ms);
    EXPECT_TRUE(vc->canClose());
    EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(w->isVisible());
    // Once the check succeeds, no pending timer is left.
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the check stops at the first success";
    EXPECT_TRUE(w->close());
}

TEST_F(WarningsTest, RecordingProgramAlertListsNamesAndClosesWithoutAsking) {
    ui::Window window;
    window.warningAlert = true;
    // The exam screen becomes the window's content, and the alert is laid over it.
    auto* screen = new ui::ExamWindow(std::nullopt);
    window.setContentViewController(screen);
    window.resize(600, 400);
    window.show();
    QApplication::processEvents();
    auto* alert = RecordingProgramAlertView::install(
        screen, {{"OBS Studio", "com.obsproject.Studio"}, {"<b>Kazam</b>", "kazam"}});
    // Names are joined with ", " in the order given, and the second item of each pair is not
    // shown. Because the label is plain text, "<b>Kazam</b>" appears with its tags.
    EXPECT_EQ(alert->labelProgramNames->text(), "OBS Studio, <b>Kazam</b>");
    EXPECT_EQ(alert->labelProgramNames->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->geometry(), screen->rect().adjusted(16, 16, -16, -16));
    // After a resize the alert keeps the same 16-pixel inset on every side.
    window.resize(700, 500);
    QApplication::processEvents();
    EXPECT_EQ(alert->geometry(), screen->rect().adjusted(16, 16, -16, -16));

    // With warningAlert set, the close button closes the host window directly, and no quit
    // question is created.
    alert->closeButton->click();
    QApplication::processEvents();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.closeQuestion(), nullptr) << "no quit question";
}
