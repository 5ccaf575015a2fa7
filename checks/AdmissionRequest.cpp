/*
 * Implements the instructor request and the decision poll around a State that callbacks hold only
 * weakly, so destroying the object silences every pending answer. Each cancel bumps the State's
 * generation, and poll answers carrying an older generation are dropped. Only the State and a
 * pending timer hold the poll's ask function strongly, so resetting it ends the retry chain.
 */
#include "AdmissionRequest.h"

#include "server/Network.h"

#include <iostream>

namespace zelvan {

struct AdmissionRequest::State {
    std::uint64_t generation = 0;
    std::optional<TimerId> timer;
    std::shared_ptr<std::function<void()>> ask;
};

AdmissionRequest::AdmissionRequest() : state_(std::make_shared<State>()) {}

AdmissionRequest::~AdmissionRequest() { cancel(); }

void AdmissionRequest::send(Router::Request request, std::function<void(std::optional<QString>)> sent) {
    Network::send(Network::request(request),
                  [alive = std::weak_ptr<State>(state_), sent = std::move(sent)](const SendResult& result) {
                      // The object is gone, so sent is never called.
                      if (!alive.lock()) return;
                      if (!result.ok()) return sent(result.error);
                      const nlohmann::json& answer = *result.answer;
                      std::cout << answer.dump() << std::endl;
                      const auto status = answer.is_object() ? answer.find("status") : answer.end();
                      if (!answer.is_object() || status == answer.end() || !status->is_string())
                          return sent(QStringLiteral("Unknown error while sending request!"));
                      const QString text = QString::fromStdString(status->get<std::string>());
                      // The comparison ignores case, so "Done" counts as accepted; any other
                      // status string is passed back as the refusal text.
                      if (text.toLower() != QLatin1String("done")) return sent(text);
                      sent(std::nullopt);
                  });
}

void AdmissionRequest::cancel() {
    ++state_->generation;
    if (state_->timer) Scheduler::shared().cancel(*state_->timer);
    state_->timer.reset();
    state_->ask.reset();
}

bool AdmissionRequest::isPolling() const { return state_->ask != nullptr; }

void AdmissionRequest::poll(const Router::Route& route, std::function<void(bool)> decided) {
    cancel();
    const std::uint64_t generation = state_->generation;
    // One request at a time: the next one is armed only when the answer of this one is in.
    auto ask = std::make_shared<std::function<void()>>();
    *ask = [alive = std::weak_ptr<State>(state_), route, decided, generation,
            weak = std::weak_ptr<std::function<void()>>(ask)] {
        Network::send(Network::request(route), [alive, decided, generation, weak](const SendResult& result) {
            const auto state = alive.lock();
            // Example: the first poll captured generation 3 and a second poll's cancel made it 4,
            // so late answers to the first poll are ignored.
            if (!state || generation != state->generation) return;
            if (result.ok() && result.answer->is_object()) {
                const auto allowed = result.answer->find("allowed");
                if (allowed != result.answer->end() && allowed->is_boolean()) {
                    // These are cleared before decided runs, so isPolling is false inside it and
                    // decided may start a new poll.
                    state->timer.reset();
                    state->ask.reset();
                    return decided(allowed->get<bool>());
                }
            }
            // A failed answer, or one without a boolean "allowed", leads to a retry. The timer's
            // lambda keeps the function alive until it fires.
            auto next = weak.lock();
            if (!next) return;
            state->timer = Scheduler::shared().after(pollInterval, [next] { (*next)(); });
        });
    };
    state_->ask = ask;
    (*ask)();
}

}  // namespace zelvan
