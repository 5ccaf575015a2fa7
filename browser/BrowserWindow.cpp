#include "browser/BrowserWindow.h"

#include "browser/BrowserService.h"
#include "browser/BrowserToolBar.h"
#include "browser/BrowserVC.h"
#include "browser/Handoffs.h"
#include "browser/ScreenCovers.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/SystemMonitor.h"
#include "platform/KeyboardGrab.h"
#include "platform/KeyboardLock.h"
#include "platform/WaylandKeyboardFocus.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSet>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWindow>
#include <functional>
#include <iostream>

namespace zelvan {

namespace {

// Sees every popup of the application close: a popup (a menu, a page's list, a popover)
// releases the keyboard as it closes, and the lockdown's grab with it.
class PopupCloseWatch : public QObject {
public:
    PopupCloseWatch(QObject* parent, std::function<void()> closed)
        : QObject(parent), closed_(std::move(closed)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && watched->isWidgetType() &&
            static_cast<QWidget*>(watched)->windowType() == Qt::Popup)
            closed_();
        return false;
    }

private:
    std::function<void()> closed_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Tab group

BrowserTabGroup::BrowserTabGroup() : QWidget(nullptr, Qt::Window) {
    setObjectName("BrowserTabGroup");
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tabBar_ = new QTabBar(this);
    tabBar_->setTabsClosable(true);
    tabBar_->setExpanding(false);
    tabBar_->setDocumentMode(true);
    tabBar_->setElideMode(Qt::ElideRight);
    stack_ = new QStackedWidget(this);
    covers_ = new ScreenCovers(this);
    layout->addWidget(tabBar_);
    layout->addWidget(stack_, 1);
    resize(1200, 800);

    connect(tabBar_, &QTabBar::currentChanged, this, [this](int i) {
        if (i >= 0 && i < static_cast<int>(tabs_.size()) && tabs_[i])
            stack_->setCurrentWidget(tabs_[i]);
    });
    // Closing a tab from the tab bar goes through that tab's closing rules.
    connect(tabBar_, &QTabBar::tabCloseRequested, this, [this](int i) {
        if (i >= 0 && i < static_cast<int>(tabs_.size()) && tabs_[i])
            tabs_[i]->close();
    });
}

BrowserTabGroup::~BrowserTabGroup() {
    grabKeyboard(false);
}

void BrowserTabGroup::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (lockdown_)
        covers_->setActive(true, this); // the frame's own screen is known now
    // Every key press and modifier change that reaches this frame passes the selected tab's
    // window first, then is delivered normally.
    if (!keyFilterInstalled_ && windowHandle()) {
        windowHandle()->installEventFilter(this);
        keyFilterInstalled_ = true;
    }
}

bool BrowserTabGroup::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
        if (BrowserWindow* w = current())
            w->handleKeyEvent(static_cast<QKeyEvent*>(event));
    return false;
}

void BrowserTabGroup::addTab(BrowserWindow* window, BrowserWindow* after) {
    int at = static_cast<int>(tabs_.size());
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i] == after)
            at = static_cast<int>(i) + 1;
    window->setGroup(this);
    window->setParent(stack_); // a child now: the group is the top-level frame
    stack_->addWidget(window);
    tabs_.insert(tabs_.begin() + at, window);
    tabBar_->insertTab(at, window->windowTitle().isEmpty() ? QString("Website") : window->windowTitle());
    connect(window, &BrowserWindow::tabTitleChanged, this, [this, window](const QString& t) {
        for (std::size_t i = 0; i < tabs_.size(); ++i)
            if (tabs_[i] == window)
                tabBar_->setTabText(static_cast<int>(i), t);
        if (current() == window)
            setWindowTitle(t);
    });
    connect(window, &ui::Window::closed, this, [this, window] { removeTab(window); });
}

void BrowserTabGroup::removeTab(BrowserWindow* window) {
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i] != window)
            continue;
        tabs_.erase(tabs_.begin() + i);
        tabBar_->removeTab(static_cast<int>(i));
        stack_->removeWidget(window);
        break;
    }
    std::erase_if(tabs_, [](const QPointer<BrowserWindow>& w) { return w.isNull(); });
    if (tabs_.empty()) {
        lockdown_ = false;
        covers_->setActive(false);
        grabKeyboard(false);
        hide();
        deleteLater();
    }
}

