#pragma once
// The lockdown browser's windows: every browser window that is open, the initial (exam)
// window, opening addresses and tabs, the exam presentation and closing everything.

#include "core/Observable.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QUrl>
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

    // Created on first use together with the initial window (not shown until presented).
    static BrowserService& shared();
    static bool exists();
    // A new exam in the same process: when the service of an earlier exam has lost its initial
    // window (its browsers were closed at the end), it is closed and forgotten, so that the next
    // shared() makes the initial window of the new exam. A service still in use is kept.
    static void startNewSession();
    // Closes every window of the service and forgets it (the next shared() starts afresh).
    static void closeService();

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
    // The capture state a service made later starts with (set once by the application at start,
    // so that creating the service, which starts the web engine, can wait until it is needed).
    static void setDefaultCaptureState(Publishable<bool>* isRecording);
    Publishable<bool>* captureState() const { return isRecording_; }
    // Another program captures the screen and the event does not allow it: every tab shows the
    // capture page, and nothing opens or navigates until the capture ends.
    bool isScreenCaptured() const;

    // The exam screen's remaining-time text, shown in every tab (not for LMS events).
    void setRemainingTimeText(const QString& text);

    BrowserVC* currentTab() const { return currentTab_; }
    void setCurrentTab(BrowserVC* tab) { currentTab_ = tab; }

private:
    BrowserService() = default;
    QPointer<BrowserVC> currentTab_;
    Publishable<bool>* isRecording_ = nullptr;
    bool lockedDown_ = false;
    bool closing_ = false;
};

} // namespace zelvan
