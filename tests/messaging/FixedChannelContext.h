/*
 * Each override returns a plain field, so a test can change the exam, camera or network state
 * between steps and the channel sees the new value the next time it asks.
 */
#pragma once
// A channel context whose answers the test sets.

#include "messaging/ChannelContext.h"
#include "platform/Connectivity.h"

#include <optional>

namespace zelvan::test {

struct FixedChannelContext : ChannelContext {
    ChannelEvent event;
    bool examRunning = false;
    bool cameraOn = false;
    bool companionOnline = false;
    std::optional<bool> reachable;  // absent: the machine's connectivity

    ChannelEvent currentEvent() const override { return event; }
    bool isExamRunning() const override { return examRunning; }
    bool isCameraOn() const override { return cameraOn; }
    bool isCompanionOnline() const override { return companionOnline; }
    // Setting reachable to false makes the channel think the network is down without touching the
    // machine's own connection.
    bool isReachable() const override { return reachable ? *reachable : platform::Connectivity::isOnline(); }
};

}  // namespace zelvan::test