void BrowserTabGroup::select(BrowserWindow* window) {
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i] == window)
            tabBar_->setCurrentIndex(static_cast<int>(i));
    stack_->setCurrentWidget(window);
    setWindowTitle(window->windowTitle());
}

BrowserWindow* BrowserTabGroup::current() const {
    return qobject_cast<BrowserWindow*>(stack_->currentWidget());
}

void BrowserTabGroup::setFullScreen(bool on) {
    wantFullScreen_ = on;
    applying_ = true;
    if (on) {
        showFullScreen();
    } else if (isFullScreen()) {
        showNormal();
    }
    applying_ = false;
}

void BrowserTabGroup::setLockdown(bool on) {
    lockdown_ = on;
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (visible)
        setFullScreen(wantFullScreen_);
    covers_->setActive(on, this);
    grabKeyboard(on);
}

void BrowserTabGroup::grabKeyboard(bool on) {
    // The keyboard lock keeps the desktop's shortcuts (window switching, launchers) away while
    // the exam is locked down; key presses for the application's own windows are still
    // delivered to them.
    platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    if (on) {
        // What the lock cannot keep from the desktop is said once for each kind of session.
        static QSet<QString> said;
        const QString limitation = lock.limitation();
        if (!limitation.isEmpty() && !said.contains(limitation)) {
            said.insert(limitation);
            ZLOG(limitation);
        }
    }
    if (lock.kind() == platform::KeyboardLock::Kind::ShortcutsInhibitor) {
        lockWayland(on);
        return;
    }
    const platform::KeyboardGrab::Scope scope = platform::KeyboardGrab::scope();
    if (scope == platform::KeyboardGrab::Scope::None)
        return;
    if (on && !grabbed_) {
        int status = -1;
        if (windowHandle() && isVisible())
            lock.lock(windowHandle(), &status);
        grabbed_ = status == 0;
        if (!grabbed_) {
            // The frame is not on screen yet (or another client holds the keyboard for a
            // moment): try again shortly, for as long as the lockdown lasts.
            if (++grabAttempts_ % 50 == 0)
                ZLOG("Keyboard grab refused: " + QString::number(status));
            QPointer<BrowserTabGroup> self(this);
            Scheduler::shared().after(std::chrono::milliseconds(100), [self] {
                if (self && self->lockdown_ && !self->grabbed_)
                    self->grabKeyboard(true);
            });
        } else {
            grabAttempts_ = 0;
        }
    } else if (!on && grabbed_) {
        lock.release(windowHandle());
        grabbed_ = false;
    }
    if (on && !lockWatch_) {
        // Anything that grabs the keyboard for a moment in this process (a popup menu, a list,
        // a popover) releases the whole grab when it closes, and a window manager may take the
        // keyboard while the frame is away: the watch makes sure the grab is still there.
        QPointer<BrowserTabGroup> self(this);
        lockWatch_ = Scheduler::shared().every(std::chrono::seconds(2), [self] {
            if (self)
                self->reassertKeyboard(false);
        });
        popupWatch_ = new PopupCloseWatch(this, [self] {
            // The popup's own release has gone out by the time its hide event arrives: the grab
            // request follows it on the same connection.
            if (self)
                self->reassertKeyboard(true);
        });
        qApp->installEventFilter(popupWatch_);
    } else if (!on && lockWatch_) {
        delete popupWatch_;
        Scheduler::shared().cancel(lockWatch_);
        lockWatch_ = 0;
    }
}

