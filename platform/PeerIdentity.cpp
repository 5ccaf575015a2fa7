#include "PeerIdentity.h"

#include <QFileInfo>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvan::PeerIdentity {

std::optional<Credentials> peerCredentials(int fd) {
    if (fd < 0) return std::nullopt;
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return std::nullopt;
    return Credentials{cred.pid, cred.uid, cred.gid};
}

QString executableOf(pid_t pid) {
    if (pid <= 0) return QString();
    QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.constData(), buf, sizeof(buf) - 1);
    if (n <= 0) return QString();
    return QFile::decodeName(QByteArray(buf, int(n)));
}

QString canonicalPath(const QString& path) {
    if (path.isEmpty()) return QString();
    return QFileInfo(path).canonicalFilePath();
}

bool isSameUser(const Credentials& peer, uid_t ours) { return peer.uid == ours; }

bool isWatchService(const Credentials& peer, uid_t ours, const QString& installedPath) {
    if (!isSameUser(peer, ours)) return false;
    const QString installed = canonicalPath(installedPath);
    if (installed.isEmpty()) return false;
    const QString exe = executableOf(peer.pid);
    return !exe.isEmpty() && exe == installed;
}

}  // namespace zelvan::PeerIdentity
