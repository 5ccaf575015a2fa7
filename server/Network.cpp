#include "server/Network.h"
#include "server/UploadJournal.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/Connectivity.h"
#include "server/Response.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <deque>
#include <curl/curl.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
    // Connections stay (transfers in flight still run); the photo state starts afresh.
    networkInstance() = std::make_unique<Network>();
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
                for (const HTTPBody::Segment& s : *pieces) bytes += s.head + s.tail;
                r.body = std::move(bytes);
            }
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

// ---- transport ----
//
// Requests go out through libcurl's multi interface, driven by the Qt event loop of the main
// thread (socket notifiers and one timer). libcurl sends with TCP_NODELAY, so a body written
// after the headers does not wait for the server's delayed acknowledgement, and it keeps
// connections alive between requests. File parts of a body are read from disk while the body
// is sent, a piece at a time.

namespace {

// The body of one attempt. Files are opened when the attempt starts: their size then is what is
// announced and sent (a file replaced by a rename meanwhile is still read from the opened one).
class BodyReader {
public:
    explicit BodyReader(const QList<HTTPBody::Segment>& segments) {
        for (const HTTPBody::Segment& s : segments) {
            Piece p{s.head, -1, 0, s.tail};
            if (s.file) {
                p.fd = ::open(QFile::encodeName(*s.file).constData(), O_RDONLY | O_CLOEXEC);
                struct stat st {};
                if (p.fd < 0 || ::fstat(p.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                    // An unreadable file's part is left out, as the body's encoding says.
                    if (p.fd >= 0) ::close(p.fd);
                    continue;
                }
                p.size = st.st_size;
            }
            total_ += p.head.size() + p.size + p.tail.size();
            pieces_.push_back(std::move(p));
        }
    }
    ~BodyReader() {
        for (const Piece& p : pieces_)
            if (p.fd >= 0) ::close(p.fd);
    }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    qint64 total() const { return total_; }
    bool changed() const { return changed_; }
    void rewind() {
        index_ = 0;
        offset_ = 0;
    }

    // Fills buffer with the next bytes; 0 at the end, CURL_READFUNC_ABORT when a file shrank.
    size_t read(char* buffer, size_t capacity) {
        size_t written = 0;
        while (written < capacity && index_ < pieces_.size()) {
            const Piece& p = pieces_[index_];
            const qint64 headEnd = p.head.size(), fileEnd = headEnd + p.size, end = fileEnd + p.tail.size();
            if (offset_ >= end) {
                ++index_;
                offset_ = 0;
                continue;
            }
            const size_t room = capacity - written;
            if (offset_ < headEnd) {
                const size_t n = std::min<qint64>(room, headEnd - offset_);
                std::memcpy(buffer + written, p.head.constData() + offset_, n);
                written += n;
                offset_ += n;
            } else if (offset_ < fileEnd) {
                const size_t want = std::min<qint64>(room, fileEnd - offset_);
                const ssize_t n = ::pread(p.fd, buffer + written, want, offset_ - headEnd);
                if (n <= 0) {
                    // The file is shorter than when the attempt started: what was announced can
                    // no longer be sent. The attempt fails and the sender's retry sends it anew.
                    changed_ = true;
                    return CURL_READFUNC_ABORT;
                }
                written += size_t(n);
                offset_ += n;
            } else {
                const size_t n = std::min<qint64>(room, end - offset_);
                std::memcpy(buffer + written, p.tail.constData() + (offset_ - fileEnd), n);
                written += n;
                offset_ += n;
            }
        }
        return written;
    }

private:
    struct Piece {
        QByteArray head;
        int fd;
        qint64 size;
        QByteArray tail;
    };
    std::vector<Piece> pieces_;
    qint64 total_ = 0;
    size_t index_ = 0;
    qint64 offset_ = 0;
    bool changed_ = false;
};

// The trust roots: the system's, plus any the application adds to Qt's default TLS
// configuration, as one PEM bundle; empty when nothing was added (libcurl then reads the
// system's bundle itself).
QByteArray trustRoots() {
    static QList<QSslCertificate> cached;
    static QByteArray pem;
    const QList<QSslCertificate> added = QSslConfiguration::defaultConfiguration().caCertificates();
    if (added.isEmpty()) return {};
    if (added != cached) {
        cached = added;
        pem.clear();
        for (const QSslCertificate& c : QSslConfiguration::systemCaCertificates() + added) pem += c.toPem();
    }
    return pem;
}

struct Transfer {
    QString host;  // scheme, host and port: the connections it shares
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    QByteArray url;
    QByteArray method;
    QByteArray body;  // an in-memory body, kept alive while libcurl sends it
    std::unique_ptr<BodyReader> reader;
    QByteArray received;
    QList<QPair<QByteArray, QByteArray>> responseHeaders;
    char error[CURL_ERROR_SIZE] = {};
    // data, status, headers, transport error, and whether a redirect changed the method (a POST
    // turned into a GET: the body never reached the answering page).
    using Done = std::function<void(QByteArray, std::optional<int>, QList<QPair<QByteArray, QByteArray>>,
                                    std::optional<QString>, bool)>;
    Done done;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->received.append(data, qsizetype(size * count));
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (line.startsWith("HTTP/")) {
        t->responseHeaders.clear();  // a new response (after a redirect or an interim answer)
    } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
        t->responseHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<Transfer*>(user)->reader->read(buffer, size * count);
}

int onSeek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    t->reader->rewind();
    return CURL_SEEKFUNC_OK;
}

// The multi handle and its sockets, on the main thread's event loop.
class CurlEngine : public QObject {
public:
    static CurlEngine& shared() {
        // Lives as long as the process: transfers may still be running while statics go away.
        static CurlEngine* engine = new CurlEngine();
        return *engine;
    }

