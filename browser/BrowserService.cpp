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
BrowserService*& instance() {
    static BrowserService* s = nullptr;
    return s;
}
} // namespace

static Publishable<bool>* g_defaultCaptureState = nullptr;

void BrowserService::setDefaultCaptureState(Publishable<bool>* isRecording) {
    g_defaultCaptureState = isRecording;
}

BrowserService& BrowserService::shared() {
    if (!instance()) {
        BrowserWindowController* controller = BrowserWindowController::instantiate();
        if (BrowserVC* vc = controller->contentViewController()) {
            vc->isFirstTab = true;
            vc->url_ = BrowserEvent::current().url;
        }
        // The initial window closes only when the system closes it: its tab offers no close button.
        if (BrowserTabGroup* group = controller->window()->group())
            group->tabBar()->setTabButton(0, QTabBar::RightSide, nullptr);
        instance() = new BrowserService();
        instance()->isRecording_ = g_defaultCaptureState;
        instance()->initialWindowController = controller;
        if (!instance()->manage(controller))
            qFatal("Something went wrong!");
    }
    return *instance();
}

bool BrowserService::exists() {
    return instance() != nullptr;
}

void BrowserService::startNewSession() {
    BrowserService* s = instance();
    if (s && (!s->initialWindowController || !s->initialWindowController->window()))
        closeService();
}

void BrowserService::closeService() {
    BrowserService* s = instance();
    if (!s)
        return;
    for (auto& m : s->managedWindows) {
        QObject::disconnect(m.closingSubscription);
        if (m.window) {
            m.window->isNeedsToClose = true;
            m.window->close();
        }
    }
    if (s->initialWindowController && s->initialWindowController->window()) {
        s->initialWindowController->window()->isNeedsToClose = true;
        s->initialWindowController->window()->close();
    }
    PrimarySelectionGuard::shared().setActive(false);
    instance() = nullptr;
    s->deleteLater();
}

std::optional<BrowserService::ManagedWindow> BrowserService::manage(BrowserWindowController* controller) {
    if (!controller || !controller->window())
        return std::nullopt;
    BrowserWindow* window = controller->window();
    ManagedWindow record;
    record.windowController = controller;
    record.window = window;
    record.closingSubscription = connect(window, &ui::Window::closed, this, [this, window] {
        std::erase_if(managedWindows,
                      [window](const ManagedWindow& m) { return m.window == window || !m.window; });
    });
    managedWindows.push_back(record);
    controller->tabDelegate = this;
    return record;
}

BrowserWindow* BrowserService::mainBrowserWindow() const {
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
    return isRecording_ && isRecording_->value() && !BrowserEvent::current().canRecordScreen;
}

void BrowserService::open(const QUrl& url) {
    if (isScreenCaptured()) {
        WebView::refuseWhileCaptured(url);
        return;
    }
    for (const auto& m : managedWindows) {
        BrowserVC* vc = m.windowController ? m.windowController->contentViewController() : nullptr;
        if (vc && vc->url() == url) {
            m.windowController->showWindow();
            return;
        }
    }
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
    if (!window || !window->group())
        qFatal("presentExamBrowser: no initial browser window");
    const BrowserEvent event = BrowserEvent::current();
    BrowserTabGroup* group = window->group();
    group->tabBar()->setVisible(true);
    lockedDown_ = event.fullLockdown();
    canLevelFullScreenMode = !lockedDown_;
    canResizeWindow = event.proctorMethod == 0;
    // Selected text must not reach other programs through the primary selection either.
    PrimarySelectionGuard::shared().setActive(event.strictProctoring());
    if (examScreen) {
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
    closing_ = true;
    QPointer<BrowserService> self(this);
    Scheduler::shared().post([self, completion] {
        if (!self) {
            if (completion)
                completion();
            return;
        }
        if (BrowserVC* tab = self->currentTab_) {
            if (tab->webView)
                tab->webView->stop();
            if (BrowserWindow* w = tab->browserWindow())
                w->leaveFullScreenAndClose();
        }
        auto windows = self->managedWindows;
        for (auto& m : windows) {
            if (!m.window)
                continue;
            m.window->isNeedsToClose = true;
            if (m.window->group() && m.window->group()->tabs().size() <= 1)
                m.window->group()->setFullScreen(false);
            m.window->close();
        }
        self->managedWindows.clear();
        if (self->initialWindowController && self->initialWindowController->window()) {
            BrowserWindow* w = self->initialWindowController->window();
            w->isNeedsToClose = true;
            if (w->group())
                w->group()->setFullScreen(false);
            w->close();
        }
        self->lockedDown_ = false;
        PrimarySelectionGuard::shared().setActive(false);
        if (completion)
            completion();
    });
}

void BrowserService::setRemainingTimeText(const QString& text) {
    if (BrowserEvent::current().eventType == 3)
        return;
    for (const auto& m : managedWindows) {
        BrowserVC* vc = m.windowController ? m.windowController->contentViewController() : nullptr;
        if (vc)
            vc->showRemainingTime(text);
    }
}

} // namespace zelvan
