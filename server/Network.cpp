#include "server/Network.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "core/Utility.h"
#include "server/Response.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <limits>

namespace zelvan {

using nlohmann::json;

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
std::unique_ptr<Network>& networkInstance() {
    static std::unique_ptr<Network> n;
    return n;
}
std::unique_ptr<Network::Que>& queInstance() {
    static std::unique_ptr<Network::Que> q;
    return q;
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

Network& Network::shared() {
    auto& n = networkInstance();
    if (!n) n = std::make_unique<Network>();
    return *n;
}

void Network::resetForTesting() {
    // The sessions stay (replies in flight still point at them); the photo state starts afresh.
    auto& n = networkInstance();
    auto fresh = std::make_unique<Network>();
    if (n) {
        fresh->session_ = n->session_;
        fresh->urlSession_ = n->urlSession_;
        n->session_ = nullptr;
        n->urlSession_ = nullptr;
    }
    n = std::move(fresh);
}

void Network::setSendObserver(std::function<void(const HTTPRequest&)> o) {
    std::lock_guard lock(observerMutex());
    observer() = std::move(o);
}

HTTPRequest Network::request(const Router::Route& route) {
    HTTPRequest r;
    r.url = QUrl(Settings::serviceURL() + route.path);
    r.method = route.methodName();
    r.timeoutMs = 60000;
    if (route.body) {
        if (auto bytes = route.body->data()) {
            r.headers.append({"Content-Type", route.body->contentTypeHeader()});
            r.headers.append({"User-Agent", GlobalConstants::userAgent().toUtf8()});
            r.body = std::move(*bytes);
        }
    }
    return r;
}

void Network::onMainThread(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        fn();
    } else {
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
}

QNetworkAccessManager* Network::session() {
    if (!session_) session_ = new QNetworkAccessManager();
    return session_;
}

QNetworkAccessManager* Network::urlSession() {
    if (!urlSession_) {
        urlSession_ = new QNetworkAccessManager();
        urlSession_->setCookieJar(new QNetworkCookieJar(urlSession_));  // in memory only
    }
    return urlSession_;
}

void Network::start(const HTTPRequest& request, QNetworkAccessManager* session, std::function<void(Raw)> done) {
    {
        std::lock_guard lock(observerMutex());
        if (observer()) observer()(request);
    }
    QNetworkRequest q(request.url);
    q.setTransferTimeout(request.timeoutMs);
    q.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::PreferNetwork);
    for (const auto& [k, v] : request.headers) q.setRawHeader(k, v);
    // Requests without a body carry no User-Agent of ours; Qt would add its own.
    if (!request.body) q.setHeader(QNetworkRequest::UserAgentHeader, QVariant());
    QNetworkReply* reply = request.body ? session->sendCustomRequest(q, request.method, *request.body)
                                        : session->sendCustomRequest(q, request.method);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        Raw raw;
        raw.data = reply->readAll();
        QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            raw.status = status.toInt();
            for (const auto& pair : reply->rawHeaderPairs()) raw.headers.append({pair.first, pair.second});
        }
        if (reply->error() != QNetworkReply::NoError && !raw.status) raw.transportError = reply->errorString();
        reply->deleteLater();
        done(std::move(raw));
    });
}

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

void Network::send(const HTTPRequest& request, Completion completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        shared().start(request, shared().session(), [completion = std::move(completion)](Raw raw) {
            SendResult result;
            if (auto error = transportError(raw)) {
                result.error = *error;
            } else {
                result.answer = parseAnswer(raw.data).value_or(json(true));
            }
            Scheduler::shared().post([completion, result] { completion(result); });
        });
    });
}

void Network::sendForData(const HTTPRequest& request, std::function<void(std::optional<QByteArray>)> completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        shared().start(request, shared().session(), [completion = std::move(completion)](Raw raw) {
            std::optional<QByteArray> data;
            if (!transportError(raw)) data = raw.data;
            Scheduler::shared().post([completion, data] { completion(data); });
        });
    });
}