    using Make = std::function<std::unique_ptr<Transfer>()>;

    // Starts the transfer that make() builds when one of the host's connections is free; until
    // then nothing of it exists (no handle, no open file), however long the queue grows.
    void submit(const QString& host, Make make, Network::Session session) {
        if (active_[host] < kConnectionsPerHost) {
            launch(host, make, session);
        } else {
            waiting_[host].push_back({std::move(make), session});
        }
    }

private:
    static constexpr int kConnectionsPerHost = 6;

    void launch(const QString& host, const Make& make, Network::Session session) {
        ++active_[host];
        std::unique_ptr<Transfer> t = make();
        t->host = host;
        start(std::move(t), session);
    }

    void start(std::unique_ptr<Transfer> t, Network::Session session) {
        curl_easy_setopt(t->easy, CURLOPT_SHARE, shares_[session == Network::Session::photo ? 1 : 0]);
        curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t.get());
        curl_multi_add_handle(multi_, t->easy);
        t.release();  // libcurl's timer (0 ms) starts it on the next turn of the event loop
    }

    CurlEngine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::onSocket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::onTimer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // Six connections per host at most, kept alive and reused; further requests wait for
        // one of them (a server answers each connection from one worker of a small pool).
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, long(kConnectionsPerHost));
        for (CURLSH*& share : shares_) {
            share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        static_cast<CurlEngine*>(user)->watch(socket, what);
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* user) {
        auto* self = static_cast<CurlEngine*>(user);
        if (timeoutMs < 0)
            self->timer_.stop();
        else
            self->timer_.start(int(std::min<long>(timeoutMs, std::numeric_limits<int>::max())));
        return 0;
    }

    void watch(curl_socket_t socket, int what) {
        auto& w = sockets_[socket];
        auto notifier = [&](std::unique_ptr<QSocketNotifier>& n, QSocketNotifier::Type type, int event, bool on) {
            if (!on) {
                if (n) n->setEnabled(false);
                return;
            }
            if (!n) {
                n.reset(new QSocketNotifier(socket, type));
                QObject::connect(n.get(), &QSocketNotifier::activated, this, [this, socket, event] { act(socket, event); });
            }
            n->setEnabled(true);
        };
        if (what == CURL_POLL_REMOVE) {
            // The notifiers may be the ones whose signal is running: delete them later.
            for (auto* n : {w.read.release(), w.write.release()}) {
                if (!n) continue;
                n->setEnabled(false);
                n->deleteLater();
            }
            sockets_.erase(socket);
            return;
        }
        notifier(w.read, QSocketNotifier::Read, CURL_CSELECT_IN, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
        notifier(w.write, QSocketNotifier::Write, CURL_CSELECT_OUT, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    }

    void act(curl_socket_t socket, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, socket, events, &running);
        std::vector<std::pair<Transfer*, CURLcode>> finished;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            finished.emplace_back(t, message->data.result);
        }
        for (auto [t, result] : finished) {
            std::unique_ptr<Transfer> owned(t);
            curl_multi_remove_handle(multi_, t->easy);
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            std::optional<int> status;
            if (code > 0) status = int(code);
            std::optional<QString> error;
            if (result != CURLE_OK) {
                if (t->reader && t->reader->changed())
                    error = QStringLiteral("a file of the body changed while it was sent");
                else
                    error = QString::fromUtf8(t->error[0] ? t->error : curl_easy_strerror(result));
            }
            char* effective = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_METHOD, &effective);
            const bool methodChanged = effective && QByteArray(effective).toUpper() != t->method;
            t->done(std::move(t->received), status, std::move(t->responseHeaders), error, methodChanged);
            const QString host = t->host;
            owned.reset();
            --active_[host];
            auto& queue = waiting_[host];
            while (active_[host] < kConnectionsPerHost && !queue.empty()) {
                Waiting next = std::move(queue.front());
                queue.pop_front();
                launch(host, next.make, next.session);
            }
        }
    }

    struct Watch {
        std::unique_ptr<QSocketNotifier> read, write;
    };
    struct Waiting {
        Make make;
        Network::Session session;
    };
    std::map<QString, int> active_;
    std::map<QString, std::deque<Waiting>> waiting_;
    CURLM* multi_ = nullptr;
    CURLSH* shares_[2] = {};
    QTimer timer_;
    std::map<curl_socket_t, Watch> sockets_;
};

