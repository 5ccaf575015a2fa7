// The process-wide companion monitor, made here over the process-wide instructor channel when
// the application's services installed none.

#include "CompanionLink.h"

#include "MQTT.h"
#include "monitoring/CompanionMonitor.h"

namespace zelvan {

namespace {
// The shared channel as the companion monitor sees it: the instance behind MQTT::shared() at the
// time of each call.
class SharedCompanionChannel final : public Monitor::CompanionChannel {
public:
    bool isConnected() const override { return MQTT::shared().isConnected(); }
    void publishNotice(const nlohmann::json& notice, Completion completion) override {
        MQTT::shared().publishNotice(notice, std::move(completion));
    }
    void publishCompanionStatus(const nlohmann::json& status, Completion completion) override {
        MQTT::shared().publishCompanionStatus(status, std::move(completion));
    }
};
}  // namespace

Monitor::CompanionChannel& sharedCompanionChannel() {
    static SharedCompanionChannel channel;
    return channel;
}

Monitor::Mobile& Monitor::Mobile::shared() {
    if (installed_) return *installed_;
    // Left to the end of the process.
    static Mobile* builtIn = new Mobile(&sharedCompanionChannel());
    return *builtIn;
}

}  // namespace zelvan
