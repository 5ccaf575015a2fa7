#pragma once
// What the companion monitor needs of the instructor channel: whether it is connected, and the
// two messages it sends on it. The phone's reports reach the monitor as CompanionReport, decoded
// from the channel by the exam's message router.

#include "core/AppError.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan::Monitor {

class CompanionChannel {
public:
    using Completion = std::function<void(std::optional<AppError>)>;
    virtual ~CompanionChannel() = default;

    virtual bool isConnected() const = 0;
    // A notice for the instructor (the channel's "online" publisher).
    virtual void publishNotice(const nlohmann::json& notice, Completion completion) = 0;
    // The client's state for the phone and the instructor (the "mobileOnline" publisher).
    virtual void publishCompanionStatus(const nlohmann::json& status, Completion completion) = 0;
};

// One report of the phone.
struct CompanionReport {
    enum class Kind {
        minimized, // the companion app went to the background (flag) or came back
        dark,      // the phone's camera picture went dark (flag) or light again
        present,   // the phone says it is there
    };
    Kind kind = Kind::present;
    bool flag = false;
};

} // namespace zelvan::Monitor
