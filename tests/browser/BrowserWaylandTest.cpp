// Full lockdown on a Wayland desktop (headless sway; this process is its native client): the exam
// frame is full screen and holds the compositor's shortcuts inhibitor, so the student's closing,
// launcher and switching keys are the exam's keys; when the desktop ends the lock or another
// program takes the focus, that is one episode reported to the program monitor, and the lock
// comes back.
#include "browser/BrowserService.h"
#include "browser/BrowserToolBar.h"
#include "browser/BrowserVC.h"
#include "browser/Calculator.h"
#include "browser/ScreenCovers.h"
#include "browser/BrowserWindow.h"
#include "core/Logger.h"
#include "monitoring/Exam.h"
#include "monitoring/SystemMonitor.h"
#include "platform/KeyboardLock.h"
#include "platform/WaylandKeyboardFocus.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "support/WaylandTestMain.h"

#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// A strictly proctored event (full lockdown) whose exam page is one of the bundled pages.
void lockdownEvent() {
    test::fresh<Logger>();
    test::fresh<Response>();
    Response::Event e;
    e.url = QUrl("file:///nonexistent/start.html");
    e.withURL = true;
    e.proctorMethod = 1;
    e.eventName = "Wayland Exam";
    Response::shared()._event = e;
}

// The log is the process's: each test reads what was written since it began.
qint64 logStart = 0;

int logged(const QString& line) {
    QFile log(Logger::shared().path());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(logStart))
        return -1;
    return int(QString::fromUtf8(log.readAll()).count(line));
}

// The key presses and the requests to close that reach the frame's native window.
class FrameWatch : public QObject {
public:
    explicit FrameWatch(QWindow* window) : window_(window) { window->installEventFilter(this); }
    ~FrameWatch() override {
        if (window_)
            window_->removeEventFilter(this);
    }
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
    int closeRequests = 0;
    bool got(int key, Qt::KeyboardModifiers modifiers) const {
        for (const auto& k : keys)
            if (k.first == key && k.second == modifiers)
                return true;
        return false;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            keys.emplace_back(key->key(), key->modifiers());
        } else if (event->type() == QEvent::Close) {
            ++closeRequests;
        }
        return false;
    }

private:
    QPointer<QWindow> window_;
};

// The desktop's windows as the compositor knows them, for a failure's message.
std::string describeDesktop() {
    std::string text;
    for (const auto& w : testDesktop().windows())
        text += QString("%1 \"%2\" pid %3%4%5 on %6; ")
                    .arg(w.appId, w.title)
                    .arg(w.pid)
                    .arg(w.focused ? " focused" : "", w.fullscreen ? " full screen" : "", w.output)
                    .toStdString();
    return text;
}

class BrowserWayland : public ::testing::Test {
protected:
    void SetUp() override {
        lockdownEvent();
        logStart = QFile(Logger::shared().path()).size();
        test::fresh<Exam>();
        monitor = &test::fresh<Monitor::System>();
        BrowserService::startNewSession();
        BrowserService& s = BrowserService::shared();
        s.presentExamBrowser(nullptr);
        group = s.initialWindowController->window()->group();
        ASSERT_TRUE(waitFor([&] { return group->isVisible() && group->isFullScreen() && group->isKeyboardHeld(); }))
            << "the exam frame did not get the keyboard lock";
        ASSERT_TRUE(waitFor([&] { return frameFocused(); })) << describe();
        watch = std::make_unique<FrameWatch>(group->windowHandle());
    }
    void TearDown() override {
        watch.reset();
        QPointer<BrowserTabGroup> frame(group);
        bool done = false;
        BrowserService::shared().closeBrowsers([&] { done = true; });
        EXPECT_TRUE(waitFor([&] { return done && frame.isNull(); }));
        test::dropFresh<Monitor::System>();
    }

