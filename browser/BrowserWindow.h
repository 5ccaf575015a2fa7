#pragma once
// Browser windows. Each tab is a BrowserWindow with its controller; tabs of one window group
// share one top-level frame (BrowserTabGroup) with a tab bar, and that frame is what goes full
// screen and stays on top.

#include "browser/Handoffs.h"
#include "ui/Window.h"

#include <QList>
#include <QPointer>
#include <QWindow>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <vector>

class QTabBar;
class QStackedWidget;

namespace zelvan {

class BrowserVC;
class BrowserToolBar;
class BrowserWindow;
class BrowserWindowController;
class BrowserService;
class ScreenCovers;

// The marker that the system's own full-screen requests carry.
inline constexpr const char* customFullScreenToggle = "proctor.custom.toggle";

// The on-screen frame of a window group.
class BrowserTabGroup : public QWidget {
    Q_OBJECT
public:
    BrowserTabGroup();
    ~BrowserTabGroup() override;

    void addTab(BrowserWindow* window, BrowserWindow* after);
    void select(BrowserWindow* window);
    BrowserWindow* current() const;
    const std::vector<QPointer<BrowserWindow>>& tabs() const { return tabs_; }
    QTabBar* tabBar() const { return tabBar_; }

    // Full screen changes only through the system's marked requests.
    void setFullScreen(bool on);
    bool wantsFullScreen() const { return wantFullScreen_; }

    // Full lockdown: above every other window, the keyboard lock on this frame (the X11 grab, or
    // on a native Wayland session the compositor's shortcuts inhibitor on the frame and the
    // covers).
    void setLockdown(bool on);
    bool isLockdown() const { return lockdown_; }
    bool isKeyboardGrabbed() const { return grabbed_; }
    // Whether the grab is really held now (asked from the display, not from the flag).
    bool isKeyboardHeld() const;
    // Takes the keyboard back when the grab went away (a popup of this process closing, the
    // frame becoming active again, the periodic watch). expected: false for the watch, which
    // logs once when it had to take the grab back.
    void reassertKeyboard(bool expected);
    // The black windows over the other screens while locked down.
    ScreenCovers* screenCovers() const { return covers_; }
    // Native Wayland: the lockdown is broken now (the compositor ended the frame's keyboard lock,
    // or the focus went outside the application) and has not come back yet.
    bool isLockdownBroken() const { return lockdownBroken_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void removeTab(BrowserWindow* window);
    void grabKeyboard(bool on);
    // The keyboard lock of a native Wayland session: the inhibitor on the frame and the covers,
    // and the watch for its end and for the focus leaving the application.
    void lockWayland(bool on);
    void lockCovers();
    void lockOwnWindow(QWindow* window);
    // Whether window's lock is this frame's: the frame, a cover, another window of the
    // application that got the keyboard during the lockdown.
    bool isFrameWindow(const QWindow* window) const;
    bool holdsLock(const QWindow* window) const;
    // An episode of a broken lockdown begins (once) and the lock, full screen and focus are asked
    // for again at once.
    void breakLockdown(const QString& why);
    // renew: the lock, full screen and the focus are asked for even where they seem to hold.
    void relock(bool renew);
    // The lock and the focus are back (in any window of the application): the episode ends.
    void checkLockdownRestored();
    // Checks, once activation has settled, whether any window of the application is active.
    void checkFocusLost();
    QTabBar* tabBar_;
    QStackedWidget* stack_;
    ScreenCovers* covers_;
    std::vector<QPointer<BrowserWindow>> tabs_;
    bool wantFullScreen_ = false;
    bool applying_ = false;
    bool lockdown_ = false;
    bool grabbed_ = false;
    bool keyFilterInstalled_ = false;
    int grabAttempts_ = 0;
    std::uint64_t lockWatch_ = 0;
    QPointer<QObject> popupWatch_;
    bool lockLost_ = false;
    bool foreignHolder_ = false;
    bool waylandLocked_ = false;
    bool lockdownBroken_ = false;
    bool lockHeldSaid_ = false;  // the lock's first grant in a lockdown is logged
    bool hadKeyboard_ = false;   // the exam frame had the keyboard in this lockdown
    std::uint64_t relockTimer_ = 0;
    QList<QMetaObject::Connection> waylandWatch_;
    QList<QPointer<QWindow>> ownLocks_;
};

class BrowserWindow : public ui::Window {
    Q_OBJECT
public:
    explicit BrowserWindow(BrowserWindowController* controller);
    ~BrowserWindow() override;

    QPointer<QWidget> searchBar; // never set
    bool commandShiftPressed = false;
    bool isNeedsToClose = false;

    BrowserWindowController* windowController() const { return controller_; }
    BrowserVC* content() const;
    BrowserToolBar* toolbar() const { return toolbar_; }
    BrowserTabGroup* group() const { return group_; }
    void setGroup(BrowserTabGroup* group) { group_ = group; }

    // Changes the full-screen state only for a request carrying customFullScreenToggle.
    void toggleFullScreen(const QString& request);
    // Leaves full screen (when this is the group's last tab) and closes.
    void leaveFullScreenAndClose();

    // Key handling seen before normal delivery.
    void handleKeyEvent(QKeyEvent* event);
    void keyDown(QKeyEvent* event);
    void flagsChanged(Qt::KeyboardModifiers modifiers);

    // Title shown in the group's tab bar.
    void setTabTitle(const QString& title);

signals:
    void tabTitleChanged(const QString& title);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    BrowserWindowController* controller_;
    BrowserToolBar* toolbar_;
    QPointer<BrowserTabGroup> group_;
};

class BrowserWindowController : public QObject, public ui::WindowDelegate {
    Q_OBJECT
public:
    // A new tab (window, toolbar and tab content); its window joins group, or a new group.
    // host: the hand-offs of the tab (and of the tabs it opens).
    static BrowserWindowController* instantiate(const BrowserHost& host, BrowserTabGroup* group = nullptr);
    ~BrowserWindowController() override;

    int index = 0;
    QPointer<BrowserService> tabDelegate;

    BrowserWindow* window() const { return window_; }
    BrowserVC* contentViewController() const;
    const BrowserHost& host() const { return host_; }

    void openTab(const QUrl& url);
    void showWindow();
    void newWindowForTab() {} // the tab bar offers no empty tab
    bool shouldDragDocument() const { return false; }

    bool windowShouldClose(BrowserWindow* window);
    void windowDidExitFullScreen();
    void windowDidBecomeMain();

    // ui::WindowDelegate
    bool windowCanClose(ui::Window* window) override;

private:
    explicit BrowserWindowController(const BrowserHost& host) : host_(host) {}
    BrowserHost host_;
    QPointer<BrowserWindow> window_;
};

} // namespace zelvan