void BrowserTabGroup::lockWayland(bool on) {
    platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    if (on == waylandLocked_)
        return;
    waylandLocked_ = on;
    if (!on) {
        for (const QMetaObject::Connection& c : std::as_const(waylandWatch_))
            disconnect(c);
        waylandWatch_.clear();
        if (lock.available()) {
            if (windowHandle())
                lock.release(windowHandle());
            for (QWidget* cover : covers_->covers())
                if (cover->windowHandle())
                    lock.release(cover->windowHandle());
            for (const QPointer<QWindow>& w : std::as_const(ownLocks_))
                if (w)
                    lock.release(w);
        }
        ownLocks_.clear();
        grabbed_ = false;
        if (relockTimer_) {
            Scheduler::shared().cancel(relockTimer_);
            relockTimer_ = 0;
        }
        if (lockdownBroken_) {
            lockdownBroken_ = false;
            Monitor::System::shared().lockdownRestored();
        }
        return;
    }
    lockHeldSaid_ = false;
    // The frame's native window exists from here on, so that its lock can wait for its surface.
    winId();
    hadKeyboard_ = isFrameWindow(platform::WaylandKeyboardFocus::shared().window());
    if (lock.available()) {
        lock.lock(windowHandle());
        lockCovers();
        lockOwnWindow(QGuiApplication::focusWindow());
        waylandWatch_ << connect(covers_, &ScreenCovers::changed, this, [this] { lockCovers(); });
        waylandWatch_ << connect(&lock, &platform::KeyboardLock::lost, this, [this](QWindow* window) {
            if (holdsLock(window))
                breakLockdown(QStringLiteral("the desktop ended the keyboard lock"));
        });
        waylandWatch_ << connect(&lock, &platform::KeyboardLock::held, this, [this](QWindow* window) {
            if (window == windowHandle()) {
                grabbed_ = true;
                // The desktop may grant it a moment after the exam shows (GNOME looks up the
                // student's earlier answer first): when it does is in the log.
                if (!lockHeldSaid_) {
                    lockHeldSaid_ = true;
                    ZLOG(QStringLiteral("Keyboard lock held: the desktop's shortcuts reach the exam window"));
                }
            }
            if (holdsLock(window))
                checkLockdownRestored();
        });
    }
    // The keyboard moving between the application's windows, or leaving them all (seen also where
    // the compositor offers no lock). Leaving them is told by the compositor's keyboard where it can
    // be followed (however briefly: a program that starts beside the exam may get it for a moment),
    // otherwise by Qt.
    platform::WaylandKeyboardFocus& keyboard = platform::WaylandKeyboardFocus::shared();
    if (keyboard.available()) {
        // Only once the exam frame had it: the window that had the keyboard before the exam (the
        // checks) may close before the exam gets it.
        waylandWatch_ << connect(&keyboard, &platform::WaylandKeyboardFocus::away, this, [this] {
            if (hadKeyboard_)
                breakLockdown(QStringLiteral("the exam window lost the focus to another program"));
        });
        waylandWatch_ << connect(&keyboard, &platform::WaylandKeyboardFocus::entered, this,
                                 [this](QWindow* window) { hadKeyboard_ |= isFrameWindow(window); });
        waylandWatch_ << connect(&keyboard, &platform::WaylandKeyboardFocus::back, this,
                                 [this] { checkLockdownRestored(); });
    }
    waylandWatch_ << connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        if (!window) {
            if (!platform::WaylandKeyboardFocus::shared().available())
                checkFocusLost();
            return;
        }
        hadKeyboard_ |= isFrameWindow(window);
        // The compositor lets each surface inhibit its shortcuts for itself: the application's
        // other windows that get the keyboard (a panel, a menu, the warning) ask for it too.
        lockOwnWindow(window);
        checkLockdownRestored();
    });
}

bool BrowserTabGroup::isFrameWindow(const QWindow* window) const {
    return window && window == windowHandle();
}

bool BrowserTabGroup::holdsLock(const QWindow* window) const {
    if (!window)
        return false;
    if (window == windowHandle() || covers_->isCover(window))
        return true;
    for (const QPointer<QWindow>& w : ownLocks_)
        if (w == window)
            return true;
    return false;
}

void BrowserTabGroup::lockOwnWindow(QWindow* window) {
    if (!window || holdsLock(window) || !platform::KeyboardLock::shared().available())
        return;
    // Another exam frame holds its own lock.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->windowHandle() == window && qobject_cast<BrowserTabGroup*>(top))
            return;
    ownLocks_ << window;
    platform::KeyboardLock::shared().lock(window);
}