    // The desktop gives the exam frame the keyboard: focused as the compositor knows it, full
    // screen, and active for Qt.
    bool frameFocused() {
        const auto f = testDesktop().focused();
        return f && f->pid == ::getpid() && f->fullscreen && group->windowHandle()->isActive();
    }
    // Keys come in order: once a key pressed after them has arrived, those that were going to
    // arrive have.
    bool keysDelivered() {
        const std::size_t before = watch->keys.size();
        if (!testDesktop().pressKeys("Escape"))
            return false;
        return waitFor([&] {
            for (std::size_t i = before; i < watch->keys.size(); ++i)
                if (watch->keys[i].first == Qt::Key_Escape)
                    return true;
            return false;
        }, 20000);
    }

    // Both sides of the focus and the lock, for a failure's message: the compositor's windows, what
    // Qt and the lock say of the exam, and the lockdown's lines of the log.
    std::string describe() {
        QWindow* focus = QGuiApplication::focusWindow();
        std::string text = describeDesktop();
        text += QString("\nQt focus window %1; exam active %2, lock %3, lockdown broken %4\n")
                    .arg(focus ? focus->objectName() + (focus == group->windowHandle() ? " (the exam)" : "")
                               : QStringLiteral("none"))
                    .arg(group->windowHandle()->isActive())
                    .arg(platform::KeyboardLock::shared().isHeld(group->windowHandle()) ? "held" : "not held")
                    .arg(group->isLockdownBroken())
                    .toStdString();
        QFile log(Logger::shared().path());
        if (log.open(QIODevice::ReadOnly) && log.seek(logStart))
            for (const QString& line : QString::fromUtf8(log.readAll()).split('\n'))
                if (line.contains("Lockdown") || line.contains("Keyboard lock") || line.contains("full screen"))
                    text += line.toStdString() + "\n";
        return text;
    }

    Monitor::System* monitor = nullptr;
    BrowserTabGroup* group = nullptr;
    std::unique_ptr<FrameWatch> watch;
};

} // namespace

// The student's ways to close the exam, start a program or switch away by keyboard: each is a key
// of the exam, the desktop neither closes it nor runs anything, and the lockdown holds.
TEST_F(BrowserWayland, ShortcutsToCloseLaunchOrSwitchReachTheExamNotTheDesktop) {
    EXPECT_EQ(platform::KeyboardLock::shared().kind(), platform::KeyboardLock::Kind::ShortcutsInhibitor);
    struct Case {
        const char* combo;
        int key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {
        {"alt+F4", Qt::Key_F4, Qt::AltModifier},
        {"super+shift+q", Qt::Key_Q, Qt::MetaModifier | Qt::ShiftModifier},
        {"super+d", Qt::Key_D, Qt::MetaModifier},
        {"super+Return", Qt::Key_Return, Qt::MetaModifier},
        {"alt+Tab", Qt::Key_Tab, Qt::AltModifier},
        {"super+2", Qt::Key_2, Qt::MetaModifier},
        {"super+f", Qt::Key_F, Qt::MetaModifier},
    };
    const QStringList shortcutsBefore = testDesktop().shortcutsRun();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.combo);
        watch->keys.clear();
        ASSERT_TRUE(testDesktop().pressKeys(c.combo));
        ASSERT_TRUE(keysDelivered());
        EXPECT_TRUE(watch->got(c.key, c.modifiers)) << "the key did not reach the exam";
        EXPECT_TRUE(frameFocused()) << "the exam lost the focus or full screen";
    }
    EXPECT_EQ(watch->closeRequests, 0) << "the desktop asked the exam to close";
    EXPECT_TRUE(group->isVisible());
    EXPECT_EQ(testDesktop().shortcutsRun(), shortcutsBefore);
    EXPECT_EQ(logged("Lockdown broken"), 0);
    EXPECT_FALSE(monitor->isCheatRecordStarted);
}

