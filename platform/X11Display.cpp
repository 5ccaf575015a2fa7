/*
 * Opens separate X connections for the desktop services and watches Qt's own one. openX11Display
 * resolves the screen that the display name picks, and applicationConnection asks Qt for its xcb
 * connection. watchApplicationDisplay stores that connection in an atomic, so
 * applicationDisplayLost can poll its error flag from any thread.
 */
#include "X11Display.h"

#include <QGuiApplication>
#include <atomic>

namespace zelvan::platform {

X11Display openX11Display(const QString& display) {
    X11Display result;
    const QByteArray name = display.toLocal8Bit();
    int screenNumber = 0;
    result.conn = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (!result.conn || xcb_connection_has_error(result.conn)) {
        result.error = QStringLiteral("The X11 display cannot be reached.");
        return result;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(result.conn));
    // xcb_connect reports the screen named in the display, for example 1 for ":0.1", so the roots
    // iterator is stepped that many times; a number past the last screen leaves rem at 0.
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        result.error = QStringLiteral("The X11 display has no screen.");
        return result;
    }
    result.screen = it.data;
    return result;
}

xcb_connection_t* applicationConnection() {
    if (!qGuiApp || QGuiApplication::platformName() != "xcb") return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

namespace {
std::atomic<xcb_connection_t*> g_application{nullptr};
}

void watchApplicationDisplay() {
    if (!qGuiApp || QGuiApplication::platformName() != "xcb") return;
    g_application = applicationConnection();
}

bool applicationDisplayLost() {
    // xcb_connection_has_error only reads the connection's error flag, which stays set for good.
    xcb_connection_t* c = g_application.load();
    return c && xcb_connection_has_error(c) != 0;
}

}  // namespace zelvan::platform
