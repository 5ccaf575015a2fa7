/*
 * Sends requests again and again until a test accepts the reply, keeping a process-wide list of
 * labels whose requests are currently refused. Each Repeat is shared by the callbacks and timers
 * that resend it, so it lives until accepted. A reply that is answered but not accepted counts as
 * a refusal and is resent after 3 seconds. A transport failure is resent after 3 seconds when
 * online, or once connectivity returns. sendWithRetries stands apart: a fixed number of retries
 * with set waits.
 */
#include "server/Network.h"

#include "core/Scheduler.h"
#include "platform/Connectivity.h"

#include <set>

namespace zelvan {

namespace {

// Requests now between a refusal and their acceptance, by label (what the log and the
// session-end screen call them).
std::mutex& refusedMutex() {
    static std::mutex m;
    return m;
}
std::multiset<QString>& refusedNow() {
    // A multiset, since two pending requests may share a label; each Repeat adds its label at most
    // once and removes one copy when taken.
    static std::multiset<QString> labels;
    return labels;
}

// One request sent until it is taken: its refusal episode (named once in the log, and listed while
// it lasts).
struct Repeat {
    HTTPRequest request;
    QString label;
    std::function<bool(const SendResult&)> accepted;
    Network::Completion completion;
    FaultEpisode episode;
    // Whether this Repeat has a copy of its label in refusedNow; this keeps insert and erase
    // paired across repeated refusals.
    bool listed = false;

    Repeat(HTTPRequest r, QString l, std::function<bool(const SendResult&)> a, Network::Completion c)
        : request(std::move(r)), label(std::move(l)), accepted(std::move(a)), completion(std::move(c)),
          episode(label + QStringLiteral(" taken")) {}

    void refused(const QString& why) {
        episode.met(label + " refused: " + why + "; kept and sent again every 3 seconds until it is taken");
        if (!listed) {
            listed = true;
            std::lock_guard lock(refusedMutex());
            refusedNow().insert(label);
        }
    }
    void taken() {
        episode.cleared();
        if (listed) {
            listed = false;
            std::lock_guard lock(refusedMutex());
            auto& labels = refusedNow();
            if (auto it = labels.find(label); it != labels.end()) labels.erase(it);
        }
    }
};

void sendRepeating(std::shared_ptr<Repeat> repeat) {
    Network::send(repeat->request, [repeat](const SendResult& result) {
        if (repeat->accepted(result)) {
            repeat->taken();
            repeat->completion(result);
            return;
        }
        auto& scheduler = Scheduler::shared();
        if (result.ok() || result.refused) {
            // Somebody answered, but did not take it: the same request goes again in 3 seconds.
            QString why = result.refused ? result.error : QString();
            // For an answered reply the reason is rebuilt from the status and the answer, cut to
            // 200 characters plus "..." so a large body stays short in the log.
            if (result.ok()) {
                why = result.httpStatus ? QStringLiteral("HTTP status %1").arg(*result.httpStatus) : QStringLiteral("answer");
                const std::string answer = result.answer->dump();
                why += ", answer " + QString::fromStdString(answer.size() > 200 ? answer.substr(0, 200) + "..." : answer);
            }
            repeat->refused(why);
            scheduler.after(Millis(3000), [repeat] { sendRepeating(repeat); });
            return;
        }
        if (platform::Connectivity::isOnline()) {
            scheduler.after(Millis(3000), [repeat] { sendRepeating(repeat); });
            return;
        }
        // Offline: a one-second poll waits for connectivity and cancels itself before resending,
        // so each outage leads to one resend.
        auto timer = std::make_shared<TimerId>(0);
        *timer = scheduler.every(Millis(1000), [timer, repeat] {
            if (!platform::Connectivity::isOnline()) return;
            Scheduler::shared().cancel(*timer);
            sendRepeating(repeat);
        });
    });
}

// The test for sendUntilAnswer: any result where ok() holds is taken, whatever its HTTP status.
bool answered(const SendResult& result) { return result.ok(); }

}  // namespace

QStringList Network::refusedRequests() {
    std::lock_guard lock(refusedMutex());
    QStringList out;
    // A label shared by several pending requests is listed once, in the multiset's sorted order.
    for (const QString& label : refusedNow())
        if (!out.contains(label)) out << label;
    return out;
}

void Network::sendUntilAnswer(const HTTPRequest& request, Completion completion, const QString& label) {
    // An empty label falls back to the request's URL path.
    sendRepeating(std::make_shared<Repeat>(request, label.isEmpty() ? request.url.path() : label, answered,
                                           std::move(completion)));
}

void Network::sendUntilSuccess(const HTTPRequest& request, AnswerHandler completion) {
    sendUntilAnswer(request, [completion](const SendResult& result) { completion(*result.answer); });
}

void Network::sendUntilAccepted(const HTTPRequest& request, const QString& label,
                                std::function<bool(const nlohmann::json&)> accepted, AnswerHandler completion) {
    // Taken only with an answer, a 2xx status and, when given, the caller's test on the JSON; any
    // other answer is a refusal and is resent.
    auto test = [accepted](const SendResult& result) {
        return result.ok() && result.httpStatus && isSuccessHTTP(*result.httpStatus) &&
               (!accepted || accepted(*result.answer));
    };
    sendRepeating(std::make_shared<Repeat>(request, label, test, [completion](const SendResult& result) {
        completion(*result.answer);
    }));
}

void Network::sendWithRetries(const HTTPRequest& request, Completion completion, int attemptsLeft) {
    send(request, [request, completion, attemptsLeft](const SendResult& result) {
        if (result.ok() || attemptsLeft <= 0) {
            completion(result);
            return;
        }
        // With attemptsLeft 2, a failing request is sent three times: 5 s wait after the first
        // failure, 20 s after the second, and the third result is passed on as it is.
        Millis wait(attemptsLeft == 2 ? 5000 : 20000);
        Scheduler::shared().after(wait, [request, completion, attemptsLeft] {
            sendWithRetries(request, completion, attemptsLeft - 1);
        });
    });
}

void Network::sendUpload(const Router::Route& route, std::function<void(bool)> handler) {
    sendUntilAnswer(request(route), [handler](const SendResult& result) {
        // Taken only with a 2xx status; a JSON answer of another status is a refusal.
        const bool ok = isSuccessStatus(*result.answer) && result.httpStatus && isSuccessHTTP(*result.httpStatus);
        if (handler) handler(ok);
    }, label(route));
}

}  // namespace zelvan
