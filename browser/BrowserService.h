#pragma once
// The lockdown browser's windows: every browser window that is open, the initial (exam)
// window, opening addresses and tabs, the exam presentation and closing everything.

#include "browser/Handoffs.h"
#include "core/Observable.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelvan {

class BrowserVC;
class BrowserWindow;
class BrowserWindowController;
class WebView;

class BrowserService : public QObject {
    Q_OBJECT
public:
    struct ManagedWindow {
        QPointer<BrowserWindowController> windowController;
        QPointer<BrowserWindow> window;
        QMetaObject::Connection closingSubscription;
        bool operator==(const ManagedWindow& o) const {
            return windowController == o.windowController && window == o.window &&
                   closingSubscription == o.closingSubscription;
        }
    };

    // host: the hand-offs of every window it opens. isRecording: the application's published
    // screen-capture state (tabs observe it). Building the service opens no window (the web
    // engine starts with the initial window, on first use).
    explicit BrowserService(const BrowserHost& host, Publishable<bool>* isRecording = nullptr);
    ~BrowserService() override;

    // The process's one service, with the initial window of its session (made on first use,
    // not shown until presented). Without an installed service, one with the built-in hand-offs
    // is made.
    static BrowserService& shared();
    // The application's services install the process's one instance (nullptr uninstalls it).
    static void setShared(BrowserService* service);
    // Whether a browser session is open (its initial window was made and not closed by the service).
    static bool exists();
    // The installed service's hand-offs (the built-in ones without a service); opens no window.
    static const BrowserHost& handoffs();
    // A new exam in the same process: when the session of an earlier exam has lost its initial
    // window (its browsers were closed at the end), it is closed, so that the next shared()
    // makes the initial window of the new exam. A session still in use is kept.
    static void startNewSession();
    // Closes every window of the session; the next shared() starts a new one.
    static void closeService();

    const BrowserHost& host() const { return host_; }

    bool canResizeWindow = false;
    bool canLevelFullScreenMode = true;
    std::vector<ManagedWindow> managedWindows;
    QPointer<WebView> visibleWebView;
    QPointer<BrowserWindowController> initialWindowController;

    std::optional<ManagedWindow> manage(BrowserWindowController* controller);
    BrowserWindow* mainBrowserWindow() const;
    void open(const QUrl& url);

    // The exam screen presents the browser: full screen, and full lockdown when the event asks.
    void presentExamBrowser(QWidget* examScreen);
    // Closes every browser window (on the main queue), then calls completion.
    void closeBrowsers(std::function<void()> completion = nullptr);
    // Whether full lockdown is in force (the presentation hides everything else).
    bool isLockedDown() const { return lockedDown_; }
    // Set from the moment the browsers are asked to close (the exam's end) for good.
    bool isClosing() const { return closing_; }

    // The application's published screen-capture state; tabs set up afterwards observe it.
    void setCaptureState(Publishable<bool>* isRecording) { isRecording_ = isRecording; }
    Publishable<bool>* captureState() const { return isRecording_; }
    // Another program captures the screen and the event does not allow it: every tab shows the
    // capture page, and nothing opens or navigates until the capture ends.
    bool isScreenCaptured() const;

    // The exam screen's remaining-time text, shown in every tab (not for LMS events).
    void setRemainingTimeText(const QString& text);

    BrowserVC* currentTab() const { return currentTab_; }
    void setCurrentTab(BrowserVC* tab) { currentTab_ = tab; }

private:
    void openInitialWindow();
    void closeSession();

    BrowserHost host_;
    QPointer<BrowserVC> currentTab_;
    Publishable<bool>* isRecording_ = nullptr;
    bool lockedDown_ = false;
    bool closing_ = false;
    bool sessionOpen_ = false;
    // Counts the sessions: a close posted for one session leaves the windows of a later one.
    std::uint64_t session_ = 0;
};

} // namespace zelvan
