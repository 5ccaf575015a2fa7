#pragma once
// A request to the instructor and the wait for the decision. `send` posts the request and reads
// the server's acknowledgement (its "status" must be "done"); `poll` asks a decision route until
// the server answers with a boolean "allowed": one question at a time, the next one
// `pollInterval` after the answer to the last. Nothing is reported once the object has gone, and
// nothing of a poll once it is cancelled or another poll has started.

#include "core/Scheduler.h"
#include "server/Router.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zelvan {

class AdmissionRequest {
public:
    // Time between a decision poll's answer and the next poll.
    static constexpr Millis pollInterval{3000};

    AdmissionRequest();
    ~AdmissionRequest();
    AdmissionRequest(const AdmissionRequest&) = delete;
    AdmissionRequest& operator=(const AdmissionRequest&) = delete;

    // `sent` gets nothing when the server took the request, else the message to show the student.
    void send(Router::Request request, std::function<void(std::optional<QString> refusal)> sent);

    // Ends any earlier poll, then asks `route` until it is decided.
    void poll(const Router::Route& route, std::function<void(bool allowed)> decided);
    void cancel();
    bool isPolling() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zelvan