void BrowserTabGroup::lockCovers() {
    platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    // A cover the pointer clicks may take the keyboard's focus (the compositor decides): it keeps
    // the shortcuts away too.
    for (QWidget* cover : covers_->covers())
        if (cover->windowHandle() && !lock.isHeld(cover->windowHandle()))
            lock.lock(cover->windowHandle());
}

void BrowserTabGroup::checkFocusLost() {
    // Activation moves between the application's own windows (a panel, a popup, the warning)
    // through a moment with none active: judged once that has settled.
    QPointer<BrowserTabGroup> self(this);
    Scheduler::shared().post([self] {
        if (!self || !self->lockdown_ || !self->waylandLocked_ || !self->isVisible())
            return;
        if (QGuiApplication::focusWindow())
            return;
        self->breakLockdown(QStringLiteral("the exam window lost the focus to another program"));
    });
}

void BrowserTabGroup::breakLockdown(const QString& why) {
    if (!lockdown_ || !waylandLocked_)
        return;
    grabbed_ = false;
    // One episode: logged and reported once, however many ways it shows.
    if (lockdownBroken_)
        return;
    lockdownBroken_ = true;
    ZLOG("Lockdown broken: " + why + "; asking for the keyboard lock, full screen and the focus again");
    Monitor::System::shared().lockdownBroken(why);
    relock(true);
    // A desktop may refuse for a while (its command disabled the lock for the window, another
    // program holds the focus): asked again every two seconds while the episode lasts, without
    // a tight loop.
    QPointer<BrowserTabGroup> self(this);
    relockTimer_ = Scheduler::shared().every(std::chrono::seconds(2), [self] {
        if (self && self->lockdown_ && self->waylandLocked_ && self->lockdownBroken_)
            self->relock(false);
    });
}

void BrowserTabGroup::relock(bool renew) {
    platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    if (lock.available()) {
        if (renew || !lock.isHeld(windowHandle()))
            lock.lock(windowHandle());
        lockCovers();
        for (const QPointer<QWindow>& w : std::as_const(ownLocks_))
            if (w && w->isVisible() && (renew || !lock.isHeld(w)))
                lock.lock(w);
    }
    if (wantFullScreen_ && (renew || !isFullScreen()))
        setFullScreen(true);
    // A window of the application with the keyboard (the warning about this very episode, a
    // panel) keeps it; otherwise the exam asks for it.
    if (!QGuiApplication::focusWindow()) {
        raise();
        windowHandle()->requestActivate();
    }
}

void BrowserTabGroup::checkLockdownRestored() {
    if (!lockdownBroken_)
        return;
    // Back: a window of the application has the keyboard, and the lock holds for it.
    QWindow* focus = QGuiApplication::focusWindow();
    if (!focus)
        return;
    const platform::WaylandKeyboardFocus& keyboard = platform::WaylandKeyboardFocus::shared();
    if (keyboard.available() && !keyboard.window())
        return;
    platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    if (lock.available() && !lock.isHeld(focus))
        return;
    lockdownBroken_ = false;
    if (relockTimer_) {
        Scheduler::shared().cancel(relockTimer_);
        relockTimer_ = 0;
    }
    ZLOG(QStringLiteral("Lockdown restored: the application has the focus and the keyboard lock again"));
    Monitor::System::shared().lockdownRestored();
}

void BrowserTabGroup::reassertKeyboard(bool expected) {
    if (!lockdown_ || !isVisible() || !platform::KeyboardGrab::available())
        return;
    // An open popup holds the keyboard for itself; its closing brings the frame back here.
    if (QApplication::activePopupWidget())
        return;
    switch (platform::KeyboardGrab::holder()) {
    case platform::KeyboardGrab::Holder::Nobody:
        // The grab is gone: take it back. (After a popup of this process it is expected.)
        if (!expected && !lockLost_) {
            lockLost_ = true;
            ZLOG("Keyboard lock lost: taking it back");
        }
        grabbed_ = false;
        grabKeyboard(true);
        break;
    case platform::KeyboardGrab::Holder::Someone: {
        // Ours (renewed) or another client's (refused).
        int status = -1;
        if (windowHandle() &&
            platform::KeyboardGrab::grab(windowHandle()->winId(), &status) == platform::KeyboardGrab::Status::Held) {
            grabbed_ = true;
            lockLost_ = false;
            foreignHolder_ = false;
        } else {
            if (!foreignHolder_) {
                foreignHolder_ = true;
                ZLOG("Keyboard lock held by another program: " + QString::number(status));
            }
            grabbed_ = false;
            grabKeyboard(true);
        }
        break;
    }
    case platform::KeyboardGrab::Holder::Unknown:
        break;
    }
}

