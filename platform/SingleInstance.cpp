#include "SingleInstance.h"

#include "PeerIdentity.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <unistd.h>

namespace zelvan {

namespace {

constexpr int kMaxLine = 64 * 1024;      // a request is one URL; anything longer is refused
constexpr int kReadTimeoutMs = 5000;     // a peer that connects and never finishes its line is dropped

QByteArray requestLine(const QByteArray& verb, const QString& text = QString()) {
    QByteArray line = verb;
    if (!text.isNull()) line += ' ' + text.toUtf8();
    return line + '\n';
}

// Connects to the running copy of this user; nullptr when there is none (or it is not ours).
std::unique_ptr<QLocalSocket> connectToRunning(int timeoutMs) {
    auto socket = std::make_unique<QLocalSocket>();
    socket->setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket->connectToServer(SingleInstance::serverName());
    if (!socket->waitForConnected(timeoutMs)) return nullptr;
    auto cred = PeerIdentity::peerCredentials(int(socket->socketDescriptor()));
    if (!cred || !SingleInstance::acceptsPeer(cred->uid, ::getuid())) {
        socket->abort();
        return nullptr;
    }
    return socket;
}

// Sends one request and waits for the "ok".
bool request(const QByteArray& line, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    auto socket = connectToRunning(timeoutMs);
    if (!socket) return false;
    socket->write(line);
    if (!socket->waitForBytesWritten(int(deadline.remainingTime()))) return false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (deadline.hasExpired()) return false;
        if (!socket->waitForReadyRead(int(deadline.remainingTime()))) {
            answer += socket->readAll();
            break;
        }
        answer += socket->readAll();
    }
    socket->disconnectFromServer();
    return answer.startsWith("ok");
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}
SingleInstance::~SingleInstance() { close(); }

QString SingleInstance::serverName() {
    const QByteArray home = qgetenv("HOME");
    const QByteArray hash = QCryptographicHash::hash(home, QCryptographicHash::Sha1).toHex().left(8);
    return QStringLiteral("zelvan-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool SingleInstance::listen() {
    if (server_) return true;
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!server->listen(serverName())) {
        error_ = server->errorString();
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
    server_->deleteLater();
    server_ = nullptr;
}

QString SingleInstance::errorString() const { return error_; }

void SingleInstance::onNewConnection() {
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
            QByteArray buffer = socket->property("zelvanBuffer").toByteArray() + socket->readAll();
            const int nl = buffer.indexOf('\n');
            if (nl < 0) {
                if (buffer.size() > kMaxLine) {
                    ZLOG(QStringLiteral("Single instance: dropped an over-long request"));
                    socket->abort();
                    socket->deleteLater();
                    return;
                }
                socket->setProperty("zelvanBuffer", buffer);
                return;
            }
            socket->setProperty("zelvanBuffer", QByteArray());
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            handleLine(socket, buffer.left(nl));
        };
        connect(socket, &QLocalSocket::readyRead, this, consume);
        if (socket->bytesAvailable() > 0) consume();
    }
}

void SingleInstance::handleLine(QLocalSocket* socket, const QByteArray& line) {
    const bool fromService = socket->property("zelvanFromService").toBool();
    auto reply = [socket]() {
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
    };
    if (line.startsWith("url ")) {
        const QString text = QString::fromUtf8(line.mid(4));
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
        ZLOG(QStringLiteral("Single instance: dropped an unknown request"));
        socket->abort();
        socket->deleteLater();
    }
}

bool SingleInstance::isAnotherRunning(int timeoutMs) { return request(requestLine("ping"), timeoutMs); }

bool SingleInstance::sendToRunning(const QString& url, int timeoutMs) {
    if (url.contains(QLatin1Char('\n')) || url.contains(QLatin1Char('\r'))) return false;
    return request(requestLine("url", url), timeoutMs);
}

bool SingleInstance::askRunningToActivate(int timeoutMs) { return request(requestLine("activate"), timeoutMs); }

bool SingleInstance::isNameTaken(int timeoutMs) {
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(serverName());
    const bool taken = socket.waitForConnected(timeoutMs);
    socket.abort();
    return taken;
}

bool SingleInstance::askRunningToQuit(int timeoutMs) {
    auto nameTaken = [] { return isNameTaken(); };
    QDeadlineTimer deadline(timeoutMs);
    if (!request(requestLine("quit"), timeoutMs)) return !nameTaken();
    // Wait until the running copy has let go of the name.
    while (!deadline.hasExpired()) {
        if (!nameTaken()) return true;
        QThread::msleep(50);
    }
    return false;
}

}  // namespace zelvan
