// The screens the lockdown covers: made-up layouts, and real windows on two screens.
#include "browser/ScreenCovers.h"

#include <QApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

using namespace zelvan;

// coverAreas returns the rectangles of the screens other than the exam's, in input order. It drops
// any screen that equals or overlaps the exam screen, empty rectangles, and repeated geometries.
TEST(ScreenCovers, EveryScreenButTheExamsIsCovered) {
    // "above" spans y from -768 to -1. It touches "left" without overlapping it, so it still
    // counts as a separate screen to cover.
    const QRect left(0, 0, 1280, 800), right(1280, 0, 1920, 1080), above(0, -768, 1024, 768);
    const struct {
        const char* name;
        QList<QRect> screens;
        QRect exam;
        QList<QRect> covered;
    } cases[] = {
        {"one screen", {left}, left, {}},
        {"exam on the first of two", {left, right}, left, {right}},
        {"exam on the second of two", {left, right}, right, {left}},
        {"three screens", {left, right, above}, right, {left, above}},
        {"a mirror of the exam's screen shows the exam", {left, left, right}, left, {right}},
        {"a screen overlapping the exam's stays uncovered",
         {left, QRect(640, 0, 1280, 800), right},
         left,
         {right}},
        {"empty screens are ignored", {left, QRect(), right}, left, {right}},
        {"two screens with one geometry get one cover", {left, right, right}, left, {right}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScreenCovers::coverAreas(c.screens, c.exam), c.covered) << c.name;
}

// Real cover windows on a display of two screens (the test's platform is configured with a left
// screen of 1280 x 800 and a right one of 1024 x 768).
TEST(ScreenCovers, TheOtherScreenGetsABlackStayOnTopWindowUntilTheLockdownEnds) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // The check needs exactly two screens. Any other setup skips the test instead of failing it.
    if (screens.size() != 2)
        GTEST_SKIP() << "needs the two-screen platform configuration (two-screens.json)";
    // The exam frame is placed on each screen in turn, and the other index (1 - exam) names the
    // screen that must be covered.
    for (int exam : {0, 1}) {
        QWidget frame;
        frame.setGeometry(QRect(screens[exam]->geometry().topLeft() + QPoint(10, 10), QSize(400, 300)));
        frame.show();
        // ASSERT stops this run if the window manager put the frame elsewhere, because every check
        // below assumes the frame is on the chosen screen.
        ASSERT_EQ(frame.screen(), screens[exam]);
        QScreen* other = screens[1 - exam];

        ScreenCovers covers;
        covers.setActive(true, &frame);
        ASSERT_EQ(covers.covers().size(), 1u);
        // A QPointer becomes null once its widget is destroyed, which lets the last check prove
        // the cover window was deleted.
        QPointer<QWidget> cover = covers.covers()[0];
        EXPECT_TRUE(cover->isVisible());
        EXPECT_EQ(cover->geometry(), other->geometry());
        EXPECT_EQ(cover->screen(), other);
        EXPECT_TRUE(cover->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        EXPECT_TRUE(cover->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_FALSE(cover->accessibleName().isEmpty());
        // The cover is rendered off-screen, and two opposite corners are sampled to check it is
        // black all over.
        const QImage picture = cover->grab().toImage();
        EXPECT_EQ(picture.pixelColor(0, 0), QColor(Qt::black));
        EXPECT_EQ(picture.pixelColor(picture.width() - 1, picture.height() - 1), QColor(Qt::black));

        covers.setActive(false);
        EXPECT_TRUE(covers.covers().empty());
        // This runs any pending deferred deletions, so a cover removed with a deferred delete is
        // destroyed before the QPointer is checked.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(cover.isNull()) << "the cover window is gone";
    }
}