bool BrowserTabGroup::isKeyboardHeld() const {
    if (!grabbed_ || !windowHandle())
        return false;
    return platform::KeyboardLock::shared().isHeld(windowHandle());
}

void BrowserTabGroup::closeEvent(QCloseEvent* event) {
    // The frame's close button closes the selected tab, under that tab's rules.
    event->ignore();
    if (BrowserWindow* w = current())
        w->close();
}

void BrowserTabGroup::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && !applying_) {
        // Only the system's marked requests change full screen; anything else is undone.
        if (wantFullScreen_ && !isFullScreen()) {
            if (BrowserWindow* w = current())
                w->windowController()->windowDidExitFullScreen();
        } else if (!wantFullScreen_ && isFullScreen()) {
            QPointer<BrowserTabGroup> self(this);
            Scheduler::shared().post([self] {
                if (self)
                    self->setFullScreen(false);
            });
        }
    }
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        if (lockdown_) {
            QPointer<BrowserTabGroup> self(this);
            Scheduler::shared().post([self] {
                if (self)
                    self->reassertKeyboard(true);
            });
        }
        if (BrowserWindow* w = current())
            w->windowController()->windowDidBecomeMain();
    }
}

// ---------------------------------------------------------------------------------------------
// BrowserWindow

BrowserWindow::BrowserWindow(BrowserWindowController* controller) : controller_(controller) {
    setObjectName("BrowserWindow");
    toolbar_ = new BrowserToolBar(this);
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, toolbar_);
}

BrowserWindow::~BrowserWindow() = default;

BrowserVC* BrowserWindow::content() const {
    return qobject_cast<BrowserVC*>(contentViewController());
}

void BrowserWindow::setTabTitle(const QString& title) {
    setWindowTitle(title);
    emit tabTitleChanged(title);
}

void BrowserWindow::toggleFullScreen(const QString& request) {
    if (!request.contains(customFullScreenToggle))
        return;
    if (!group_)
        return;
    group_->setFullScreen(!group_->wantsFullScreen());
}

void BrowserWindow::leaveFullScreenAndClose() {
    if (group_ && group_->tabs().size() <= 1 && group_->wantsFullScreen())
        toggleFullScreen(customFullScreenToggle);
    close();
}

void BrowserWindow::closeEvent(QCloseEvent* event) {
    BrowserVC* vc = content();
    if (vc && vc->isExamModeTab() && !isNeedsToClose) {
        event->ignore();
        return;
    }
    ui::Window::closeEvent(event);
    if (event->isAccepted() && vc)
        vc->stopObservingCapture();
}

void BrowserWindow::handleKeyEvent(QKeyEvent* key) {
    switch (key->key()) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_CapsLock: {
        // The modifiers after this change.
        Qt::KeyboardModifiers mods = key->modifiers();
        const Qt::KeyboardModifier flag = key->key() == Qt::Key_Control ? Qt::ControlModifier
                                          : key->key() == Qt::Key_Shift ? Qt::ShiftModifier
                                          : key->key() == Qt::Key_Alt   ? Qt::AltModifier
                                          : key->key() == Qt::Key_Meta  ? Qt::MetaModifier
                                                                        : Qt::NoModifier;
        mods.setFlag(flag, key->type() == QEvent::KeyPress);
        flagsChanged(mods);
        break;
    }
    default:
        if (key->type() == QEvent::KeyPress)
            keyDown(key);
    }
}

void BrowserWindow::keyDown(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_L &&
        (mods == Qt::ControlModifier || mods == (Qt::ControlModifier | Qt::ShiftModifier)))
        std::cout << "command-l or command-shift-l" << std::endl;
}