void Network::dataTask(const HTTPRequest& request, DataTaskCompletion completion) {
    onMainThread([request, completion = std::move(completion)]() mutable {
        shared().start(request, shared().session(), [completion = std::move(completion)](Raw raw) {
            std::optional<QByteArray> data;
            std::optional<HTTPResponse> response;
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

void Network::sendUntilSuccess(const HTTPRequest& request, AnswerHandler completion) {
    send(request, [request, completion](const SendResult& result) {
        if (result.answer) {
            completion(*result.answer);
            return;
        }
        auto& scheduler = Scheduler::shared();
        if (Utility::checkConnectivity()) {
            scheduler.after(Millis(3000), [request, completion] { sendUntilSuccess(request, completion); });
            return;
        }
        auto timer = std::make_shared<TimerId>(0);
        *timer = scheduler.every(Millis(1000), [timer, request, completion] {
            if (!Utility::checkConnectivity()) return;
            Scheduler::shared().cancel(*timer);
            sendUntilSuccess(request, completion);
        });
    });
}

void Network::sendWithRetries(const HTTPRequest& request, Completion completion, int attemptsLeft) {
    send(request, [request, completion, attemptsLeft](const SendResult& result) {
        if (result.ok() || attemptsLeft <= 0) {
            completion(result);
            return;
        }
        Millis wait(attemptsLeft == 2 ? 5000 : 20000);
        Scheduler::shared().after(wait, [request, completion, attemptsLeft] {
            sendWithRetries(request, completion, attemptsLeft - 1);
        });
    });
}

void Network::sendUpload(const Router::Route& route, std::function<void(bool)> handler) {
    sendUntilSuccess(request(route), [handler](const json& answer) {
        if (handler) handler(isSuccessStatus(answer));
    });
}

bool Network::isSuccessStatus(const json& answer) {
    QString received = QStringLiteral("done");
    if (answer.is_object()) {
        auto it = answer.find("status");
        if (it != answer.end() && it->is_string()) received = QString::fromStdString(it->get<std::string>());
    }
    const QString status = received.toLower();
    if (status == QLatin1String("done") || status == QLatin1String("success") || status == QLatin1String("ok"))
        return true;
    ZLOG("Status is not success: " + received);
    return false;
}

// ---- reference photo ----

static QImage placeholderImage() {
    QString path = GlobalConstants::resourcePath(QStringLiteral("image-person"), QStringLiteral("png"));
    return path.isEmpty() ? QImage() : QImage(path);
}

void Network::downloadProfileImage(std::function<void(const QImage&)> completion) {
    auto& response = Response::shared();
    if (response.profileImage()) {
        completion(*response.profileImage());
        return;
    }
    if (profileImageDownloaderTask_ || photoRetryPending_) {
        auto timer = std::make_shared<TimerId>(0);
        *timer = Scheduler::shared().every(Millis(1000), [this, timer, completion] {
            auto& r = Response::shared();
            if (r.profileImage()) {
                Scheduler::shared().cancel(*timer);
                completion(*r.profileImage());
            } else if (!profileImageDownloaderTask_ && !photoRetryPending_) {
                Scheduler::shared().cancel(*timer);
                completion(placeholderImage());
            }
        });
        return;
    }
    std::optional<QUrl> address = response.hasEvent() ? response.event().studentImage : std::nullopt;
    const bool fetchable = address && (address->scheme() == QLatin1String("http") || address->scheme() == QLatin1String("https"));
    if (!fetchable) {
        completion(placeholderImage());
        return;
    }
    const QString eventKey = response.event().eventCode + QLatin1Char('/') + QString::number(response.event().studentCode);
    HTTPRequest req;
    req.url = *address;
    req.method = "GET";
    req.timeoutMs = 60000;
    profileImageDownloaderTask_ = true;
    onMainThread([this, req, eventKey, completion] {
        start(req, urlSession(), [this, eventKey, completion](Raw raw) {
            Scheduler::shared().post([this, raw, eventKey, completion] {
                profileImageDownloaderTask_ = false;
                if (raw.transportError) {
                    ZLOG("Profile image download failed: " + *raw.transportError);
                    photoRetryPending_ = true;
                    Scheduler::shared().after(Millis(3000), [this, eventKey, completion] {
                        photoRetryPending_ = false;
                        auto& r = Response::shared();
                        const bool sameEvent = r.hasEvent() && r.event().eventCode + QLatin1Char('/') +
                                                                       QString::number(r.event().studentCode) == eventKey;
                        if (sameEvent) downloadProfileImage(completion);
                    });
                    return;
                }
                QImage image = QImage::fromData(raw.data);
                if (!image.isNull() && raw.status && *raw.status < 400) {
                    Response::shared().setProfileImage(image);
                    completion(image);
                } else {
                    completion(placeholderImage());
                }
            });
        });
    });
}

// ---- upload lists ----

static std::mutex& queInstanceMutex() {
    static std::mutex m;
    return m;
}

Network::Que& Network::Que::shared() {
    std::lock_guard lock(queInstanceMutex());  // monitors enqueue from their own threads
    auto& q = queInstance();
    if (!q) q = std::make_unique<Que>();
    return *q;
}

void Network::Que::resetForTesting() {
    std::lock_guard lock(queInstanceMutex());
    queInstance() = std::make_unique<Que>();
}

std::size_t Network::Que::waiting(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    return g.items.size();
}

std::size_t Network::Que::unanswered(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    return g.items.size() + g.sending;
}

void Network::Que::enqueue(List list, const Router::Route& upload, std::function<void(bool)> handler) {
    Request item{std::move(handler), Network::request(upload)};
    Guarded& g = of(list);
    std::optional<Request> next;
    {
        std::lock_guard lock(g.mutex);
        g.items.append(std::move(item));
        if (g.items.size() == 1) {
            next = g.items.takeFirst();
            ++g.sending;
        }
    }
    if (next) sendQueued(list, std::move(*next));
}

void Network::Que::sendQueued(List list, Request item) {
    HTTPRequest fresh = item._request;
    fresh.timeoutMs = 60000;
    auto handler = std::move(item.handler);
    Network::sendUntilSuccess(fresh, [this, list, handler](const json& answer) {
        if (handler) handler(Network::isSuccessStatus(answer));
        std::optional<Request> next;
        {
            Guarded& g = of(list);
            std::lock_guard lock(g.mutex);
            --g.sending;
            if (!g.items.isEmpty()) {
                next = g.items.takeFirst();
                ++g.sending;
            }
        }
        if (next) sendQueued(list, std::move(*next));
    });
}

}  // namespace zelvan
