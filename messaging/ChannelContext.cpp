/*
 * Reads the channel's view of the application from shared singletons at each call: the shared
 * Response's current event, the exam's running flag, the camera and companion monitors, and
 * connectivity. Nothing is cached between calls.
 */
#include "ChannelContext.h"

#include "monitoring/Camera.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Exam.h"
#include "platform/Connectivity.h"
#include "server/Response.h"

namespace zelvan {

ChannelEvent ExamChannelContext::currentEvent() const {
    ChannelEvent info;
    const Response& response = Response::shared();
    // Without an event, the record keeps its defaults: student code 0, empty name and event code,
    // mobile false.
    if (!response.hasEvent()) return info;
    const Response::Event& event = response.event();
    info.studentCode = event.studentCode;
    info.studentName = event.studentName;
    info.eventCode = event.eventCode;
    info.mobile = event.mobile;
    return info;
}

bool ExamChannelContext::isExamRunning() const { return Exam::shared().isRunning; }

bool ExamChannelContext::isCameraOn() const { return Monitor::Camera::shared().isOnForPresence(); }

bool ExamChannelContext::isCompanionOnline() const { return Monitor::Mobile::shared().isOnline; }

bool ExamChannelContext::isReachable() const { return platform::Connectivity::isOnline(); }

}  // namespace zelvan
