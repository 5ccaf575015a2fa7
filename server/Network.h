#pragma once
// Sending requests to the proctoring server: one attempt, retries until an answer arrives,
// three attempts, raw data, the evidence upload lists and the reference photo download.
// Every completion runs on the main thread (through Scheduler::shared().post); every retry
// timer goes through Scheduler::shared(). Calls are safe from any thread.
// Network.cpp builds and sends requests; CurlTransport.cpp carries them, RepeatingSenders.cpp
// holds the retry rules, UploadLists.cpp the upload lists, ProfileImage.cpp the photo download.

#include "core/FaultEpisode.h"
#include "server/Router.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan {

// A finished HTTP request: what is sent, built once and re-sent as it is.
struct HTTPRequest {
    QUrl url;
    QByteArray method = "GET";
    QList<QPair<QByteArray, QByteArray>> headers;
    // The body: held in memory, or (uploads of files) in pieces whose files are read from disk
    // while the request is sent, as they are at that moment.
    std::optional<QByteArray> body;
    std::optional<QList<HTTPBody::Segment>> bodyParts;
    int timeoutMs = 60000;

    QByteArray header(const QByteArray& name) const;
    bool hasBody() const { return body || bodyParts; }
    // The body's bytes as they would be sent now (files read); tests and diagnostics.
    QByteArray bodyBytes() const;
};

// The HTTP part of an answer: status code and headers as received.
struct HTTPResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const;  // case-insensitive; empty when missing
};

// The outcome of one attempt: the parsed answer, or a transport error.
struct SendResult {
    std::optional<nlohmann::json> answer;
    QString error;
    // The HTTP status of the (last) answer, absent after a transport error.
    std::optional<int> httpStatus;
    // Something answered, but not the service: a status other than 2xx without a JSON answer (a
    // proxy's "413 Request Entity Too Large" page, a 404 page), or a redirect that turned the
    // request into another. error says which; the repeating senders send it again.
    bool refused = false;
    bool ok() const { return answer.has_value(); }
};

class Network {
public:
    using Completion = std::function<void(const SendResult&)>;
    using AnswerHandler = std::function<void(const nlohmann::json&)>;