void BrowserWindow::flagsChanged(Qt::KeyboardModifiers modifiers) {
    const bool both = modifiers.testFlag(Qt::ControlModifier) && modifiers.testFlag(Qt::ShiftModifier);
    if (both && !commandShiftPressed) {
        commandShiftPressed = true;
        static bool said = false;
        if (!said) {
            said = true;
            ZLOG("Hiding a window from screen capture has no X11 equivalent; the window stays capturable");
        }
    } else if (!both && commandShiftPressed) {
        commandShiftPressed = false;
    }
}

// ---------------------------------------------------------------------------------------------
// BrowserWindowController

BrowserWindowController* BrowserWindowController::instantiate(const BrowserHost& host, BrowserTabGroup* group) {
    auto* c = new BrowserWindowController(host);
    c->window_ = new BrowserWindow(c);
    c->window_->setWindowDelegate(c);
    c->window_->setContentViewController(new BrowserVC(c));
    c->window_->setWindowTitle("Website");
    if (!group)
        group = new BrowserTabGroup();
    group->addTab(c->window_, group->current());
    // The controller lives as long as its window.
    connect(c->window_, &ui::Window::closed, c, [c] {
        if (c->window_)
            c->window_->deleteLater();
        c->deleteLater();
    });
    return c;
}

BrowserWindowController::~BrowserWindowController() = default;

BrowserVC* BrowserWindowController::contentViewController() const {
    return window_ ? window_->content() : nullptr;
}

void BrowserWindowController::openTab(const QUrl& url) {
    if (!window_ || !window_->group())
        qFatal("openTab: the browser window has no group");
    BrowserTabGroup* group = window_->group();
    auto* next = new BrowserWindowController(host_);
    next->window_ = new BrowserWindow(next);
    next->window_->setWindowDelegate(next);
    auto* vc = new BrowserVC(next);
    vc->url_ = url;
    next->window_->setContentViewController(vc);
    next->window_->setWindowTitle("Website");
    group->addTab(next->window_, window_);
    connect(next->window_, &ui::Window::closed, next, [next] {
        if (next->window_)
            next->window_->deleteLater();
        next->deleteLater();
    });
    if (tabDelegate)
        tabDelegate->manage(next);
    next->showWindow();
}

void BrowserWindowController::showWindow() {
    if (!window_ || !window_->group())
        return;
    BrowserTabGroup* group = window_->group();
    group->select(window_);
    if (!group->isVisible()) {
        if (group->wantsFullScreen())
            group->showFullScreen();
        else
            group->show();
    }
    group->raise();
    group->activateWindow();
}

bool BrowserWindowController::windowShouldClose(BrowserWindow* window) {
    if (!tabDelegate || tabDelegate->initialWindowController != this)
        return true;
    return window->isNeedsToClose;
}

bool BrowserWindowController::windowCanClose(ui::Window* window) {
    auto* w = qobject_cast<BrowserWindow*>(window);
    return w ? windowShouldClose(w) : true;
}

void BrowserWindowController::windowDidExitFullScreen() {
    // Back to full screen: only the system leaves it, right before closing.
    QPointer<BrowserWindow> w(window_);
    Scheduler::shared().post([w] {
        if (w && w->group() && w->group()->wantsFullScreen())
            w->group()->setFullScreen(true);
    });
}

void BrowserWindowController::windowDidBecomeMain() {
    // At the exam's end the session-end screen takes the dashboard's window while the browsers
    // close: a browser window that still becomes active then must not minimize it.
    if (tabDelegate && tabDelegate->isClosing())
        return;
    QWidget* dashboard = host_.examScreen.dashboardWindow();
    if (tabDelegate && tabDelegate->isLockedDown()) {
        if (dashboard) {
            dashboard->lower();
        }
        if (BrowserWindow* main = tabDelegate->mainBrowserWindow(); main && main->group()) {
            main->group()->raise();
            main->group()->activateWindow();
        }
    } else if (dashboard && !dashboard->isMinimized()) {
        dashboard->showMinimized();
    }
}

} // namespace zelvan