// The desktop ending the lock (its IPC) and another program taking the focus: each is one episode,
// logged once and reported once to the program monitor as an attempt, and the exam asks for the
// lock, full screen and the focus again; the episode ends when they are back.
TEST_F(BrowserWayland, EndedLockOrFocusTakenIsOneEpisodeAndTheLockComesBack) {
    // The compositor's command ends the inhibitor for the exam and refuses it until allowed again.
    ASSERT_TRUE(swaymsg({"shortcuts_inhibitor", "disable"}));
    ASSERT_TRUE(waitFor([&] { return group->isLockdownBroken(); }, 10000));
    EXPECT_TRUE(monitor->isLockdownBroken());
    EXPECT_TRUE(monitor->isCheatRecordStarted);
    EXPECT_EQ(monitor->currentCheatingAttempt, 1);
    EXPECT_EQ(monitor->previouslyActiveWindow, std::optional<QString>("Unknown App"));
    // Allowed again: the exam's next request (it keeps asking while the episode lasts) is
    // answered, and the episode ends.
    ASSERT_TRUE(swaymsg({"shortcuts_inhibitor", "enable"}));
    ASSERT_TRUE(waitFor([&] { return !group->isLockdownBroken(); }, 20000))
        << "the lock did not come back\n" << describe();
    EXPECT_TRUE(group->isKeyboardHeld());
    EXPECT_TRUE(frameFocused());
    EXPECT_FALSE(monitor->isLockdownBroken());
    EXPECT_FALSE(monitor->isCheatRecordStarted);
    EXPECT_EQ(logged("Lockdown broken: the desktop ended the keyboard lock"), 1);
    EXPECT_EQ(logged("Lockdown restored"), 1);
    EXPECT_EQ(Exam::shared().report.excel.size(), 1);

    // A program started beside the exam, which the desktop does not give the keyboard (sway gives a
    // new window the keyboard or not depending on the moment it maps; told not to here): no episode.
    ASSERT_TRUE(swaymsg({"no_focus", "[app_id=\"^foot$\"]"}));
    const qint64 terminal = testDesktop().launch({"foot"});
    ASSERT_GT(terminal, 0);
    ASSERT_TRUE(waitFor([&] {
        for (const auto& w : testDesktop().windows())
            if (w.pid == terminal)
                return true;
        return false;
    }, 20000));
    EXPECT_TRUE(frameFocused());
    EXPECT_EQ(logged("Lockdown broken: the exam window lost the focus"), 0);

    // The desktop's commands take the exam out of full screen and give the program the keyboard: one
    // episode, however short, and the exam takes full screen and the keyboard back at once.
    ASSERT_TRUE(swaymsg({"fullscreen", "disable;", QString("[pid=%1]").arg(terminal), "focus"}));
    ASSERT_TRUE(waitFor([&] { return logged("Lockdown broken: the exam window lost the focus") == 1; }, 20000))
        << describe();
    EXPECT_EQ(monitor->currentCheatingAttempt, 2);
    ASSERT_TRUE(waitFor([&] { return !group->isLockdownBroken() && frameFocused(); }, 20000))
        << describe();
    EXPECT_EQ(logged("Lockdown restored"), 2);
    EXPECT_EQ(Exam::shared().report.excel.size(), 2);
    EXPECT_TRUE(group->isKeyboardHeld());
    EXPECT_EQ(watch->closeRequests, 0);
}

// Qt can be left with no active window while the desktop gives the exam the keyboard (its Wayland
// plugin decides one round trip late, and misses the keyboard coming back when the desktop takes it
// away and returns it within that round trip): the exam becomes Qt's active window again, its keys
// still reach it, and that is no episode.
TEST_F(BrowserWayland, QtLeftWithoutAnActiveWindowGetsTheExamBackWithoutAnEpisode) {
    int repaired = 0;
    QObject::connect(&platform::WaylandKeyboardFocus::shared(), &platform::WaylandKeyboardFocus::repaired,
                     group, [&](QWindow* window) { repaired += window == group->windowHandle(); });
    ASSERT_EQ(platform::WaylandKeyboardFocus::shared().window(), group->windowHandle());
    // Where Qt is left when it misses the keyboard's return.
    QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(nullptr);
    ASSERT_EQ(QGuiApplication::focusWindow(), nullptr);
    ASSERT_TRUE(waitFor([&] { return frameFocused(); }, 10000)) << describe();
    EXPECT_EQ(repaired, 1);
    watch->keys.clear();
    ASSERT_TRUE(testDesktop().pressKeys("alt+F4"));
    ASSERT_TRUE(keysDelivered());
    EXPECT_TRUE(watch->got(Qt::Key_F4, Qt::AltModifier));
    EXPECT_EQ(watch->closeRequests, 0);
    EXPECT_EQ(logged("Lockdown broken"), 0);
    EXPECT_FALSE(monitor->isLockdownBroken());
    EXPECT_FALSE(monitor->isCheatRecordStarted);
}

