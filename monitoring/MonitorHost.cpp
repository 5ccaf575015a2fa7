#include "MonitorHost.h"

#include "core/Logger.h"

namespace zelvan::Monitor {

void Host::showWarning(int kind) {
    ZLOG(QStringLiteral("Warning %1 not shown: no exam screen").arg(kind));
}

void Host::showScreenCaptureError(const QString& message) {
    ZLOG("Screen capture error not shown: no exam screen: " + message);
}

void Host::showCompanionPairing(bool offline) {
    ZLOG(offline ? QStringLiteral("Companion pairing (offline) not shown: no exam screen")
                 : QStringLiteral("Companion pairing not shown: no exam screen"));
}

void Host::endExam(const std::optional<QString>& message) {
    ZLOG("End of exam requested by a monitor" + (message ? ": " + *message : QString()));
}

Host& Host::builtIn() {
    static Host host;
    return host;
}

} // namespace zelvan::Monitor
