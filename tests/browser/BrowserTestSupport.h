#pragma once
// Helpers of the browser tests: a page script's result, and a foreign client's keyboard grab.

#include "support/TestSupport.h"

#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <memory>
#include <utility>
#include <xcb/xcb.h>

namespace zelvan::test {

// Runs script in view's page and waits for its result.
inline QVariant js(QWebEngineView* view, const QString& script) {
    auto state = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view->page()->runJavaScript(script, [state](const QVariant& r) {
        state->second = r;
        state->first = true;
    });
    waitFor([&] { return state->first; }, 10000);
    return state->second;
}

// Another X client tries to take the keyboard; returns the grab status it gets.
inline int foreignGrabStatus() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return -1;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    int status = -1;
    if (auto* r = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr)) {
        status = r->status;
        free(r);
    }
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_disconnect(c);
    return status;
}

}  // namespace zelvan::test
