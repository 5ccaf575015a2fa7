#pragma once
// The process-wide instructor channel as the companion monitor sees it.

#include "monitoring/CompanionChannel.h"

namespace zelvan {

// The channel behind MQTT::shared() at the time of each call.
Monitor::CompanionChannel& sharedCompanionChannel();

}  // namespace zelvan
