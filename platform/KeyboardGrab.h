#pragma once
// The X11 keyboard grab that keeps the desktop's shortcuts (window switching, launchers, the
// window manager's keys) away from a locked-down window. The grab is made on the application's
// own X connection with owner events, so the application's other windows (dialogs, panels,
// popups) still receive their keys.

#include <QString>
#include <QtGui/qwindowdefs.h>

namespace zelvan::platform {

class KeyboardGrab {
public:
    enum class Status {
        Held,        // this application holds the keyboard now
        Refused,     // another client holds it (or the window is not viewable yet)
        Unavailable  // not an X11 application
    };
    // Who holds the keyboard, as seen from a connection of its own.
    enum class Holder {
        Nobody,   // free: nobody holds it (the probe took and released it at once)
        Someone,  // a client holds it: this application or another one
        Unknown   // no X display to ask
    };

    // How far a grab of this application reaches.
    enum class Scope {
        None,        // not an X11 application: the keyboard cannot be held
        X11Clients,  // an X11 client of a Wayland session: the other X11 clients' keys, not the compositor's
        Desktop      // an X11 session: every key of the desktop
    };

    // Whether the application runs on an X11 display.
    static bool available();
    // The reach of a grab in the session the application runs in now.
    static Scope scope();
    // What a grab of that reach leaves to the desktop, for the log when a lockdown starts; empty
    // when it leaves nothing.
    static QString limitation(Scope scope);
    // Grabs the keyboard for window. A grab this application already holds is renewed.
    // status (optional) receives the X grab status or the negated X error code.
    static Status grab(WId window, int* status = nullptr);
    // Gives the keyboard back (only a grab of this application is released).
    static void release();
    // Asks the display from a second connection whether the keyboard is held by anyone.
    static Holder holder();
};

}  // namespace zelvan::platform
