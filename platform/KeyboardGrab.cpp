#include "platform/KeyboardGrab.h"

#include "platform/X11Display.h"

#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

namespace zelvan::platform {

namespace {

// Grabs on connection c for window w; returns the grab status, or the negated error code.
int grabOn(xcb_connection_t* c, xcb_window_t w) {
    auto cookie = xcb_grab_keyboard(c, 1, w, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = nullptr;
    int status = -1;
    if (auto* reply = xcb_grab_keyboard_reply(c, cookie, &error)) {
        status = reply->status;
        free(reply);
    }
    if (error) {
        status = -error->error_code;
        free(error);
    }
    return status;
}

}  // namespace

bool KeyboardGrab::available() {
    return applicationConnection() != nullptr;
}

KeyboardGrab::Scope KeyboardGrab::scope() {
    if (!available())
        return Scope::None;
    // An X11 client of a Wayland session (Xwayland) sees only the other X11 clients.
    return qEnvironmentVariableIsSet("WAYLAND_DISPLAY") ? Scope::X11Clients : Scope::Desktop;
}

QString KeyboardGrab::limitation(Scope scope) {
    switch (scope) {
    case Scope::None:
        return "Lockdown on " + QGuiApplication::platformName() +
               ": the keyboard cannot be held by the application; the desktop's own shortcuts stay available";
    case Scope::X11Clients:
        return QStringLiteral("Lockdown in a Wayland session: the keyboard grab holds X11 clients only; the "
                              "compositor's own shortcuts stay available");
    case Scope::Desktop:
        break;
    }
    return QString();
}

KeyboardGrab::Status KeyboardGrab::grab(WId window, int* status) {
    xcb_connection_t* c = applicationConnection();
    if (!c)
        return Status::Unavailable;
    const int s = grabOn(c, static_cast<xcb_window_t>(window));
    if (status)
        *status = s;
    return s == XCB_GRAB_STATUS_SUCCESS ? Status::Held : Status::Refused;
}

void KeyboardGrab::release() {
    if (xcb_connection_t* c = applicationConnection()) {
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }
}

KeyboardGrab::Holder KeyboardGrab::holder() {
    if (!applicationConnection())
        return Holder::Unknown;
    X11Display display = openX11Display(QString());
    Holder result = Holder::Unknown;
    if (display.error.isEmpty()) {
        const int s = grabOn(display.conn, display.screen->root);
        if (s == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_keyboard(display.conn, XCB_CURRENT_TIME);
            xcb_flush(display.conn);
            result = Holder::Nobody;
        } else if (s == XCB_GRAB_STATUS_ALREADY_GRABBED || s == XCB_GRAB_STATUS_FROZEN) {
            result = Holder::Someone;
        }
    }
    if (display.conn)
        xcb_disconnect(display.conn);
    return result;
}

}  // namespace zelvan::platform
