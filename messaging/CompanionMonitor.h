#pragma once
// The companion monitor: the phone's minimized and dark reports become report rows, warnings and
// instructor notices; a 70-second watchdog notices a phone that went silent; the client's own
// state is announced to the phone and the instructor; the end of the exam closes the companion
// and screen recordings in order.
//
// It lives beside the channel it talks through (the monitoring layer sits below messaging).

#include "MQTT.h"
#include "core/Scheduler.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <functional>
#include <optional>

namespace zelvan::Monitor {

class Mobile : public QObject {
    Q_OBJECT
public:
    static Mobile& shared();
    explicit Mobile(QObject* parent = nullptr);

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

    // Whether the exam window shows its dashboard (warnings only then); default: shown.
    std::function<bool()> examWindowShowsDashboard;

    // The exam screen's routing of the phone's reports: stores the flag, counts the phone as
    // seen, then reacts.
    void receive(const MQTT::Message& message);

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

    // The channel it publishes on; default the shared one.
    void setChannel(MQTT* channel) { channel_ = channel; }
    MQTT& channel() { return channel_ ? *channel_ : MQTT::shared(); }

    // Tests: back to the initial state.
    void resetForTesting();

private:
    void sendNotice(const QString& messag);
    void appendRow(const QDateTime& start, const QString& desc);
    // Warning 1 or 2, through the exam screen's warning path (above the exam browser).
    void warn(int kind);
    MQTT* channel_ = nullptr;
};

} // namespace zelvan::Monitor
