#include "Services.h"

#include "AppDelegate.h"
#include "LaunchLinks.h"
#include "Road.h"
#include "SplashVC.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/DownloadManager.h"
#include "browser/ExamMode.h"
#include "checks/IdentityPicture.h"
#include "core/Logger.h"
#include "exam/ExamScreen.h"
#include "exam/MessageRouter.h"
#include "face/FaceModels.h"
#include "messaging/Chat.h"
#include "messaging/CompanionLink.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Exam.h"
#include "monitoring/Microhone.h"
#include "monitoring/PermissionHandler.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/ScreenService.h"
#include "monitoring/SystemMonitor.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "server/Response.h"
#include "server/UploadJournal.h"

namespace zelvan {

namespace {
// Builds a service and installs it as the process's one instance.
template <class T, class... Args>
void install(std::unique_ptr<T>& slot, Args&&... args) {
    slot = std::make_unique<T>(std::forward<Args>(args)...);
    T::setShared(slot.get());
}
// Uninstalls a service (a built-in one serves again when asked for) and destroys it.
template <class T>
void uninstall(std::unique_ptr<T>& slot) {
    T::setShared(nullptr);
    slot.reset();
}
}  // namespace

// What the delegate asks of the application: the face models, the road of a launch link, the
// downloads, the other copy behind the single-instance socket and the watch service this copy
// keeps.
class Services::DelegateHost : public AppDelegate::Host {
public:
    DelegateHost(Services& services, SingleInstance& instance) : services_(services), instance_(instance) {}

    bool loadFaceModels(const QString& yunet, const QString& sface) override {
        return zelvan::loadFaceModels(yunet, sface);
    }
    void openLaunchLink(const QString& text) override {
        LaunchLinks::openLaunchLink(services_.entry(), text);
    }
    // Running downloads are paused with their resume data when the program ends.
    void pauseDownloads() override { DownloadManager::pauseDownloads(); }
    bool isAnotherInstanceRunning() override {
        return !instance_.isListening() && SingleInstance::isAnotherRunning();
    }
    void terminateOtherInstance() override {
        if (SingleInstance::askRunningToQuit() && !instance_.listen())
            ZLOG("Unable to take over the single-instance socket: " + instance_.errorString());
    }
    void activateOtherInstance() override { SingleInstance::askRunningToActivate(); }
    void stopWatchService() override { services_.watchService().stop(); }
    std::optional<QString> startWatchService() override { return services_.watchService().start(); }
    SplashRoad& splashRoad() override { return *services_.splash_; }

private:
    Services& services_;
    SingleInstance& instance_;
};

// What the exam screen sends when monitoring starts: the identity report and the machine
// description the delegate writes.
class Services::StartReports : public ExamStartReports {
public:
    explicit StartReports(AppDelegate& delegate) : delegate_(delegate) {}
    void sendIdentityReport() override { IdentityReport::send(); }
    std::optional<QByteArray> systemInfo() override { return delegate_.writeSystemInfo(); }

private:
    AppDelegate& delegate_;
};

Services::Services(SingleInstance& instance) {
    install(response_);
    install(network_);
    install(uploads_);
    install(journal_);

    install(exam_);
    install(screen_);
    install(devices_);
    install(camera_);
    install(microphone_);
    install(programs_);
    install(screenRecorder_);
    install(monitorStream_);
    // The companion monitor speaks on the instructor channel built below.
    install(companion_, &sharedCompanionChannel());

    install(channel_, channelContext_);
    install(chat_);
    // The pre-exam checks end by opening the exam screen's dashboard.
    checks_ = std::make_unique<SystemCheckServices>(
        [] { return ExamScreenController::shared().showDashboard() != nullptr; });

    // The watch service this copy starts is kept running while the copy runs (started again when
    // it ends unexpectedly), and only that one is stopped when this copy quits: a later copy that
    // is answered "No" ends without touching the running copy's service.
    watchService_ = std::make_unique<WatchServiceControl::Keeper>();
    delegateHost_ = std::make_unique<DelegateHost>(*this, instance);
    install(delegate_, *delegateHost_);

    // The exam screen and the router of the channel's messages.
    install(router_);
    startReports_ = std::make_unique<StartReports>(*delegate_);
    install(examScreen_, *startReports_);
    // The exam page's bridge asks the exam screen to confirm the end at the last question.
    examMode_ = std::make_unique<ExamMode>(*examScreen_);
    // The browser's downloads (resume data in the event's folder, named when first needed).
    install(downloads_);
    // The lockdown browser hands the exam screen, the chat, the exam page and the downloads on,
    // and shows its capture page while the screen is captured. Its first window opens on first use.
    install(browser_,
            BrowserHost{*examScreen_, ExamScreenController::chatPanel(), *examMode_, BrowserHost::builtIn().downloads},
            &delegate_->isRecording);
    // What the login and exam start screens hand on to the rest of the application.
    entry_ = std::make_unique<RoadEntry>(*delegate_, *checks_);
    // Where the splash leads: the version check, the new-version and the login screens.
    splash_ = std::make_unique<RoadSplash>(*entry_);
}

Services::~Services() {
    splash_.reset();
    entry_.reset();
    uninstall(browser_);
    uninstall(downloads_);
    examMode_.reset();
    uninstall(examScreen_);
    startReports_.reset();
    uninstall(router_);
    uninstall(delegate_);
    delegateHost_.reset();
    watchService_.reset();
    checks_.reset();
    uninstall(chat_);
    uninstall(channel_);
    uninstall(companion_);
    uninstall(monitorStream_);
    uninstall(screenRecorder_);
    uninstall(programs_);
    uninstall(microphone_);
    uninstall(camera_);
    uninstall(devices_);
    uninstall(screen_);
    uninstall(exam_);
    uninstall(journal_);
    uninstall(uploads_);
    uninstall(network_);
    uninstall(response_);
}

void Services::wire() {
    // The exam screen conducts the running exam; it sends the identity report and the machine
    // description when monitoring starts.
    examScreen_->install();

    // Queued evidence uploads are journaled in the user's data folder until answered, so that
    // a crash loses none of them (the next start sends them again).
    journal_->open(UploadJournal::defaultFolder());
}

}  // namespace zelvan
