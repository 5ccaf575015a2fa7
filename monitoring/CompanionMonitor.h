#pragma once
// The companion monitor: the phone's minimized and dark reports become report rows, warnings and
// instructor notices; a 70-second watchdog notices a phone that went silent; the client's own
// state is announced to the phone and the instructor; the end of the exam closes the companion
// and screen recordings in order. Warnings and the offline pairing window go through the
// monitors' host.

#include "monitoring/MonitorHost.h"
#include "CompanionChannel.h"
#include "core/Scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

namespace zelvan::Monitor {

class Mobile : public QObject, public Hosted {
    Q_OBJECT
public:
    // The process-wide monitor. The application's services install it (nullptr uninstalls it);
    // without one, shared() makes a built-in one over the process-wide instructor channel, in the
    // messaging layer, which owns that channel (messaging/CompanionLink.cpp).
    static Mobile& shared();
    static void setShared(Mobile* instance) { installed_ = instance; }
    // Without a channel nothing is connected and nothing is sent (see setChannel).
    explicit Mobile(CompanionChannel* channel = nullptr, QObject* parent = nullptr);
    // Stops the watchdog.
    ~Mobile() override;

    bool isStreaming = false;
    std::optional<TimerId> timer;
    bool isOnline = false;
    std::int64_t mobileCheatAttempt = 0;
    bool appMinimized = false;
    std::optional<QDateTime> appMinimizedStartTime;
    bool isDark = false;
    std::optional<QDateTime> isDarkStartTime;
    std::int64_t currentSession = 0;
    std::optional<QByteArray> currentImageData;
    // The last monitorType value the instructor sent (0 before any).
    qint64 monitorType = 0;

    // A report of the phone, as the exam's message router hands it over: stores the flag,
    // counts the phone as seen, then reacts.
    void receive(const CompanionReport& report);

    void phoneSeen();
    void phoneReportedMinimized(bool flag);
    void phoneReportedDark(bool flag);
    // The online watchdog (runs only while the channel is connected).
    void watchdog();
    // The client's state for the phone and the instructor (events with a companion only).
    void publishStatus(bool endExam);
    // End of the exam: a dark or minimized period still open gets its row (ending now), then
    // the companion piece, then the screen recorder's stop, then completion.
    void finishRecordings(std::function<void()> completion);
    // The rows of the periods still open (a phone dark or minimized until now); each period
    // is closed, so a second call writes nothing.
    void closeOpenPeriods();
    // A new launch: the watchdog stops and the phone's state and period start times of the
    // earlier exam are gone (the row numbering and the piece number go on).
    void resetForNewLaunch();

    // The channel it publishes on.
    void setChannel(CompanionChannel* channel) { channel_ = channel; }
    CompanionChannel* channel() const { return channel_; }

private:
    void sendNotice(const QString& messag);
    void appendRow(const QDateTime& start, const QString& desc);
    // Warning 1 or 2, through the monitors' host while the dashboard is shown.
    void warn(int kind);
    bool channelConnected() const { return channel_ && channel_->isConnected(); }
    CompanionChannel* channel_ = nullptr;
    static inline Mobile* installed_ = nullptr;
};

} // namespace zelvan::Monitor
