#pragma once
// Which display system the application draws on. On a Wayland session the application is a
// native Wayland client (its app id "zelvan" names its desktop entry, so the desktop remembers
// what the student allowed it); ZELVAN_PLATFORM=x11 makes it an X11 client through Xwayland for
// a desktop where the native path fails. On an X11 session nothing changes.

#include <QByteArray>
#include <QString>

namespace zelvan::platform {

// The session the desktop runs (XDG_SESSION_TYPE, else whether a Wayland display is set).
bool isWaylandSession();

struct DisplayChoice {
    QByteArray qpaPlatform;  // for QT_QPA_PLATFORM before the application object exists; empty: Qt's own choice
    QString logLine;         // said once the log exists; empty: nothing to say
};
// The choice for the environment the program started in. A QT_QPA_PLATFORM set by the user is kept.
DisplayChoice chooseDisplay();

// After the application object exists: whether it is a native Wayland client.
bool isNativeWayland();

// The desktop entry the windows are known by ("zelvan": the Wayland app id, the X11 class hint).
inline constexpr const char* kDesktopFileName = "zelvan";

}  // namespace zelvan::platform
