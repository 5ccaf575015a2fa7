#pragma once
// The application's long-lived services: built once, in layer order, by the program entry,
// each installed as the process's one instance, and torn down in reverse order.
// The scheduler and the logger stay ambient (every part reaches them directly).

#include "checks/CheckServices.h"
#include "messaging/ChannelContext.h"
#include "server/EntrySteps.h"
#include "server/Network.h"

#include <memory>

namespace zelvan {

class AppDelegate;
class BrowserService;
class Chat;
class Exam;
class DownloadManager;
class ExamMode;
class ExamScreenController;
class MQTT;
class MessageRouter;
class Response;
class ScreenService;
class SingleInstance;
class SplashRoad;
class UploadJournal;
class DeviceScaner;
namespace Monitor {
class Camera;
class Microhone;
class Mobile;
class MonitorStream;
class Screen;
class System;
}  // namespace Monitor
namespace WatchServiceControl {
class Keeper;
}

class Services {
public:
    // instance: the single-instance socket the delegate asks about other copies.
    explicit Services(SingleInstance& instance);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Wires the exam screen, the checks and the road into an exam, opens the upload journal.
    void wire();

    Response& response() { return *response_; }
    Network& network() { return *network_; }
    Network::Que& uploads() { return *uploads_; }
    UploadJournal& journal() { return *journal_; }
    Exam& exam() { return *exam_; }
    ScreenService& screen() { return *screen_; }
    DeviceScaner& devices() { return *devices_; }
    Monitor::Camera& camera() { return *camera_; }
    Monitor::Microhone& microphone() { return *microphone_; }
    Monitor::System& programs() { return *programs_; }
    Monitor::Screen& screenRecorder() { return *screenRecorder_; }
    Monitor::MonitorStream& monitorStream() { return *monitorStream_; }
    Monitor::Mobile& companion() { return *companion_; }
    MQTT& channel() { return *channel_; }
    Chat& chat() { return *chat_; }
    ExamMode& examMode() { return *examMode_; }
    CheckServices& checks() { return *checks_; }
    MessageRouter& router() { return *router_; }
    ExamScreenController& examScreen() { return *examScreen_; }
    EntryHost& entry() { return *entry_; }
    WatchServiceControl::Keeper& watchService() { return *watchService_; }
    AppDelegate& delegate() { return *delegate_; }

private:
    class DelegateHost;
    class StartReports;

    std::unique_ptr<Response> response_;
    std::unique_ptr<Network> network_;
    std::unique_ptr<Network::Que> uploads_;
    std::unique_ptr<UploadJournal> journal_;
    std::unique_ptr<Exam> exam_;
    std::unique_ptr<ScreenService> screen_;
    std::unique_ptr<DeviceScaner> devices_;
    std::unique_ptr<Monitor::Camera> camera_;
    std::unique_ptr<Monitor::Microhone> microphone_;
    std::unique_ptr<Monitor::System> programs_;
    std::unique_ptr<Monitor::Screen> screenRecorder_;
    std::unique_ptr<Monitor::MonitorStream> monitorStream_;
    std::unique_ptr<Monitor::Mobile> companion_;
    ExamChannelContext channelContext_;
    std::unique_ptr<MQTT> channel_;
    std::unique_ptr<Chat> chat_;
    std::unique_ptr<ExamMode> examMode_;
    std::unique_ptr<CheckServices> checks_;
    std::unique_ptr<WatchServiceControl::Keeper> watchService_;
    std::unique_ptr<DelegateHost> delegateHost_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<DownloadManager> downloads_;
    std::unique_ptr<BrowserService> browser_;
    std::unique_ptr<EntryHost> entry_;
    std::unique_ptr<SplashRoad> splash_;
    std::unique_ptr<MessageRouter> router_;
    std::unique_ptr<StartReports> startReports_;
    std::unique_ptr<ExamScreenController> examScreen_;
};

}  // namespace zelvan
