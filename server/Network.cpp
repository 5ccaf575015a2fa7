/*
 * Builds HTTPRequests from routes and runs single attempts through CurlTransport. start passes
 * each request to the test observer, submits it, and packs the transport's callback into a Raw.
 * send, sendForData and dataTask each move onto the main thread first, read the Raw in their own
 * way, and post their completion through Scheduler::shared(). transportError and refusal split the
 * failures. A missing transfer, or a 5xx without JSON, marks the server as not answering and feeds
 * the outage episode in send and sendForData; a changed method or another non-2xx status without
 * JSON is a refusal. Small helpers pick the shared instance, name uploads for the log and read an
 * answer's status field.
 */
#include "server/Network.h"
#include "server/CurlTransport.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace zelvan {

using nlohmann::json;

// Linear search with a case-insensitive name. With duplicate headers the first one wins; a missing
// header gives an empty array.
QByteArray HTTPRequest::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

QByteArray HTTPResponse::header(const QByteArray& name) const {
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

namespace {
// The fallback instance, created only when no instance is installed through setShared.
std::unique_ptr<Network>& networkInstance() {
    static std::unique_ptr<Network> n;
    return n;
}
std::mutex& observerMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const HTTPRequest&)>& observer() {
    static std::function<void(const HTTPRequest&)> o;
    return o;
}
}  // namespace

static std::atomic<Network*> g_installedNetwork{nullptr};

Network& Network::shared() {
    if (Network* installed = g_installedNetwork.load()) return *installed;
    auto& n = networkInstance();
    if (!n) n = std::make_unique<Network>();
    return *n;
}

// Only the pointer is stored; the caller keeps ownership.
void Network::setShared(Network* instance) { g_installedNetwork = instance; }

void Network::setSendObserver(std::function<void(const HTTPRequest&)> o) {
    // start holds the same mutex while it calls the observer, so a replacement waits until a
    // running call returns.
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

HTTPRequest Network::request(const Router::Route& route) {
    HTTPRequest r;
    // The base and the path are joined as strings, with no separator added.
    r.url = QUrl(Settings::serviceURL() + route.path);
    r.method = route.methodName();
    r.timeoutMs = 60000;
    // A route without a body, or whose body gives no segments, gets neither header, not even
    // User-Agent.
    if (route.body) {
        if (auto pieces = route.body->segments()) {
            r.headers.append({"Content-Type", route.body->contentTypeHeader()});
            r.headers.append({"User-Agent", GlobalConstants::userAgent().toUtf8()});
            // A body with files is sent from the files on disk; anything else is held as bytes.
            const bool hasFiles =
                std::any_of(pieces->begin(), pieces->end(), [](const HTTPBody::Segment& s) { return s.file.has_value(); });
            if (hasFiles) {
                r.bodyParts = std::move(*pieces);
            } else {
                QByteArray bytes;
                // Each segment adds its head and then its tail. Two segments give head1 tail1
                // head2 tail2.
                for (const HTTPBody::Segment& s : *pieces) bytes += s.head + s.tail;
                r.body = std::move(bytes);
            }
        }
    }
    return r;
}

void Network::onMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // Runs inline when no application exists or the caller is already on its thread; otherwise it
    // is queued to the application's thread.
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
    } else {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
}

void Network::start(const HTTPRequest& request, Session session, std::function<void(Raw)> done) {
    {
        std::lock_guard lock(observerMutex());
        if (observer()) observer()(request);
    }
    CurlTransport::Done finish = [done = std::move(done)](QByteArray data, std::optional<int> status,
                                                          QList<QPair<QByteArray, QByteArray>> headers,
                                                          std::optional<QString> error, bool methodChanged) {
        Raw raw;
        raw.data = std::move(data);
        raw.status = status;
        raw.methodChanged = methodChanged;
        // Headers are kept only when a status arrived.
        if (status) raw.headers = std::move(headers);
        raw.transportError = std::move(error);
        done(std::move(raw));
    };
    CurlTransport::submit(request, session, std::move(finish));
}

