/*
 * Keeps one browser session: an installed or lazily built service owns the initial exam window and
 * a list of managed windows, and each window's closed signal prunes that list. shared() opens the
 * initial window whenever no session is open. presentExamBrowser then sets full screen, lockdown
 * and the primary-selection guard from the current event. closeSession, and the task that
 * closeBrowsers posts, close the windows and reset the flags. A session counter lets a queued
 * close skip the windows of a newer session.
 */
#include "browser/BrowserService.h"

#include "browser/BrowserEvent.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "browser/PrimarySelectionGuard.h"
#include "browser/WebView.h"
#include "core/Scheduler.h"

#include <QApplication>
#include <QLabel>
#include <QTabBar>

namespace zelvan {

namespace {
// Returned by reference so that setShared and the destructor can write the slot.
BrowserService*& installed() {
    static BrowserService* s = nullptr;
    return s;
}
// The service used when none is installed (made on first use, kept to the end of the process).
BrowserService* current(bool make) {
    // An installed service always wins over the built-in one, even after the built-in one exists.
    if (BrowserService* s = installed())
        return s;
    static BrowserService* builtIn = nullptr;
    // The queries (exists, handoffs, startNewSession, closeService) pass make as false, so they
    // never build a service.
    if (!builtIn && make)
        builtIn = new BrowserService(BrowserHost::builtIn());
    return builtIn;
}
} // namespace

BrowserService::BrowserService(const BrowserHost& host, Publishable<bool>* isRecording)
    : host_(host), isRecording_(isRecording) {}

BrowserService::~BrowserService() {
    // Only uninstalls itself: a different installed service stays in place.
    if (installed() == this)
        installed() = nullptr;
    // Closing the open session clears every controller's tabDelegate, so none keeps pointing at
    // this object.
    if (sessionOpen_)
        closeSession();
}

void BrowserService::setShared(BrowserService* service) {
    installed() = service;
}

BrowserService& BrowserService::shared() {
    BrowserService* s = current(true);
    // A call after a session was closed opens a fresh initial window, so shared() also starts the
    // next session.
    if (!s->sessionOpen_)
        s->openInitialWindow();
    return *s;
}

void BrowserService::openInitialWindow() {
    BrowserWindowController* controller = BrowserWindowController::instantiate(host_);
    if (BrowserVC* vc = controller->contentViewController()) {
        vc->isFirstTab = true;
        // The first tab takes the event's address as it is now; a later change to the event does
        // not reach this tab.
        vc->url_ = BrowserEvent::current().url;
    }
    // The initial window closes only when the system closes it: its tab offers no close button.
    if (BrowserTabGroup* group = controller->window()->group())
        group->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
    sessionOpen_ = true;
    initialWindowController = controller;
    // manage fails only when the controller has no window; the process stops rather than run
    // without an exam window.
    if (!manage(controller))
        qFatal("Something went wrong!");
}

bool BrowserService::exists() {
    BrowserService* s = current(false);
    return s && s->sessionOpen_;
}

const BrowserHost& BrowserService::handoffs() {
    BrowserService* s = current(false);
    return s ? s->host_ : BrowserHost::builtIn();
}

void BrowserService::startNewSession() {
    BrowserService* s = current(false);
    // Closes only when the initial controller or its window is gone, for example after
    // closeBrowsers closed it; a live initial window keeps the session.
    if (s && s->sessionOpen_ && (!s->initialWindowController || !s->initialWindowController->window()))
        closeService();
}

void BrowserService::closeService() {
    BrowserService* s = current(false);
    if (s && s->sessionOpen_)
        s->closeSession();
}

void BrowserService::closeSession() {
    // The windows of this session close and no longer report to the service (a later session
    // starts with none of them).
    std::vector<QPointer<BrowserWindowController>> controllers{initialWindowController};
    for (auto& m : managedWindows) {
        // Disconnecting before closing keeps the closed handlers from erasing from managedWindows
        // while it is being walked.
        QObject::disconnect(m.closingSubscription);
        controllers.push_back(m.windowController);
        if (m.window) {
            // The flag is set before close() so it is already in place when the window handles its
            // close.
            m.window->isNeedsToClose = true;
            m.window->close();
        }
    }
    // The initial window is closed here too, whether or not it was found among the managed
    // records.
    if (initialWindowController && initialWindowController->window()) {
        initialWindowController->window()->isNeedsToClose = true;
        initialWindowController->window()->close();
    }
    // QPointer skips controllers already destroyed by the closes above; duplicates are harmless.
    for (auto& c : controllers)
        if (c)
            c->tabDelegate = nullptr;
    PrimarySelectionGuard::shared().setActive(false);
    managedWindows.clear();
    visibleWebView = nullptr;
    initialWindowController = nullptr;
    currentTab_ = nullptr;
    canResizeWindow = false;
    canLevelFullScreenMode = true;
    lockedDown_ = false;
    closing_ = false;
    sessionOpen_ = false;
    // Bumping the counter makes any closeBrowsers task posted earlier leave the next session's
    // windows alone.
    ++session_;
}

std::optional<BrowserService::ManagedWindow> BrowserService::manage(BrowserWindowController* controller) {
    // A null controller, or one without a window, is not recorded and yields nullopt.
    if (!controller || !controller->window())
        return std::nullopt;
    BrowserWindow* window = controller->window();
    ManagedWindow record;
    record.windowController = controller;
    record.window = window;
    // Besides the closed window, the handler also drops records whose window pointer has already
    // gone null.
    record.closingSubscription = connect(window, &ui::Window::closed, this, [this, window] {
        std::erase_if(managedWindows,
                      [window](const ManagedWindow& m) { return m.window == window || !m.window; });
    });
    managedWindows.push_back(record);
    // From here on the controller reports its tabs to this service.
    controller->tabDelegate = this;
    return record;
}

BrowserWindow* BrowserService::mainBrowserWindow() const {
    // First choice: a window that is the current tab of the active group window. Otherwise the
    // first live managed window is used, or nullptr when there is none.
    for (const auto& m : managedWindows)
        if (m.window && m.window->group() && m.window->group()->isActiveWindow() &&
            m.window->group()->current() == m.window)
            return m.window;
    for (const auto& m : managedWindows)
        if (m.window)
            return m.window;
    return nullptr;
}

bool BrowserService::isScreenCaptured() const {
    // Counts as captured only when a state is published, it reads true, and the event forbids
    // recording; with no state set, it is never captured.
    return isRecording_ && isRecording_->value() && !BrowserEvent::current().canRecordScreen;
}

void BrowserService::open(const QUrl& url) {
    if (isScreenCaptured()) {
        WebView::refuseWhileCaptured(url);
        return;
    }
    // An address already shown in a window's content tab brings that window forward instead of
    // opening a second tab; the match is exact QUrl equality.
    for (const auto& m : managedWindows) {
        BrowserVC* vc = m.windowController ? m.windowController->contentViewController() : nullptr;
        if (vc && vc->url() == url) {
            m.windowController->showWindow();
            return;
        }
    }
    // Target: the current tab's window, then the initial one, then the first managed controller
    // still alive. With none of these, the address is dropped.
    BrowserWindowController* controller = nullptr;
    if (currentTab_)
        controller = currentTab_->windowController();
    if (!controller)
        controller = initialWindowController;
    if (!controller)
        for (const auto& m : managedWindows)
            if (m.windowController) {
                controller = m.windowController;
                break;
            }
    if (controller)
        controller->openTab(url);
}

void BrowserService::presentExamBrowser(QWidget* examScreen) {
    BrowserWindowController* controller = initialWindowController;
    BrowserWindow* window = controller ? controller->window() : nullptr;
    // Presenting needs the initial window inside a tab group; without it the process stops.
    if (!window || !window->group())
        qFatal("presentExamBrowser: no initial browser window");
    const BrowserEvent event = BrowserEvent::current();
    BrowserTabGroup* group = window->group();
    group->tabBar()->setVisible(true);
    // Example: proctorMethod 2, not proctor-only, no Word or Excel, no allowed programs. Lockdown
    // is on, full-screen levelling is off, and resizing is off, since resizing is allowed only for
    // proctorMethod 0.
    lockedDown_ = event.fullLockdown();
    canLevelFullScreenMode = !lockedDown_;
    canResizeWindow = event.proctorMethod == 0;
    // Selected text must not reach other programs through the primary selection either.
    PrimarySelectionGuard::shared().setActive(event.strictProctoring());
    if (examScreen) {
        // The exam screen's top-level window is minimized so that the browser is left in front.
        if (QWidget* w = examScreen->window())
            w->showMinimized();
    }
    group->select(window);
    // Stay-on-top is set before the frame is shown, so that its native window is made once.
    if (lockedDown_)
        group->setLockdown(true);
    window->toggleFullScreen(customFullScreenToggle);
    group->raise();
    group->activateWindow();
}

void BrowserService::closeBrowsers(std::function<void()> completion) {
    // Set at once; only closeSession clears it again.
    closing_ = true;
    QPointer<BrowserService> self(this);
    const std::uint64_t session = session_;
    // The work is deferred to the scheduler. The QPointer and the copied session number let the
    // task notice a destroyed service or a newer session.
    Scheduler::shared().post([self, session, completion] {
        // The service or its session has gone meanwhile: the windows of a later session stay.
        if (!self || self->session_ != session) {
            // The completion still runs, so the caller is told even when nothing was closed.
            if (completion)
                completion();
            return;
        }
        if (BrowserVC* tab = self->currentTab_) {
            // The current tab stops loading, and its window leaves full screen and closes before
            // the general pass.
            if (tab->webView)
                tab->webView->stop();
            if (BrowserWindow* w = tab->browserWindow())
                w->leaveFullScreenAndClose();
        }
        // A copy is walked because each close can fire a closed handler that erases from
        // managedWindows.
        auto windows = self->managedWindows;
        for (auto& m : windows) {
            if (!m.window)
                continue;
            m.window->isNeedsToClose = true;
            // Full screen is turned off only for a group holding one tab or none.
            if (m.window->group() && m.window->group()->tabs().size() <= 1)
                m.window->group()->setFullScreen(false);
            m.window->close();
        }
        // Records are cleared even for windows whose closed handler did not fire.
        self->managedWindows.clear();
        if (self->initialWindowController && self->initialWindowController->window()) {
            BrowserWindow* w = self->initialWindowController->window();
            w->isNeedsToClose = true;
            if (w->group())
                w->group()->setFullScreen(false);
            w->close();
        }
        // Unlike closeSession, this leaves sessionOpen_ set, so shared() keeps this session until
        // startNewSession or closeService ends it.
        self->lockedDown_ = false;
        PrimarySelectionGuard::shared().setActive(false);
        if (completion)
            completion();
    });
}

void BrowserService::setRemainingTimeText(const QString& text) {
    // LMS launch events (eventType 3) show no remaining time; otherwise each managed window's
    // content tab gets the text.
    if (BrowserEvent::current().eventType == 3)
        return;
    for (const auto& m : managedWindows) {
        BrowserVC* vc = m.windowController ? m.windowController->contentViewController() : nullptr;
        if (vc)
            vc->showRemainingTime(text);
    }
}

} // namespace zelvan