std::unique_ptr<Transfer> makeTransfer(const HTTPRequest& request, const Transfer::Done& done);

}  // namespace

QByteArray HTTPRequest::bodyBytes() const {
    if (body) return *body;
    if (!bodyParts) return {};
    BodyReader reader(*bodyParts);
    QByteArray out(reader.total(), Qt::Uninitialized);
    qint64 done = 0;
    while (done < out.size()) {
        const size_t n = reader.read(out.data() + done, size_t(out.size() - done));
        if (n == 0 || n == CURL_READFUNC_ABORT) break;
        done += qint64(n);
    }
    out.truncate(done);
    return out;
}

void Network::start(const HTTPRequest& request, Session session, std::function<void(Raw)> done) {
    {
        std::lock_guard lock(observerMutex());
        if (observer()) observer()(request);
    }
    const QString host = request.url.scheme() + "://" + request.url.host() + ":" +
                         QString::number(request.url.port(request.url.scheme() == QLatin1String("https") ? 443 : 80));
    Transfer::Done finish = [done = std::move(done)](QByteArray data, std::optional<int> status,
                                                     QList<QPair<QByteArray, QByteArray>> headers,
                                                     std::optional<QString> error, bool methodChanged) {
        Raw raw;
        raw.data = std::move(data);
        raw.status = status;
        raw.methodChanged = methodChanged;
        if (status) raw.headers = std::move(headers);
        raw.transportError = std::move(error);
        done(std::move(raw));
    };
    CurlEngine::shared().submit(host, [request, finish] { return makeTransfer(request, finish); }, session);
}

namespace {
std::unique_ptr<Transfer> makeTransfer(const HTTPRequest& request, const Transfer::Done& done) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    t->url = request.url.toString(QUrl::FullyEncoded).toUtf8();
    t->method = request.method.toUpper();
    t->done = done;
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.constData());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, but never from https to http.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.url.scheme() == QLatin1String("https") ? "https" : "http,https");
    // No Accept-Encoding: the answers are small JSON texts or packages already compressed, and a
    // server compressing each answer (brotli at its default level) costs more time than it saves.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // cookies in memory, shared within the session
    // The time-out is the longest wait without progress: to connect, or for any byte to move.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(request.timeoutMs));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, long(std::max(1, request.timeoutMs / 1000)));
    // Certificates are verified (libcurl's default) against the trust roots.
    if (request.url.scheme() == QLatin1String("https")) {
        if (const QByteArray roots = trustRoots(); !roots.isEmpty()) {
            curl_blob blob{const_cast<char*>(roots.constData()), size_t(roots.size()), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());

    for (const auto& [k, v] : request.headers) t->headers = curl_slist_append(t->headers, (k + ": " + v).constData());
    // A body goes out right behind the headers, without waiting for a "100 Continue".
    t->headers = curl_slist_append(t->headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    if (request.hasBody()) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        if (request.body) {
            t->body = *request.body;
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.constData());
        } else {
            t->reader = std::make_unique<BodyReader>(*request.bodyParts);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->reader->total()));
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
            curl_easy_setopt(e, CURLOPT_READDATA, t.get());
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &onSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        }
        if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.constData());
    } else if (t->method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.constData());
    }
    return t;
}
}  // namespace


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
    static FaultEpisode episode(QStringLiteral("Server answering again"));
    return episode;
}

// Every attempt tells the outage whether the server answered.
static void noteAnswer(const std::optional<QString>& error) {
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

// ---- repeating senders ----

namespace {

// Requests now between a refusal and their acceptance, by label (what the log and the
// session-end screen call them).
std::mutex& refusedMutex() {
    static std::mutex m;
    return m;
}
std::multiset<QString>& refusedNow() {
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
        auto timer = std::make_shared<TimerId>(0);
        *timer = scheduler.every(Millis(1000), [timer, repeat] {
            if (!platform::Connectivity::isOnline()) return;
            Scheduler::shared().cancel(*timer);
            sendRepeating(repeat);
        });
    });
}

bool answered(const SendResult& result) { return result.ok(); }

}  // namespace

bool Network::isSuccessHTTP(int status) { return status >= 200 && status < 300; }

QStringList Network::refusedRequests() {
    std::lock_guard lock(refusedMutex());
    QStringList out;
    for (const QString& label : refusedNow())
        if (!out.contains(label)) out << label;
    return out;
}