// Empty data and parse errors both give nothing. Any JSON value counts, even a bare number.
static std::optional<json> parseAnswer(const QByteArray& data) {
    if (data.isEmpty()) return std::nullopt;
    try {
        return json::parse(data.constData(), data.constData() + data.size());
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

std::optional<QString> Network::transportError(const Raw& raw) {
    if (raw.transportError) return raw.transportError;
    // An error page of a proxy or a failing server is not the server's answer.
    if (raw.status && *raw.status >= 500 && !parseAnswer(raw.data))
        return QStringLiteral("HTTP status %1 without an answer").arg(*raw.status);
    return std::nullopt;
}

std::optional<QString> Network::refusal(const Raw& raw) {
    // A redirect that turned the request into another (a POST into a GET) delivered nothing.
    if (raw.methodChanged)
        return QStringLiteral("redirected (HTTP %1), the request was not delivered as sent").arg(raw.status.value_or(0));
    // A proxy's or a web server's error page (413, 404, a login page) is no answer of the service.
    if (raw.status && !isSuccessHTTP(*raw.status) && !parseAnswer(raw.data))
        return QStringLiteral("HTTP status %1 without an answer").arg(*raw.status);
    return std::nullopt;
}

FaultEpisode& Network::outage() {
    // A function-local static, built on first use and shared by every sender.
    static FaultEpisode episode(QStringLiteral("Server answering again"));
    return episode;
}

// Every attempt tells the outage whether the server answered.
static void noteAnswer(const std::optional<QString>& error) {
    // Refusals pass nothing here, so they clear the outage like real answers do.
    if (error)
        Network::outage().met("Server not answering: " + *error + "; requests are sent again until it answers");
    else
        Network::outage().cleared();
}

void Network::send(const HTTPRequest& request, Completion completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        start(request, Session::shared, [completion = std::move(completion)](Raw raw) {
            SendResult result;
            const auto error = transportError(raw);
            noteAnswer(error);
            result.httpStatus = raw.status;
            if (error) {
                result.error = *error;
            } else if (const auto refused = refusal(raw)) {
                result.error = *refused;
                result.refused = true;
            } else {
                // Also reached by a 3xx or 4xx with a JSON body, so ok() does not mean 2xx;
                // httpStatus tells which.
                result.answer = parseAnswer(raw.data).value_or(json(true));
            }
            Scheduler::shared().post([completion, result] { completion(result); });
        });
    });
}

void Network::sendForData(const HTTPRequest& request, std::function<void(std::optional<QByteArray>)> completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        start(request, Session::shared, [completion = std::move(completion)](Raw raw) {
            std::optional<QByteArray> data;
            const auto error = transportError(raw);
            noteAnswer(error);
            // Without a refusal check, the bytes of an error page such as a 404 are delivered as
            // data.
            if (!error) data = raw.data;
            Scheduler::shared().post([completion, data] { completion(data); });
        });
    });
}

void Network::dataTask(const HTTPRequest& request, DataTaskCompletion completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        start(request, Session::shared, [completion = std::move(completion)](Raw raw) {
            std::optional<QByteArray> data;
            std::optional<HTTPResponse> response;
            // The outage is not touched here. A response exists only when a status arrived.
            if (!raw.transportError) {
                data = raw.data;
                if (raw.status) response = HTTPResponse{*raw.status, raw.headers};
            }
            Scheduler::shared().post([completion, data, response, error = raw.transportError] {
                completion(data, response, error);
            });
        });
    });
}

bool Network::isSuccessHTTP(int status) { return status >= 200 && status < 300; }

QString Network::label(const Router::Route& route) {
    QString name;
    // Only the first file of the body names the upload.
    if (route.body && route.body->files && !route.body->files->isEmpty()) name = route.body->files->first().fileName;
    const QString path = route.path;
    // For example, a path ending in "faces/" with the file img24.jpg gives "face picture
    // img24.jpg".
    if (path.endsWith(QLatin1String("faces/"))) return "face picture " + name;
    if (path.endsWith(QLatin1String("audio_cheat/"))) return "audio piece " + name;
    if (path.endsWith(QLatin1String("open_program/"))) return "program picture " + name;
    if (path.endsWith(QLatin1String("student_identification/"))) return "identification picture " + name;
    return name.isEmpty() ? path : name;
}

bool Network::successStatus(const json& answer, QString* received) {
    // "done" stays when the answer is not an object or has no string "status", so an answer of
    // true counts as success.
    QString status = QStringLiteral("done");
    if (answer.is_object()) {
        auto it = answer.find("status");
        if (it != answer.end() && it->is_string()) status = QString::fromStdString(it->get<std::string>());
    }
    if (received) *received = status;
    // Only the copy being compared is lowered; received keeps the case it arrived in, and that
    // form is what gets logged.
    status = status.toLower();
    return status == QLatin1String("done") || status == QLatin1String("success") || status == QLatin1String("ok");
}

bool Network::isSuccessStatus(const json& answer) {
    QString received;
    if (successStatus(answer, &received)) return true;
    ZLOG("Status is not success: " + received);
    return false;
}

}  // namespace zelvan
