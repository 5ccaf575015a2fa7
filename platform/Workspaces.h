#pragma once
// The window manager's workspaces of the application's top-level windows.

#include <QtGui/qwindowdefs.h>

namespace zelvan::platform {

// Puts the native top-level window on every workspace (X11: the sticky state and desktop
// 0xFFFFFFFF). Before the window is mapped the properties are set for the window manager to read,
// afterwards it is asked through its client messages. Does nothing on other platforms.
void joinAllWorkspaces(WId window);

}  // namespace zelvan::platform
