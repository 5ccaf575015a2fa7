#pragma once
// Opening an X11 display and finding its default screen, shared by the desktop services.

#include <QString>
#include <xcb/xcb.h>

namespace zelvan::platform {

struct X11Display {
    xcb_connection_t* conn = nullptr;  // set even when the connection failed: the caller disconnects it
    xcb_screen_t* screen = nullptr;    // the display's default screen, when error is empty
    QString error;                     // why the display cannot be used
};

// display: an X11 display name such as ":0"; empty means $DISPLAY.
X11Display openX11Display(const QString& display);

// The application's own X connection (the one its windows live on); nullptr when the application
// is not an X11 client.
xcb_connection_t* applicationConnection();

// The application's own X connection is watched for loss: call once on the main thread after the
// application object exists. Does nothing on other platforms.
void watchApplicationDisplay();
// Whether the application's X connection is broken (the X server went away). Safe from any
// thread; false when nothing is watched.
bool applicationDisplayLost();

}  // namespace zelvan::platform