QString Network::label(const Router::Route& route) {
    QString name;
    if (route.body && route.body->files && !route.body->files->isEmpty()) name = route.body->files->first().fileName;
    const QString path = route.path;
    if (path.endsWith(QLatin1String("faces/"))) return "face picture " + name;
    if (path.endsWith(QLatin1String("audio_cheat/"))) return "audio piece " + name;
    if (path.endsWith(QLatin1String("open_program/"))) return "program picture " + name;
    if (path.endsWith(QLatin1String("student_identification/"))) return "identification picture " + name;
    return name.isEmpty() ? path : name;
}

void Network::sendUntilAnswer(const HTTPRequest& request, Completion completion, const QString& label) {
    sendRepeating(std::make_shared<Repeat>(request, label.isEmpty() ? request.url.path() : label, answered,
                                           std::move(completion)));
}

void Network::sendUntilSuccess(const HTTPRequest& request, AnswerHandler completion) {
    sendUntilAnswer(request, [completion](const SendResult& result) { completion(*result.answer); });
}

void Network::sendUntilAccepted(const HTTPRequest& request, const QString& label,
                                std::function<bool(const nlohmann::json&)> accepted, AnswerHandler completion) {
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

bool Network::successStatus(const json& answer, QString* received) {
    QString status = QStringLiteral("done");
    if (answer.is_object()) {
        auto it = answer.find("status");
        if (it != answer.end() && it->is_string()) status = QString::fromStdString(it->get<std::string>());
    }
    if (received) *received = status;
    status = status.toLower();
    return status == QLatin1String("done") || status == QLatin1String("success") || status == QLatin1String("ok");
}

bool Network::isSuccessStatus(const json& answer) {
    QString received;
    if (successStatus(answer, &received)) return true;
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
        start(req, Session::photo, [this, eventKey, completion](Raw raw) {
            Scheduler::shared().post([this, raw, eventKey, completion] {
                profileImageDownloaderTask_ = false;
                // A photo that arrives after a new launch is the earlier student's: never kept
                // as the reference of the new event (whose own photo is fetched next).
                auto& current = Response::shared();
                if (!current.hasEvent() || current.event().eventCode + QLatin1Char('/') +
                                                   QString::number(current.event().studentCode) != eventKey) {
                    completion(placeholderImage());
                    return;
                }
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
    // Senders still running from the earlier test hold the old lists: keep them alive (a test
    // process resets a handful of times) so a late answer never reaches freed memory.
    static std::vector<std::unique_ptr<Que>> retired;
    if (queInstance()) retired.push_back(std::move(queInstance()));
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

QStringList Network::Que::unansweredLabels(List list) const {
    const Guarded& g = list == List::que ? que_ : liveStream_;
    std::lock_guard lock(g.mutex);
    QStringList out = g.sendingLabels;
    for (const Request& r : g.items) out << r.label;
    out.removeDuplicates();
    return out;
}

void Network::Que::enqueue(List list, const Router::Route& upload, std::function<void(bool)> handler,
                           std::optional<Refused> refused) {
    const QString journalId = UploadJournal::shared().record(
        list == List::que ? UploadJournal::List::que : UploadJournal::List::liveStream, upload);
    add(list, Request{std::move(handler), Network::request(upload), journalId, Network::label(upload),
                      refused.value_or(list == List::que ? Refused::sendAgain : Refused::answer)});
}

void Network::Que::queForAnswer(const Router::Route& upload, std::function<void(const json&)> handler,
                                std::function<bool(const json&)> accepted) {
    Request item{nullptr, Network::request(upload), UploadJournal::shared().record(UploadJournal::List::que, upload),
                 Network::label(upload), Refused::sendAgain};
    item.accepted = accepted ? std::move(accepted) : [](const json&) { return true; };
    item.answerHandler = std::move(handler);
    add(List::que, std::move(item));
}

void Network::Que::enqueueRecorded(const Router::Route& upload, const QString& journalId,
                                   std::function<void(bool)> handler) {
    add(List::que,
        Request{std::move(handler), Network::request(upload), journalId, Network::label(upload), Refused::sendAgain});
}

void Network::Que::add(List list, Request item) {
    Guarded& g = of(list);
    std::optional<Request> next;
    {
        std::lock_guard lock(g.mutex);
        g.items.append(std::move(item));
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
    auto answered = [this, list, handler, answerHandler, journalId = item.journalId,
                     label = item.label](bool ok, const json& answer) {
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
        Network::sendUntilAnswer(fresh, [answered](const SendResult& result) {
            answered(Network::isSuccessStatus(*result.answer) && result.httpStatus &&
                         isSuccessHTTP(*result.httpStatus),
                     *result.answer);
        }, item.label);
    }
}

}  // namespace zelvan
