#include "Services.h"

#include "AppDelegate.h"
#include "Road.h"
#include "SplashVC.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/DownloadManager.h"
#include "browser/ExamMode.h"
#include "checks/IdentityPicture.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "exam/ExamScreen.h"
#include "exam/MessageRouter.h"
#include "face/FaceModels.h"
#include "messaging/Chat.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "monitoring/PermissionHandler.h"
#include "monitoring/ScreenService.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "server/Response.h"
#include "server/UploadJournal.h"

namespace zelvan {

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

Services::Services() {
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

    channel_ = std::make_unique<MQTT>(channelContext_);
    MQTT::setShared(channel_.get());
    chat_ = std::make_unique<Chat>();
    Chat::setShared(chat_.get());
    examMode_ = std::make_unique<ExamMode>();
    ExamMode::setShared(examMode_.get());

    checks_ = CheckServices::system();
    CheckServices::setShared(&checks_);
    entry_ = EntryHandoffs::builtIn();
    EntryHandoffs::setShared(&entry_);

    // The watch service this copy starts is kept running while the copy runs (started again when
    // it ends unexpectedly), and only that one is stopped when this copy quits: a later copy that
    // is answered "No" ends without touching the running copy's service.
    watchService_ = std::make_unique<WatchServiceControl::Keeper>();
    delegate_ = std::make_unique<AppDelegate>();
    AppDelegate::setShared(delegate_.get());

    // The exam screen and the router of the channel's messages.
    router_ = std::make_unique<MessageRouter>();
    MessageRouter::setShared(router_.get());
    startReports_ = std::make_unique<StartReports>(*delegate_);
    examScreen_ = std::make_unique<ExamScreenController>(*startReports_);
    ExamScreenController::setShared(examScreen_.get());
}

Services::~Services() {
    ExamScreenController::setShared(nullptr);
    examScreen_.reset();
    startReports_.reset();
    MessageRouter::setShared(nullptr);
    router_.reset();
    AppDelegate::setShared(nullptr);
    delegate_.reset();
    watchService_.reset();
    EntryHandoffs::setShared(nullptr);
    CheckServices::setShared(nullptr);
    ExamMode::setShared(nullptr);
    examMode_.reset();
    Chat::setShared(nullptr);
    chat_.reset();
    MQTT::setShared(nullptr);
    channel_.reset();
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

void Services::wire(SingleInstance& instance) {
    AppDelegate& delegate = *delegate_;
    delegate.isAnotherInstanceRunning = [&instance] {
        return !instance.isListening() && SingleInstance::isAnotherRunning();
    };
    delegate.terminateOtherInstance = [&instance] {
        if (SingleInstance::askRunningToQuit() && !instance.listen())
            ZLOG("Unable to take over the single-instance socket: " + instance.errorString());
    };
    delegate.activateOtherInstance = [] { SingleInstance::askRunningToActivate(); };
    // The lockdown browser shows its capture page while the screen is captured.
    BrowserService::setDefaultCaptureState(&delegate.isRecording);
    ExamMode::install();
    delegate.loadFaceModels = [](const QString& yunet, const QString& sface) { return loadFaceModels(yunet, sface); };
    // A picture saved as JPEG (the identification picture of a same-profile check) is
    // recompressed in place, as the evidence pictures are.
    Utility::setRecompressHook([](const QString& path) { FFMPEG(path).recompressJPEG(false, nullptr); });
    // Running downloads are paused with their resume data when the program ends.
    delegate.pauseDownloads = [] { DownloadManager::pauseDownloads(); };
    WatchServiceControl::Keeper& watchService = *watchService_;
    delegate.stopWatchServiceImpl = [&watchService] { watchService.stop(); };
    delegate.startWatchServiceImpl = [&watchService] { return watchService.start(); };

    // The exam screen conducts the running exam; it sends the identity report and the machine
    // description when monitoring starts.
    examScreen_->install();
    checks_.showDashboard = [] { return ExamScreenController::shared().showDashboard() != nullptr; };

    SplashVC::versionCheck() = [](std::function<void(std::optional<NewVersion>)> done) {
        checkForNewVersion(std::move(done));
    };
    // Login, new version, launch links and the exam start screen.
    wireEntryScreens(delegate);

    // Queued evidence uploads are journaled in the user's data folder until answered, so that
    // a crash loses none of them (the next start sends them again).
    journal_->open(UploadJournal::defaultFolder());
}

}  // namespace zelvan