    static Network& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Network* instance);

    // The request for a route: service base URL + path, 60 s time-out; Content-Type and
    // User-Agent only when there is a body.
    static HTTPRequest request(const Router::Route& route);

    // One attempt. The answer is the parsed JSON (any value), or true when a 2xx body is empty
    // or not JSON. A status >= 500 without a JSON body counts as a transport error; any other
    // status outside 2xx without a JSON body, and a redirect that changed the method, as a refusal.
    static void send(const HTTPRequest& request, Completion completion);
    // One attempt; the raw answer bytes, absent after a transport error.
    static void sendForData(const HTTPRequest& request, std::function<void(std::optional<QByteArray>)> completion);
    // One plain attempt with everything the transport delivers, no JSON parsing, no retry (brand
    // package): the bytes and the HTTP response (absent after a transport error), or the error.
    using DataTaskCompletion = std::function<void(std::optional<QByteArray> data, std::optional<HTTPResponse> response,
                                                  std::optional<QString> error)>;
    static void dataTask(const HTTPRequest& request, DataTaskCompletion completion);
    // Repeats until an answer arrives: 3 s after an error or a refusal while the network is
    // reachable, otherwise as soon as a 1 s connectivity check succeeds. Never gives up. A refusal
    // is named once in the log (by label, else the URL's path) until the request is taken.
    static void sendUntilSuccess(const HTTPRequest& request, AnswerHandler completion);
    static void sendUntilAnswer(const HTTPRequest& request, Completion completion, const QString& label = {});
    // Repeats, as sendUntilSuccess, until the server takes the request: a 2xx answer that
    // accepted (when given) says is taken. Any other answer keeps it: the log names it once as
    // "<label> refused: ...", and it goes again 3 s later.
    static void sendUntilAccepted(const HTTPRequest& request, const QString& label,
                                  std::function<bool(const nlohmann::json&)> accepted, AnswerHandler completion);
    // Labels of the requests now between a refusal and their acceptance (each once).
    static QStringList refusedRequests();
    // What an upload is called in the log and on the session-end screen: its file's name ("face
    // picture img24.jpg", "report.csv").
    static QString label(const Router::Route& route);
    static bool isSuccessHTTP(int status);
    // At most three attempts: at once, 5 s after the first error, 20 s after the second.
    static void sendWithRetries(const HTTPRequest& request, Completion completion, int attemptsLeft = 2);
    // A single upload outside the lists; the handler hears whether the server accepted it.
    static void sendUpload(const Router::Route& route, std::function<void(bool)> handler);

    // The answer's "status" (lower case) is "done", "success" or "ok"; no status means "done".
    static bool isSuccessStatus(const nlohmann::json& answer);
    // The same without the log line; received gets the status as it came.
    static bool successStatus(const nlohmann::json& answer, QString* received = nullptr);

    // The student's reference photo: the stored one, the downloaded one, or the placeholder
    // picture (no address, not http/https, or the answer is no picture). A transport failure is
    // retried after 3 s while the same event is current.
    void downloadProfileImage(std::function<void(const QImage&)> completion);
    bool isDownloadingProfileImage() const { return profileImageDownloaderTask_; }

    // The server not answering (transport errors, error pages without an answer): named in the
    // log once when the first attempt fails and once when an attempt gets an answer again, however
    // many repeats run meanwhile.
    static FaultEpisode& outage();

    // Tests: watch every attempt as it starts (called on the main thread).
    static void setSendObserver(std::function<void(const HTTPRequest&)> observer);

    // The shared session (API and uploads) and the photo download's own one: each keeps its
    // cookies in memory only.
    enum class Session { shared, photo };

    // The evidence upload lists.
    class Que {
    public:
        // What a refused upload (an answer other than 2xx with a success status) does: go again
        // until the server takes it (the evidence list's uploads), or reach its handler as false
        // (the live pictures, the student's files, which go once).
        enum class Refused { sendAgain, answer };
        struct Request {
            std::function<void(bool)> handler;
            HTTPRequest _request;
            QString journalId;  // its record in the upload journal (empty: not recorded)
            QString label;
            Refused refused = Refused::sendAgain;
            // Evidence uploads whose caller reads the answer: what the server must answer to have
            // taken it (a 2xx status and this), and who hears the answer then.
            std::function<bool(const nlohmann::json&)> accepted;
            std::function<void(const nlohmann::json&)> answerHandler;
        };
        enum class List { que, liveStream };

        static Que& shared();
        // Installed like Network's instance.
        static void setShared(Que* instance);

        Que() = default;
        // Answers that arrive later (their senders still run) are dropped.
        ~Que();
        Que(const Que&) = delete;
        Que& operator=(const Que&) = delete;

        // Builds the request now (its "ctime" is fixed here) and sends it at once with
        // sendUntilSuccess; the handler hears whether the server took it (2xx and isSuccessStatus).
        // A refused upload of `que` is sent again until it is taken (refused overrides that).
        // Any thread. While the upload journal is open, the upload is recorded there until it
        // is answered.
        void enqueue(List list, const Router::Route& upload, std::function<void(bool)> handler,
                     std::optional<Refused> refused = std::nullopt);
        void que(const Router::Route& upload, std::function<void(bool)> handler) {
            enqueue(List::que, upload, std::move(handler));
        }
        void liveStream(const Router::Route& upload, std::function<void(bool)> handler) {
            enqueue(List::liveStream, upload, std::move(handler));
        }
        // An evidence upload whose answer the caller reads: it goes again until the server
        // answers with a 2xx status and an answer that accepted takes (any, when empty); the
        // handler then gets that answer. Journaled like every upload of the evidence list.
        void queForAnswer(const Router::Route& upload, std::function<void(const nlohmann::json&)> handler,
                          std::function<bool(const nlohmann::json&)> accepted = nullptr);
        // An evidence upload the upload journal already holds under journalId (evidence of an
        // earlier run): sent as enqueue sends it, its record removed when it is answered.
        void enqueueRecorded(const Router::Route& upload, const QString& journalId, std::function<void(bool)> handler);
        // Uploads held in the list, not yet sent.
        std::size_t waiting(List list) const;
        // Uploads of the list whose answer has not arrived yet (held or on their way).
        std::size_t unanswered(List list) const;
        // Their labels (Network::label), each once, in the order they were queued.
        QStringList unansweredLabels(List list) const;

    private:
        struct Guarded {
            mutable std::mutex mutex;
            QList<Request> items;
            std::size_t sending = 0;  // taken from items, answer not yet handled
            QStringList sendingLabels;
        };
        Guarded& of(List list) { return list == List::que ? que_ : liveStream_; }
        void add(List list, Request item);
        void sendQueued(List list, Request item);
        Guarded que_;
        Guarded liveStream_;
        std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on the main thread
    };

private:
    struct Raw {
        QByteArray data;
        std::optional<int> status;
        QList<QPair<QByteArray, QByteArray>> headers;
        std::optional<QString> transportError;
        bool methodChanged = false;
    };
    static void start(const HTTPRequest& request, Session session, std::function<void(Raw)> done);
    static void onMainThread(std::function<void()> fn);
    static std::optional<QString> transportError(const Raw& raw);
    static std::optional<QString> refusal(const Raw& raw);
    void finishPhoto(const std::optional<QImage>& image, std::function<void(const QImage&)> completion);

    bool profileImageDownloaderTask_ = false;
    bool photoRetryPending_ = false;
};

}  // namespace zelvan
