#include "ServerCalls.h"

#include "core/Scheduler.h"

// Placeholder until the request queue lands: nothing goes out, every upload reports failure.
namespace zelvan::ServerCalls {
void single(const QString&, const QString&, std::function<void(bool)> h) { Scheduler::shared().post([h] { if (h) h(false); }); }
void singleData(const QByteArray&, const QString&, std::function<void(bool)> h) { Scheduler::shared().post([h] { if (h) h(false); }); }
void startExam(std::function<void(std::optional<nlohmann::json>)> c) { Scheduler::shared().post([c] { c(std::nullopt); }); }
void startStudentEvent() {}
}