// A panel of the exam (the calculator) opened above it and given the keyboard (the student clicks
// it): it holds the lock too, so the student's shortcuts stay keys of the application, and neither
// the focus moving to it nor its closing is an episode.
TEST_F(BrowserWayland, PanelWithTheKeyboardKeepsTheShortcutsAndIsNoEpisode) {
    BrowserToolBar* bar = group->current()->content()->browserToolBar;
    ASSERT_TRUE(bar && bar->buttonCalculator);
    ASSERT_TRUE(waitFor([&] { return bar->buttonCalculator->isVisible(); }));
    bar->buttonCalculator->click();
    QWidget* panel = nullptr;
    ASSERT_TRUE(waitFor([&] {
        panel = CalculatorVC::shared() ? CalculatorVC::shared()->window() : nullptr;
        if (!panel || !panel->isVisible())
            return false;
        for (const auto& w : testDesktop().windows())
            if (w.title == "Calculator")
                return true;
        return false;
    }, 10000));
    if (QGuiApplication::focusWindow() != panel->windowHandle()) {
        ASSERT_TRUE(swaymsg({"[title=\"^Calculator$\"]", "focus"}));
    }
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == panel->windowHandle(); }, 10000))
        << "the panel did not get the keyboard";
    ASSERT_TRUE(waitFor([&] { return platform::KeyboardLock::shared().isHeld(panel->windowHandle()); }, 10000));
    const QStringList shortcutsBefore = testDesktop().shortcutsRun();
    {
        FrameWatch panelKeys(panel->windowHandle());
        ASSERT_TRUE(testDesktop().pressKeys("super+d"));
        ASSERT_TRUE(testDesktop().pressKeys("Escape"));
        EXPECT_TRUE(waitFor([&] { return panelKeys.got(Qt::Key_Escape, Qt::NoModifier); }, 20000));
        EXPECT_TRUE(panelKeys.got(Qt::Key_D, Qt::MetaModifier));
    }
    EXPECT_EQ(testDesktop().shortcutsRun(), shortcutsBefore);
    panel->close();
    ASSERT_TRUE(waitFor([&] { return !panel->isVisible() && frameFocused(); }, 10000));
    test::settle();
    EXPECT_EQ(logged("Lockdown broken"), 0);
    EXPECT_FALSE(monitor->isCheatRecordStarted);
}

// A second output while the exam is locked down: it is covered by a full-screen window of its own,
// which holds the lock too, and the exam stays full screen on its output with the keyboard.
// (Last: the output stays for the rest of the program.)
TEST_F(BrowserWayland, EveryOtherOutputIsCoveredFullScreen) {
    const QString added = testDesktop().addOutput();
    ASSERT_FALSE(added.isEmpty());
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::screens().size() == 2; }, 10000));
    ASSERT_TRUE(waitFor([&] { return group->screenCovers()->covers().size() == 1; }, 10000));
    QWidget* cover = group->screenCovers()->covers().front();
    const QString examOutput = group->windowHandle()->screen()->name();
    ASSERT_NE(examOutput, cover->windowHandle()->screen()->name());
    ASSERT_TRUE(waitFor([&] {
        int covered = 0, exam = 0;
        for (const auto& w : testDesktop().windows()) {
            if (w.pid != ::getpid() || !w.fullscreen)
                continue;
            if (w.output == examOutput && w.rect.size() == group->windowHandle()->screen()->size())
                ++exam;
            else if (w.output == cover->windowHandle()->screen()->name() &&
                     w.rect.size() == cover->windowHandle()->screen()->size())
                ++covered;
        }
        return exam == 1 && covered == 1;
    }, 20000)) << "the exam and the cover are not each full screen on their own output";
    EXPECT_TRUE(waitFor([&] { return platform::KeyboardLock::shared().isHeld(cover->windowHandle()); }, 10000));
    EXPECT_TRUE(frameFocused());
    EXPECT_EQ(logged("Lockdown broken"), 0);
}
