// The compositor's keyboard shortcuts inhibitor on a real desktop (headless sway): this process
// is a native Wayland client of it. The compositor's answers reach the window's owner on the main
// thread, its own commands end the inhibitor, and with the inhibitor the student's shortcuts are
// the window's keys, without it they are the desktop's.
#include "platform/KeyboardLock.h"
#include "platform/ShortcutsInhibitor.h"
#include "support/TestSupport.h"
#include "support/WaylandTestMain.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::test;
using platform::ShortcutsInhibitor;

namespace {

// A plain window that notes the keys it gets and the requests to close it (which it refuses, so
// that a closing shortcut that reached the desktop shows without the window going away).
class KeyWindow : public QRasterWindow {
public:
    struct Key {
        int key;
        Qt::KeyboardModifiers modifiers;
    };
    std::vector<Key> keys;
    int closeRequests = 0;

    bool got(int key, Qt::KeyboardModifiers modifiers) const {
        for (const Key& k : keys)
            if (k.key == key && k.modifiers == modifiers)
                return true;
        return false;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(), size()), Qt::darkBlue);
    }
    void keyPressEvent(QKeyEvent* e) override { keys.push_back({e->key(), e->modifiers()}); }
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Close) {
            ++closeRequests;
            e->ignore();
            return true;
        }
        return QRasterWindow::event(e);
    }
};

// The compositor's answers for one window, and the thread each came on.
struct Answers {
    int active = 0;
    int inactive = 0;
    bool offMainThread = false;
    std::vector<QMetaObject::Connection> connections;

    explicit Answers(QWindow* window) {
        ShortcutsInhibitor& inhibitor = ShortcutsInhibitor::shared();
        connections.push_back(QObject::connect(&inhibitor, &ShortcutsInhibitor::active, [this, window](QWindow* w) {
            offMainThread |= QThread::currentThread() != qApp->thread();
            active += w == window;
        }));
        connections.push_back(QObject::connect(&inhibitor, &ShortcutsInhibitor::inactive, [this, window](QWindow* w) {
            offMainThread |= QThread::currentThread() != qApp->thread();
            inactive += w == window;
        }));
    }
    ~Answers() {
        for (const auto& c : connections)
            QObject::disconnect(c);
    }
};

// Shows the window and waits until the desktop gives it the focus.
bool showFocused(KeyWindow& window) {
    window.resize(640, 400);
    window.show();
    return waitFor([&] {
        const auto f = testDesktop().focused();
        return window.isActive() && f && f->pid == ::getpid();
    }, 20000);
}

// Keys are delivered in order: once a key typed after them has arrived, the earlier ones that
// were going to arrive have.
bool keysDelivered(KeyWindow& window) {
    const std::size_t before = window.keys.size();
    if (!testDesktop().pressKeys("Escape"))
        return false;
    return waitFor([&] {
        for (std::size_t i = before; i < window.keys.size(); ++i)
            if (window.keys[i].key == Qt::Key_Escape)
                return true;
        return false;
    }, 20000);
}

} // namespace

