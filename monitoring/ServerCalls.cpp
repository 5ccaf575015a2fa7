#include "ServerCalls.h"

#include "server/Network.h"
#include "server/Router.h"

namespace zelvan::ServerCalls {

void single(const QString& file, const QString& fileName, std::function<void(bool)> handler, bool once) {
    Network::Que::shared().enqueue(Network::Que::List::que, Router::Notification::Upload::singleFile(file, fileName),
                                   std::move(handler),
                                   once ? std::optional(Network::Que::Refused::answer) : std::nullopt);
}

void singleData(const QByteArray& data, const QString& fileName, std::function<void(bool)> handler) {
    Network::Que::shared().que(Router::Notification::Upload::singleData(data, fileName), std::move(handler));
}

void startExam(std::function<void(std::optional<nlohmann::json>)> completion) {
    Network::send(Network::request(Router::Exam::start), [completion](const SendResult& result) {
        completion(result.answer);
    });
}

void startStudentEvent() {
    Network::sendUntilSuccess(Network::request(Router::Exam::startStudentEvent), [](const nlohmann::json&) {});
}

}  // namespace zelvan::ServerCalls
