#include "DisplaySession.h"

#include <QGuiApplication>

namespace zelvan::platform {

bool isWaylandSession() {
    const QString type = qEnvironmentVariable("XDG_SESSION_TYPE").toLower();
    if (type == QLatin1String("wayland")) return true;
    if (type == QLatin1String("x11")) return false;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

DisplayChoice chooseDisplay() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return {};
    const QString forced = qEnvironmentVariable("ZELVAN_PLATFORM").trimmed().toLower();
    if (!isWaylandSession()) {
        if (!forced.isEmpty() && forced != QLatin1String("x11"))
            return {{}, QStringLiteral("ZELVAN_PLATFORM=%1 ignored: this is not a Wayland session").arg(forced)};
        return {};
    }
    if (forced == QLatin1String("x11"))
        return {"xcb", QStringLiteral("Wayland session: running as an X11 client through Xwayland (ZELVAN_PLATFORM=x11)")};
    if (!forced.isEmpty() && forced != QLatin1String("wayland"))
        return {"wayland", QStringLiteral("ZELVAN_PLATFORM=%1 unknown: running as a native Wayland client").arg(forced)};
    // Native first; Qt falls back to Xwayland by itself when the native client cannot start.
    return {"wayland;xcb", {}};
}

bool isNativeWayland() {
    return QGuiApplication::platformName() == QLatin1String("wayland");
}

}  // namespace zelvan::platform
