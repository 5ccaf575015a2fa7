#pragma once
// What the instructor channel reads of the rest of the application: the current event it connects
// for, whether the exam runs (presence is published only then), what the presence message says of
// the camera and the companion phone, and whether the network is there to reconnect over.

#include <QString>

namespace zelvan {

// The identity the channel uses for its topics and payloads.
struct ChannelEvent {
    qint64 studentCode = 0;
    QString studentName;
    QString eventCode;
    bool mobile = false;
};

class ChannelContext {
public:
    virtual ~ChannelContext() = default;
    // The current event (empty while none is known).
    virtual ChannelEvent currentEvent() const = 0;
    virtual bool isExamRunning() const = 0;
    // The camera captures, or may be on (presence says "camera": true).
    virtual bool isCameraOn() const = 0;
    virtual bool isCompanionOnline() const = 0;
    virtual bool isReachable() const = 0;
};

// The running exam as the channel sees it: the current event of Response, the shared exam
// session, the camera and companion monitors, and the machine's connectivity.
class ExamChannelContext : public ChannelContext {
public:
    ChannelEvent currentEvent() const override;
    bool isExamRunning() const override;
    bool isCameraOn() const override;
    bool isCompanionOnline() const override;
    bool isReachable() const override;
};

}  // namespace zelvan
