// How the window manager of the test X display stacks the program's windows: read from the root
// window's _NET_CLIENT_LIST_STACKING, the order the window manager itself keeps (Qt's own view of
// a window says nothing about whether the student can see it).
#pragma once

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace zelvan::test {

// The managed windows, lowest first.
inline std::vector<xcb_window_t> windowStacking() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return {};
    const char* name = "_NET_CLIENT_LIST_STACKING";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t list = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(atom);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    std::vector<xcb_window_t> windows;
    if (reply) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        windows.assign(ids, ids + xcb_get_property_value_length(reply) / sizeof(xcb_window_t));
    }
    std::free(reply);
    return windows;
}

// Whether the window manager manages both windows and stacks upper's above lower's.
inline bool stackedAbove(QWidget* upper, QWidget* lower) {
    if (!upper || !lower) return false;
    const std::vector<xcb_window_t> order = windowStacking();
    const auto at = [&](QWidget* w) {
        return std::find(order.begin(), order.end(), xcb_window_t(w->window()->winId())) - order.begin();
    };
    const auto u = at(upper), l = at(lower);
    return u < std::ptrdiff_t(order.size()) && l < std::ptrdiff_t(order.size()) && u > l;
}

// The stacking and the two windows, for a failure message.
inline std::string describeStacking(QWidget* upper, QWidget* lower) {
    std::string text = "stacking (lowest first):";
    for (xcb_window_t w : windowStacking()) text += " " + std::to_string(w);
    if (upper) text += "; upper " + std::to_string(upper->window()->winId());
    if (lower) text += "; lower " + std::to_string(lower->window()->winId());
    return text;
}

}  // namespace zelvan::test
