#include "X11Display.h"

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
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
        result.error = QStringLiteral("The X11 display has no screen.");
        return result;
    }
    result.screen = it.data;
    return result;
}

}  // namespace zelvan::platform
