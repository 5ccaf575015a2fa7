/*
 * Keeps the two upload lists, evidence and live pictures, that send uploads to the server. An
 * upload comes in through enqueue, queForAnswer or enqueueRecorded, and add starts it when it is
 * the only one waiting. The callback built in sendQueued then removes the upload's journal record,
 * runs its handlers and starts the next upload that waits. Evidence uploads are recorded in
 * UploadJournal before they are sent, so a crash leaves them to be sent again.
 */
#include "server/Network.h"
#include "server/UploadJournal.h"

namespace zelvan {

using nlohmann::json;

namespace {
// The built-in instance, made on the first use of shared() when none is installed. It is kept
// apart from the installed pointer, so setShared never deletes it.
std::unique_ptr<Network::Que>& queInstance() {
    static std::unique_ptr<Network::Que> q;
    return q;
}
}  // namespace

static std::mutex& queInstanceMutex() {
    static std::mutex m;
    return m;
}

static Network::Que* g_installedQue = nullptr;

Network::Que& Network::Que::shared() {
    std::lock_guard lock(queInstanceMutex());  // monitors enqueue from their own threads
    if (g_installedQue) return *g_installedQue;
    auto& q = queInstance();
    if (!q) q = std::make_unique<Que>();
    return *q;
}

void Network::Que::setShared(Que* instance) {
    std::lock_guard lock(queInstanceMutex());
    g_installedQue = instance;
}

// Flips the shared flag that each of sendQueued's callbacks checks first.
Network::Que::~Que() { *alive_ = false; }

std::size_t Network::Que::waiting(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    return g.items.size();
}

// Counts waiting uploads plus those in flight: with 3 waiting and 1 sent but unanswered, waiting()
// gives 3 and this gives 4.
std::size_t Network::Que::unanswered(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    return g.items.size() + g.sending;
}

QStringList Network::Que::unansweredLabels(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    // Labels of sends in flight come first, then those waiting; two uploads with the same label
    // show once.
    QStringList out = g.sendingLabels;
    for (const Request& r : g.items) out << r.label;
    out.removeDuplicates();
    return out;
}

void Network::Que::enqueue(List list, const Router::Route& upload, std::function<void(bool)> handler,
                           std::optional<Refused> refused) {
    // The journal gives an empty id when it is closed or for a live picture. Without refused,
    // evidence uploads are sent again until accepted, and live uploads take any answer.
    const QString journalId = UploadJournal::shared().record(
        list == List::que ? UploadJournal::List::que : UploadJournal::List::liveStream, upload);
    add(list, Request{std::move(handler), Network::request(upload), journalId, Network::label(upload),
                      refused.value_or(list == List::que ? Refused::sendAgain : Refused::answer)});
}

void Network::Que::queForAnswer(const Router::Route& upload, std::function<void(const json&)> handler,
                                std::function<bool(const json&)> accepted) {
    // Recorded like any evidence upload. With no test given, every answer counts as accepted, so
    // the first answer ends the sending and reaches handler.
    Request item{nullptr, Network::request(upload), UploadJournal::shared().record(UploadJournal::List::que, upload),
                 Network::label(upload), Refused::sendAgain};
    item.accepted = accepted ? std::move(accepted) : [](const json&) { return true; };
    item.answerHandler = std::move(handler);
    add(List::que, std::move(item));
}

void Network::Que::enqueueRecorded(const Router::Route& upload, const QString& journalId,
                                   std::function<void(bool)> handler) {
    // Takes an id already in the journal instead of recording again, so that record goes when this
    // send is answered.
    add(List::que,
        Request{std::move(handler), Network::request(upload), journalId, Network::label(upload), Refused::sendAgain});
}

void Network::Que::add(List list, Request item) {
    Guarded& g = of(list);
    std::optional<Request> next;
    {
        std::lock_guard lock(g.mutex);
        g.items.append(std::move(item));
        // Only an item that is the sole one waiting is taken and sent here, after the lock is
        // released. Otherwise it waits until an answer in sendQueued takes the next one.
        if (g.items.size() == 1) {
            next = g.items.takeFirst();
            ++g.sending;
            g.sendingLabels << next->label;
        }
    }
    if (next) sendQueued(list, std::move(*next));
}

void Network::Que::sendQueued(List list, Request item) {
    HTTPRequest fresh = item._request;
    fresh.timeoutMs = 60000;
    auto handler = std::move(item.handler);
    auto answerHandler = std::move(item.answerHandler);
    auto answered = [this, alive = alive_, list, handler, answerHandler, journalId = item.journalId,
                     label = item.label](bool ok, const json& answer) {
        // Senders outlive the lists they came from: the answer of a list that is gone is dropped.
        if (!*alive) return;
        // Answered: the record goes before the handler may change or remove the file.
        UploadJournal::shared().remove(journalId);
        if (handler) handler(ok);
        if (answerHandler) answerHandler(answer);
        std::optional<Request> next;
        {
            Guarded& g = of(list);
            std::lock_guard lock(g.mutex);
            --g.sending;
            g.sendingLabels.removeOne(label);
            if (!g.items.isEmpty()) {
                next = g.items.takeFirst();
                ++g.sending;
                g.sendingLabels << next->label;
            }
        }
        if (next) sendQueued(list, std::move(*next));
    };
    if (item.refused == Refused::sendAgain) {
        // Only the server's acceptance (2xx and a success status, or what the caller's test
        // takes) lets the upload go; anything else keeps it, and it is sent again until taken.
        auto accepted = item.accepted ? item.accepted : [](const json& answer) { return successStatus(answer); };
        Network::sendUntilAccepted(fresh, item.label, accepted,
                                   [answered](const json& answer) { answered(true, answer); });
    } else {
        // Without resending, an answer counts as success only when its body has a success status
        // and an HTTP status came and is a success code.
        Network::sendUntilAnswer(fresh, [answered](const SendResult& result) {
            answered(Network::isSuccessStatus(*result.answer) && result.httpStatus &&
                         isSuccessHTTP(*result.httpStatus),
                     *result.answer);
        }, item.label);
    }
}

}  // namespace zelvan

