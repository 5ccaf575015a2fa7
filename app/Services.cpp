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
    response_ = std::make_unique<Response>();
    Response::setShared(response_.get());
    network_ = std::make_unique<Network>();
    Network::setShared(network_.get());
    uploads_ = std::make_unique<Network::Que>();
    Network::Que::setShared(uploads_.get());
    journal_ = std::make_unique<UploadJournal>();
    UploadJournal::setShared(journal_.get());

    exam_ = std::make_unique<Exam>();
    Exam::setShared(exam_.get());
    screen_ = std::make_unique<ScreenService>();
    ScreenService::setShared(screen_.get());
    devices_ = std::make_unique<DeviceScaner>();
    DeviceScaner::setShared(devices_.get());
    camera_ = std::make_unique<Monitor::Camera>();
    Monitor::Camera::setShared(camera_.get());
    microphone_ = std::make_unique<Monitor::Microhone>();
    Monitor::Microhone::setShared(microphone_.get());
    programs_ = std::make_unique<Monitor::System>();
    Monitor::System::setShared(programs_.get());
    screenRecorder_ = std::make_unique<Monitor::Screen>();
    Monitor::Screen::setShared(screenRecorder_.get());
    monitorStream_ = std::make_unique<Monitor::MonitorStream>();
    Monitor::MonitorStream::setShared(monitorStream_.get());
    // The companion monitor speaks on the instructor channel built below.
    companion_ = std::make_unique<Monitor::Mobile>(&sharedCompanionChannel());
    Monitor::Mobile::setShared(companion_.get());

    channel_ = std::make_unique<MQTT>(channelContext_);
    MQTT::setShared(channel_.get());
    chat_ = std::make_unique<Chat>();
    Chat::setShared(chat_.get());
    // The pre-exam checks end by opening the exam screen's dashboard.
    checks_ = std::make_unique<SystemCheckServices>(
        [] { return ExamScreenController::shared().showDashboard() != nullptr; });

    // The watch service this copy starts is kept running while the copy runs (started again when
    // it ends unexpectedly), and only that one is stopped when this copy quits: a later copy that
    // is answered "No" ends without touching the running copy's service.
    watchService_ = std::make_unique<WatchServiceControl::Keeper>();
    delegateHost_ = std::make_unique<DelegateHost>(*this, instance);
    delegate_ = std::make_unique<AppDelegate>(*delegateHost_);
    AppDelegate::setShared(delegate_.get());

    // The exam screen and the router of the channel's messages.
    router_ = std::make_unique<MessageRouter>();
    MessageRouter::setShared(router_.get());
    startReports_ = std::make_unique<StartReports>(*delegate_);
    examScreen_ = std::make_unique<ExamScreenController>(*startReports_);
    ExamScreenController::setShared(examScreen_.get());
    // The exam page's bridge asks the exam screen to confirm the end at the last question.
    examMode_ = std::make_unique<ExamMode>(*examScreen_);
    // The browser's downloads (resume data in the event's folder, named when first needed).
    downloads_ = std::make_unique<DownloadManager>();
    DownloadManager::setShared(downloads_.get());
    // The lockdown browser hands the exam screen, the chat, the exam page and the downloads on,
    // and shows its capture page while the screen is captured. Its first window opens on first use.
    browser_ = std::make_unique<BrowserService>(
        BrowserHost{*examScreen_, ExamScreenController::chatPanel(), *examMode_, BrowserHost::builtIn().downloads},
        &delegate_->isRecording);
    BrowserService::setShared(browser_.get());
    // What the login and exam start screens hand on to the rest of the application.
    entry_ = std::make_unique<RoadEntry>(*delegate_, *checks_);
    // Where the splash leads: the version check, the new-version and the login screens.
    splash_ = std::make_unique<RoadSplash>(*entry_);
}

Services::~Services() {
    splash_.reset();
    entry_.reset();
    BrowserService::setShared(nullptr);
    browser_.reset();
    DownloadManager::setShared(nullptr);
    downloads_.reset();
    examMode_.reset();
    ExamScreenController::setShared(nullptr);
    examScreen_.reset();
    startReports_.reset();
    MessageRouter::setShared(nullptr);
    router_.reset();
    AppDelegate::setShared(nullptr);
    delegate_.reset();
    delegateHost_.reset();
    watchService_.reset();
    checks_.reset();
    Chat::setShared(nullptr);
    chat_.reset();
    MQTT::setShared(nullptr);
    channel_.reset();
    Monitor::Mobile::setShared(nullptr);
    companion_.reset();
    Monitor::MonitorStream::setShared(nullptr);
    monitorStream_.reset();
    Monitor::Screen::setShared(nullptr);
    screenRecorder_.reset();
    Monitor::System::setShared(nullptr);
    programs_.reset();
    Monitor::Microhone::setShared(nullptr);
    microphone_.reset();
    Monitor::Camera::setShared(nullptr);
    camera_.reset();
    DeviceScaner::setShared(nullptr);
    devices_.reset();
    ScreenService::setShared(nullptr);
    screen_.reset();
    Exam::setShared(nullptr);
    exam_.reset();
    UploadJournal::setShared(nullptr);
    journal_.reset();
    Network::Que::setShared(nullptr);
    uploads_.reset();
    Network::setShared(nullptr);
    network_.reset();
    Response::setShared(nullptr);
    response_.reset();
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
