#pragma once
// Whether the exam service can be reached from this machine.

#include <QString>
#include <functional>

namespace zelvan::platform {

// Where the route check looks. The defaults are the running system's; tests point them at
// prepared tables.
struct RouteTables {
    QString ipv4 = QStringLiteral("/proc/net/route");
    QString ipv6 = QStringLiteral("/proc/net/ipv6_route");
};

class Connectivity {
public:
    // Reachability: a default route on an interface that is up, or a service on loopback.
    static bool isOnline();
    // The route part of it: an IPv4 default route with RTF_UP, or an IPv6 ::/0 route off loopback,
    // on an interface that is up and running.
    static bool defaultRouteUp(const RouteTables& tables = {});
    // Tests replace the answer of isOnline; nullptr restores the real one.
    static void setProbe(std::function<bool()> probe);
};

}  // namespace zelvan::platform
