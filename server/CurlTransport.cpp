#include "server/CurlTransport.h"

#include <QFile>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zelvan {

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
    using Done = CurlTransport::Done;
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

void CurlTransport::submit(const HTTPRequest& request, Network::Session session, Done done) {
    const QString host = request.url.scheme() + "://" + request.url.host() + ":" +
                         QString::number(request.url.port(request.url.scheme() == QLatin1String("https") ? 443 : 80));
    CurlEngine::shared().submit(host, [request, done] { return makeTransfer(request, done); }, session);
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

}  // namespace zelvan
