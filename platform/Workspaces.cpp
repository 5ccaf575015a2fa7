/*
 * Puts an X11 top-level window on every workspace in two ways at once. It writes the sticky state
 * and the all-desktops number straight into the window's properties, for a window manager that
 * reads them when it maps the window. It also sends the matching EWMH client messages to the root
 * window, for one that already manages it. Atoms are interned on the application's own connection;
 * with no X connection, or a missing atom, nothing is changed.
 */
#include "platform/Workspaces.h"

#include "platform/X11Display.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace zelvan::platform {

namespace {
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    // A failed intern request gives XCB_ATOM_NONE, which joinAllWorkspaces treats as missing and
    // stops on.
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}
}  // namespace

void joinAllWorkspaces(WId window) {
    xcb_connection_t* c = applicationConnection();
    if (!c) return;
    const auto win = static_cast<xcb_window_t>(window);
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = internAtom(c, "_NET_WM_STATE_STICKY");
    const xcb_atom_t desktop = internAtom(c, "_NET_WM_DESKTOP");
    if (!state || !sticky || !desktop) return;
    constexpr uint32_t allDesktops = 0xFFFFFFFF;

    // Read when the window manager maps the window (the platform keeps atoms it finds there).
    bool present = false;
    if (auto* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, win, state, XCB_ATOM_ATOM, 0, 1024), nullptr)) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        // The value length is in bytes, so for 32-bit items it is divided by four: a state list of
        // 12 bytes holds 3 atoms; any other format counts as empty.
        const int n = reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        for (int i = 0; i < n; ++i) present = present || atoms[i] == sticky;
        free(reply);
    }
    // The sticky atom is appended only when it is missing, so the state list never holds it twice;
    // the desktop property is replaced outright.
    if (!present) xcb_change_property(c, XCB_PROP_MODE_APPEND, win, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // A managed window changes only through the window manager: ask it (EWMH client messages;
    // ignored while the window is not managed yet).
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto ask = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = win;
        ev.type = type;
        for (int i = 0; i < 5; ++i) ev.data.data32[i] = data[i];
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    };
    ask(state, {1 /* add */, sticky, 0, 1 /* application */, 0});
    ask(desktop, {allDesktops, 1 /* application */, 0, 0, 0});
    xcb_flush(c);
}

}  // namespace zelvan::platform
