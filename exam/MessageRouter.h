#pragma once
// The exam screen's message router: every instructor and companion message of the channel,
// decoded, reaches the monitor or window it concerns while the exam runs. It owns the one-time
// black pictures of the three live streams and the download of the companion's scan archive.

#include "monitoring/MonitorHost.h"
#include "messaging/MQTT.h"
#include "monitoring/CompanionChannel.h"
#include "monitoring/ExamServices.h"
#include "server/Router.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zelvan {

class MessageRouter : public Monitor::Hosted {
public:
    // The installed router, else a built-in one made on first use.
    static MessageRouter& shared();
    // The application's services install the process's one router (nullptr uninstalls it).
    static void setShared(MessageRouter* router);
    MessageRouter();
    ~MessageRouter();
    MessageRouter(const MessageRouter&) = delete;
    MessageRouter& operator=(const MessageRouter&) = delete;

    // Observes the shared channel: each payload is decoded and routed on the main thread.
    void subscribe();
    void unsubscribe();
    // A new exam: the black pictures and the scan toggle back to their start values.
    void reset();
    // Reacts to one message; ignored while the exam is not running.
    void route(const MQTT::Message& message);
    // The phone's report a channel message carries, if it carries one.
    static std::optional<Monitor::CompanionReport> companionReport(const MQTT::Message& message);

    // The scan toggle: a download starts when it was true.
    bool firstTimeDownload = true;
    // The black picture went out (or is on its way) on the companion, camera and screen stream.
    bool isSentBlackImageForMobile = false;
    bool isSentBlackImageForCamera = false;
    bool isSentBlackImageForScreen = false;

    // The player of the "beep_sound" that greets a saved scan PDF.
    QtSoundPlayer& sounds() { return sounds_; }

    // Writes the downloaded scan archive as "images.zip" into the event folder, unpacks it and
    // turns its pictures into the student's PDF (ExamDocuments::makePDF), then beeps and shows
    // the notification window. Absent bytes: "Download zip file is failed!".
    void receiveScanArchive(const std::optional<QByteArray>& bytes);

private:
    void sendBlackPictures();
    void sendBlackPicture(bool MessageRouter::*flag, const Router::Notification::Upload& upload);
    void downloadScanArchive();

    std::unique_ptr<QObject> observer_;  // the channel's weak handle on this router
    std::uint64_t generation_ = 0;       // advanced by reset(): answers of an earlier exam are dropped
    QtSoundPlayer sounds_;
    // Dropped with the router: answers that arrive after it are cut off.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelvan
