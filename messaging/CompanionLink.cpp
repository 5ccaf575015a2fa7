// The process-wide companion monitor, made here over the process-wide instructor channel.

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

Monitor::Mobile& Monitor::Mobile::shared() {
    static SharedCompanionChannel channel;
    static Mobile* instance = new Mobile(&channel);
    return *instance;
}

}  // namespace zelvan
