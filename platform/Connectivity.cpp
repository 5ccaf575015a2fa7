#include "platform/Connectivity.h"

#include "core/GlobalConstants.h"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>
#include <QUrl>
#include <cstring>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvan::platform {

namespace {

std::mutex g_probeMutex;
std::function<bool()> g_probe;

bool interfaceUp(const QString& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr {};
    QByteArray n = name.toLatin1();
    std::strncpy(ifr.ifr_name, n.constData(), IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return up;
}

}  // namespace

void Connectivity::setProbe(std::function<bool()> probe) {
    std::lock_guard lock(g_probeMutex);
    g_probe = std::move(probe);
}

bool Connectivity::defaultRouteUp(const RouteTables& tables) {
    // IPv4: /proc/net/route, destination 00000000 with the RTF_UP flag.
    QFile v4(tables.ipv4);
    if (v4.open(QIODevice::ReadOnly)) {
        QTextStream in(&v4);
        in.readLine();
        while (!in.atEnd()) {
            QStringList f = in.readLine().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (f.size() < 4) continue;
            bool ok = false;
            uint flags = f[3].toUInt(&ok, 16);
            if (f[1] == "00000000" && ok && (flags & 0x1) && interfaceUp(f[0])) return true;
        }
    }
    // IPv6: /proc/net/ipv6_route, ::/0 on an interface other than lo.
    QFile v6(tables.ipv6);
    if (v6.open(QIODevice::ReadOnly)) {
        QTextStream in(&v6);
        while (!in.atEnd()) {
            QStringList f = in.readLine().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (f.size() < 10) continue;
            if (f[0] == QString(32, '0') && f[1] == "00" && f[9] != "lo" && (f[8].toUInt(nullptr, 16) & 0x1) &&
                interfaceUp(f[9]))
                return true;
        }
    }
    return false;
}

bool Connectivity::isOnline() {
    {
        std::lock_guard lock(g_probeMutex);
        if (g_probe) return g_probe();
    }
    // A service on this machine needs no route.
    QHostAddress host(QUrl(Settings::serviceURL()).host());
    if (host.isLoopback() || QUrl(Settings::serviceURL()).host() == "localhost") return true;
    return defaultRouteUp();
}

}  // namespace zelvan::platform
