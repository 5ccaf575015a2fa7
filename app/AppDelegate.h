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
#include <thread>

namespace zelvan {

// Where a URL came from: the desktop (a zelvan: link) or the installed watch service.
enum class UrlSource { desktop, watchService };

class SplashRoad;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    static AppDelegate& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(AppDelegate* instance);

    // What the delegate asks of the rest of the application, given at construction. The built-in
    // answers are those of a delegate alone: no face models, launch links only logged, no other
    // copy, no watch service, a splash that leads nowhere.
    class Host {
    public:
        virtual ~Host() = default;
        // Called on a worker thread of its own, once the splash window is up.
        virtual bool loadFaceModels(const QString& yunet, const QString& sface);
        virtual void openLaunchLink(const QString& text);
        virtual void pauseDownloads() {}
        // Single-instance outcome: the question is asked only when another copy runs.
        virtual bool isAnotherInstanceRunning() { return false; }
        virtual void terminateOtherInstance() {}  // "Yes"
        virtual void activateOtherInstance() {}   // "No"
        virtual void stopWatchService() {}
        // Starts the service; the error's description on failure.
        virtual std::optional<QString> startWatchService();
        // Where the splash of launchApp leads (version check, new version, login).
        virtual SplashRoad& splashRoad();
    };

    // host outlives the delegate; without one the built-in host answers.
    explicit AppDelegate(Host& host);
    AppDelegate();
    // Waits for a face-model load still running.
    ~AppDelegate() override;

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

    // The already-running question (made once).
    QMessageBox* appTerminationAlert();
    void actionYesorNoToClose(const QString& buttonTitle);

signals:
    void quitRequested();

private:
    Host& host_;
    QPointer<QMessageBox> appTerminationAlert_;
    bool earlierRunRecovered_ = false;
    QStringList pendingURLs_;
    // The face models load off the start-up path, after the splash window shows. The face engine
    // serialises every use behind its own lock, so a face check that comes while the models
    // load waits for them.
    std::thread faceModelLoad_;
    void startFaceModelLoad(const QString& yunet, const QString& sface);
};

}  // namespace zelvan