TEST(ShortcutsInhibitor, AnswersOnTheMainThreadFollowTheCompositorAndTheWindowsSurface) {
    ShortcutsInhibitor& inhibitor = ShortcutsInhibitor::shared();
    ASSERT_TRUE(inhibitor.available()) << inhibitor.unavailableReason().toStdString();
    EXPECT_EQ(platform::KeyboardLock::shared().kind(), platform::KeyboardLock::Kind::ShortcutsInhibitor);

    KeyWindow window;
    Answers answers(&window);
    // Asked before the window is on screen: the request waits for its surface.
    ASSERT_TRUE(inhibitor.inhibit(&window));
    EXPECT_EQ(inhibitor.state(&window), ShortcutsInhibitor::State::Requested);
    ASSERT_TRUE(showFocused(window));
    ASSERT_TRUE(waitFor([&] { return answers.active == 1; }));
    EXPECT_TRUE(inhibitor.isActive(&window));

    // The compositor's own command ends it for the focused window (sway's IPC; a seat command
    // would also take the seat's keyboards away from the desktop of the test).
    ASSERT_TRUE(swaymsg({"shortcuts_inhibitor", "disable"}));
    ASSERT_TRUE(waitFor([&] { return answers.inactive == 1; }));
    EXPECT_EQ(inhibitor.state(&window), ShortcutsInhibitor::State::Inactive);
    // Renewed while the compositor refuses: asked, no answer. Allowed again: renewed, active.
    ASSERT_TRUE(inhibitor.inhibit(&window));
    EXPECT_EQ(inhibitor.state(&window), ShortcutsInhibitor::State::Requested);
    ASSERT_TRUE(swaymsg({"shortcuts_inhibitor", "enable"}));
    ASSERT_TRUE(inhibitor.inhibit(&window));
    ASSERT_TRUE(waitFor([&] { return answers.active == 2; }));

    // Hidden and shown again the window has a new surface: the request follows it.
    window.hide();
    EXPECT_EQ(inhibitor.state(&window), ShortcutsInhibitor::State::Requested);
    ASSERT_TRUE(showFocused(window));
    ASSERT_TRUE(waitFor([&] { return answers.active == 3; }));
    EXPECT_TRUE(inhibitor.isActive(&window));

    inhibitor.release(&window);
    EXPECT_EQ(inhibitor.state(&window), ShortcutsInhibitor::State::None);
    EXPECT_FALSE(answers.offMainThread) << "an answer was dispatched off the main thread";
}

// The student's shortcuts, with the window's inhibitor active and without it: with it each is a
// key of the window and the desktop does nothing; without it the desktop acts and the window gets
// no key.
TEST(ShortcutsInhibitor, ShortcutsAreTheWindowsKeysOnlyWhileInhibited) {
    struct Case {
        const char* combo;
        int key;
        Qt::KeyboardModifiers modifiers;
        const char* shortcut; // what the desktop runs for it ("" none seen), "close": the window is asked to close
    };
    const Case cases[] = {
        {"super+d", Qt::Key_D, Qt::MetaModifier, "launcher"},
        {"super+Return", Qt::Key_Return, Qt::MetaModifier, "terminal"},
        {"alt+Tab", Qt::Key_Tab, Qt::AltModifier, ""},
        {"alt+F4", Qt::Key_F4, Qt::AltModifier, "close"},
        {"super+shift+q", Qt::Key_Q, Qt::MetaModifier | Qt::ShiftModifier, "close"},
    };
    ShortcutsInhibitor& inhibitor = ShortcutsInhibitor::shared();
    ASSERT_TRUE(inhibitor.available()) << inhibitor.unavailableReason().toStdString();
    KeyWindow window;
    Answers answers(&window);
    ASSERT_TRUE(showFocused(window));

    for (const bool inhibited : {true, false}) {
        if (inhibited) {
            inhibitor.inhibit(&window);
            ASSERT_TRUE(waitFor([&] { return inhibitor.isActive(&window); }));
        } else {
            inhibitor.release(&window);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.combo) + (inhibited ? " inhibited" : " not inhibited"));
            ASSERT_TRUE(showFocused(window)) << "the window lost the focus";
            const QStringList shortcutsBefore = testDesktop().shortcutsRun();
            const int closesBefore = window.closeRequests;
            window.keys.clear();
            ASSERT_TRUE(testDesktop().pressKeys(c.combo));
            ASSERT_TRUE(keysDelivered(window)) << [&] {
                std::string k;
                for (const auto& x : window.keys) k += std::to_string(x.key) + "/" + std::to_string(int(x.modifiers)) + " ";
                return k;
            }();
            EXPECT_EQ(window.got(c.key, c.modifiers), inhibited);
            const QString shortcut = c.shortcut;
            if (shortcut == "close") {
                EXPECT_EQ(window.closeRequests - closesBefore, inhibited ? 0 : 1);
            } else if (!shortcut.isEmpty()) {
                // The desktop's program runs a moment after the key: it is waited for only where
                // it comes, and where it must not the key's delivery above came later than it would.
                if (inhibited)
                    EXPECT_EQ(testDesktop().shortcutsRun(), shortcutsBefore);
                else
                    EXPECT_TRUE(waitFor([&] { return testDesktop().shortcutsRun().count(shortcut) >
                                                     shortcutsBefore.count(shortcut); }, 10000));
            }
        }
    }
    EXPECT_FALSE(answers.offMainThread);
}
