#pragma once
// The root of the application: start-up, the first window, URL dispatch, the published
// screen-capture state and termination.

#include "core/Observable.h"
#include "platform/MachineInfo.h"
#include "server/VersionCheck.h"
#include "ui/Window.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace zelvan {

// Where a URL came from: the desktop (a zelvan: link) or the installed watch service.
enum class UrlSource { desktop, watchService };

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static AppDelegate& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(AppDelegate* instance);
    AppDelegate() = default;

    // Whether the screen is being captured, as last reported by the watch service.
    Publishable<bool> isRecording{false, true};
    QPointer<QWidget> window;
    bool didFinishedLaunch = false;

    // Start-up sequence. The links the program was started with are opened once the first
    // window is up; while the already-running question is open they wait for its answer.
    void applicationDidFinishLaunching(const QStringList& launchURLs = {});
    void launchApp(std::optional<NewVersion> version = std::nullopt);
    void presentInNewWindow(ui::ViewController* controller, const QString& identifier);
    void applicationWillTerminate();
    // Stops the watch service this copy started (never another copy's), for good.
    void stopWatchService();
    // Starts the capture watch service (running copies are stopped first). On success the
    // continuation runs; on failure the standard alert "Unable to launch Zelvan Service" is
    // shown on the controller, whose button closes the controller's window.
    void startWatchService(ui::ViewController* controller, std::function<void()> continuation);

    // URL dispatch: only the first URL is used.
    void openURLs(const QStringList& urls, UrlSource source);
    void handleServiceCallback(const QUrl& url);

    // The machine description ("system_info.txt" in Documents); the bytes written, or nothing.
    std::optional<QByteArray> writeSystemInfo();
    static QString systemInfoText(const platform::MachineInfo& machine);

    // Hooks wired by main() as the later screens and services exist.
    std::function<bool(const QString& yunet, const QString& sface)> loadFaceModels;
    std::function<void(const QString& text)> openLaunchLink;
    std::function<void()> pauseDownloads;
    // Single-instance outcome: the question is asked only when another copy runs.
    std::function<bool()> isAnotherInstanceRunning;
    std::function<void()> terminateOtherInstance;  // "Yes"
    std::function<void()> activateOtherInstance;   // "No"
    std::function<void()> stopWatchServiceImpl;
    // Starts the service; the error's description on failure.
    std::function<std::optional<QString>()> startWatchServiceImpl;

    // The already-running question (made once).
    QMessageBox* appTerminationAlert();
    void actionYesorNoToClose(const QString& buttonTitle);

signals:
    void quitRequested();

private:
    QPointer<QMessageBox> appTerminationAlert_;
    bool earlierRunRecovered_ = false;
    QStringList pendingURLs_;
};

}  // namespace zelvan
