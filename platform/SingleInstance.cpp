/*
 * Implements both ends of a per-user local-socket protocol. A running copy listens on a name built
 * from a private folder, the uid and a hash of HOME, and later copies open one connection per
 * request, send one line and wait for "ok". On the server side each peer's uid is checked and
 * bytes are buffered per socket until a newline arrives or the limit is passed. The server then
 * answers and hands the line to onURL, onActivate or onQuit. Handlers fire only after listen()
 * succeeds; askRunningToQuit() polls until the name is free so that listen() can then claim it.
 */
#include "SingleInstance.h"

#include "PeerIdentity.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvan {

namespace {

// The limit counts bytes before the newline: a newline at index 65536 is still accepted, at 65537
// the request is dropped.
constexpr int kMaxLine = 64 * 1024;   // a request is one URL; anything longer is refused
// "url " takes 4 bytes, so a URL of kMaxURL UTF-8 bytes yields a line of kMaxURL + 4 bytes, inside
// kMaxLine.
constexpr int kMaxURL = kMaxLine - 8; // room for the verb
constexpr int kReadTimeoutMs = 5000;  // a peer that connects and never finishes its line is dropped

// A null text gives the bare verb, e.g. "ping\n"; an empty but non-null text still adds the space,
// giving "url \n".
QByteArray requestLine(const QByteArray& verb, const QString& text = QString()) {
    QByteArray line = verb;
    if (!text.isNull()) line += ' ' + text.toUtf8();
    return line + '\n';
}

// Connects to the running copy of this user; nullptr when there is none (or it is not ours).
std::unique_ptr<QLocalSocket> connectToRunning(int timeoutMs) {
    const QString name = SingleInstance::serverName();
    if (name.isEmpty()) return nullptr;
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(name);
    if (!socket->waitForConnected(timeoutMs)) return nullptr;
    // Credentials come from the connected descriptor, so a server run by another uid is aborted
    // before anything is written to it.
    auto cred = PeerIdentity::peerCredentials(int(socket->socketDescriptor()));
    if (!cred || !SingleInstance::acceptsPeer(cred->uid, ::getuid())) {
        socket->abort();
        return nullptr;
    }
    return socket;
}

// Sends one request and waits for the "ok".
bool request(const QByteArray& line, int timeoutMs) {
    // The connect may itself use up to timeoutMs; the write and the reads get only what remains,
    // e.g. 1700 ms of 2000 after a 300 ms connect.
    QDeadlineTimer deadline(timeoutMs);
    auto socket = connectToRunning(timeoutMs);
    if (!socket) return false;
    socket->write(line);
    if (!socket->waitForBytesWritten(int(deadline.remainingTime()))) return false;
    QByteArray answer;
    // When waitForReadyRead fails (timeout or the server closed), what arrived so far is kept and
    // judged; "ok" without a newline still counts.
    while (!answer.contains('\n')) {
        if (deadline.hasExpired()) return false;
        if (!socket->waitForReadyRead(int(deadline.remainingTime()))) {
            answer += socket->readAll();
            break;
        }
        answer += socket->readAll();
    }
    socket->disconnectFromServer();
    // Anything but a reply starting with "ok", including no reply, is a failure.
    return answer.startsWith("ok");
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}
SingleInstance::~SingleInstance() { close(); }

namespace {

// Ours, a real folder (not a link), and nobody else may enter it.
bool isPrivateFolder(const QByteArray& path, QString* why) {
    // lstat does not follow links, so a symlink fails the S_ISDIR check rather than being judged
    // by its target.
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = QStringLiteral("not a folder");
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *why = QStringLiteral("belongs to uid %1").arg(st.st_uid);
        return false;
    }
    // Any group or other permission bit refuses the folder: mode 0750 leaves 050 and is reported
    // as "mode 0750".
    if ((st.st_mode & 077) != 0) {
        *why =
            QStringLiteral("open to other users (mode %1)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
        return false;
    }
    return true;
}

}  // namespace

QString SingleInstance::socketFolder() {
    QString why;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // An unset or relative XDG_RUNTIME_DIR falls through to the temp-folder fallback.
    if (runtime.startsWith('/') && isPrivateFolder(runtime, &why)) return QFile::decodeName(runtime);
    const QString fallback = QDir(QDir::tempPath()).filePath(QStringLiteral("zelvan-%1").arg(::getuid()));
    const QByteArray path = QFile::encodeName(fallback);
    // mkdir's mode is reduced by the umask, so chmod sets 0700 exactly; when mkdir fails (e.g. the
    // folder exists) the existing folder is judged as it is.
    if (::mkdir(path.constData(), 0700) == 0) ::chmod(path.constData(), 0700);
    if (isPrivateFolder(path, &why)) return fallback;
    return QString();
}

QString SingleInstance::serverName() {
    const QString folder = socketFolder();
    if (folder.isEmpty()) return QString();
    const QByteArray home = qgetenv("HOME");
    // Copies of one uid with different HOME values get different names, so they do not see each
    // other.
    const QByteArray hash = QCryptographicHash::hash(home, QCryptographicHash::Sha1).toHex().left(8);
    return QDir(folder).filePath(
        QStringLiteral("zelvan-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash)));
}

bool SingleInstance::listen() {
    if (server_) return true;
    const QString name = serverName();
    if (name.isEmpty()) {
        error_ = QStringLiteral("no private folder for the socket (XDG_RUNTIME_DIR and %1 are unusable)")
                     .arg(QDir(QDir::tempPath()).filePath(QStringLiteral("zelvan-%1").arg(::getuid())));
        ZLOG("Single instance: cannot listen: " + error_);
        return false;
    }
    // No socket options: with them QLocalServer binds elsewhere and renames the socket into
    // place, replacing a running copy's socket instead of failing. The folder is private anyway.
    auto* server = new QLocalServer(this);
    bool ok = server->listen(name);
    // The name may be in use by a live copy or by a stale file; a connection probe tells them
    // apart.
    if (!ok && server->serverError() == QAbstractSocket::AddressInUseError) {
        if (isNameTaken()) {
            // Another copy runs: the usual case for a later copy, nothing to report.
            error_ = server->errorString();
            delete server;
            return false;
        }
        // Nobody answers: a copy that ended without cleaning up left its socket file behind.
        QLocalServer::removeServer(name);
        ok = server->listen(name);
    }
    if (!ok) {
        error_ = server->errorString();
        ZLOG("Single instance: cannot listen on " + name + ": " + error_);
        delete server;
        return false;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    return true;
}

bool SingleInstance::isListening() const { return server_ && server_->isListening(); }

void SingleInstance::close() {
    if (!server_) return;
    server_->close();
    // Accepted sockets are children of the server; deleting it at once could destroy the socket
    // whose handler is still running, e.g. when onQuit calls close().
    server_->deleteLater();
    server_ = nullptr;
}

QString SingleInstance::errorString() const { return error_; }

void SingleInstance::onNewConnection() {
    // server_ is re-checked because a handler run synchronously below (via consume) may call
    // close().
    while (server_ && server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        if (!socket) break;
        auto cred = PeerIdentity::peerCredentials(int(socket->socketDescriptor()));
        if (!cred || !acceptsPeer(cred->uid, ::getuid())) {
            ZLOG(QStringLiteral("Single instance: refused a connection from uid %1 (pid %2)")
                     .arg(cred ? QString::number(cred->uid) : QStringLiteral("unknown"))
                     .arg(cred ? QString::number(cred->pid) : QStringLiteral("unknown")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        const bool fromService =
            PeerIdentity::isWatchService(*cred, ::getuid(), GlobalConstants::watchServicePath());
        // Stored on the socket so that handleLine, run later from readyRead, knows the sender.
        socket->setProperty("zelvanFromService", fromService);

        // Drop peers that never finish their line.
        auto* timeout = new QTimer(socket);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, socket, [socket]() {
            socket->abort();
            socket->deleteLater();
        });
        timeout->start(kReadTimeoutMs);

        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto consume = [this, socket]() {
            // Bytes of an unfinished line are kept in the socket's "zelvanBuffer" property between
            // readyRead calls.
            QByteArray buffer = socket->property("zelvanBuffer").toByteArray() + socket->readAll();
            const int nl = buffer.indexOf('\n');
            if (nl > kMaxLine || (nl < 0 && buffer.size() > kMaxLine)) {
                ZLOG(QStringLiteral("Single instance: dropped an over-long request"));
                socket->abort();
                socket->deleteLater();
                return;
            }
            if (nl < 0) {
                socket->setProperty("zelvanBuffer", buffer);
                return;
            }
            socket->setProperty("zelvanBuffer", QByteArray());
            // Only the first line is read: bytes after its newline are ignored, one request per
            // connection.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            handleLine(socket, buffer.left(nl));
        };
        connect(socket, &QLocalSocket::readyRead, this, consume);
        // Data may have arrived before readyRead was connected, so it is consumed at once.
        if (socket->bytesAvailable() > 0) consume();
    }
}

void SingleInstance::handleLine(QLocalSocket* socket, const QByteArray& line) {
    const bool fromService = socket->property("zelvanFromService").toBool();
    // "ok" is written before the handler runs, so the client's wait ends even if the handler quits
    // the application.
    auto reply = [socket]() {
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
    };
    if (line.startsWith("url ")) {
        // The four bytes of "url " are skipped; non-UTF-8 bytes are escaped by requestText rather
        // than lost.
        const QString text = requestText(line.mid(4));
        reply();
        if (onURL) onURL(text, fromService);
    } else if (line == "activate") {
        reply();
        if (onActivate) onActivate();
    } else if (line == "quit") {
        reply();
        if (onQuit) onQuit();
    } else if (line == "ping") {
        reply();
    } else {
        // An unknown line gets no "ok", so the client's request() returns false.
        ZLOG(QStringLiteral("Single instance: dropped an unknown request"));
        socket->abort();
        socket->deleteLater();
    }
}

bool SingleInstance::isAnotherRunning(int timeoutMs) {
    return request(requestLine("ping"), timeoutMs);
}

bool SingleInstance::canHandOver(const QString& url) {
    return !url.contains(QLatin1Char('\n')) && !url.contains(QLatin1Char('\r')) &&
           url.toUtf8().size() <= kMaxURL;
}

bool SingleInstance::sendToRunning(const QString& url, int timeoutMs) {
    if (!canHandOver(url)) return false;
    return request(requestLine("url", url), timeoutMs);
}

QString SingleInstance::requestText(const QByteArray& bytes) {
    // Any invalid sequence sets hasError; e.g. bytes a, 0xE9, b give "a%E9b", with ASCII bytes
    // copied as they are.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError()) return text;
    QString escaped;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            escaped += QLatin1Char(c);
        else
            escaped += QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    }
    return escaped;
}

bool SingleInstance::askRunningToActivate(int timeoutMs) {
    return request(requestLine("activate"), timeoutMs);
}

// Any listener counts here: no credential check and no request, unlike isAnotherRunning().
bool SingleInstance::isNameTaken(int timeoutMs) {
    const QString name = serverName();
    if (name.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    const bool taken = socket.waitForConnected(timeoutMs);
    socket.abort();
    return taken;
}

bool SingleInstance::askRunningToQuit(int timeoutMs) {
    auto nameTaken = [] { return isNameTaken(); };
    QDeadlineTimer deadline(timeoutMs);
    // When the quit request fails, the result is true only if nobody holds the name, e.g. no copy
    // was running.
    if (!request(requestLine("quit"), timeoutMs)) return !nameTaken();
    // Wait until the running copy has let go of the name.
    while (!deadline.hasExpired()) {
        if (!nameTaken()) return true;
        QThread::msleep(50);
    }
    return false;
}

}  // namespace zelvan
