// The window kit's panels on a real X display with a window manager (openbox), read back from
// the X server as any other client sees them.
#include "support/TestSupport.h"
#include "ui/Window.h"

#include <QGuiApplication>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <xcb/xcb.h>

using namespace zelvan;
using namespace zelvan::ui;

namespace {

// Another client of the display, reading window properties.
class XReader {
public:
    XReader() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XReader() { xcb_disconnect(c_); }
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        return a;
    }
    std::vector<uint32_t> property(WId window, const char* name, xcb_atom_t type) {
        std::vector<uint32_t> values;
        auto* r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, static_cast<xcb_window_t>(window), atom(name), type, 0, 1024),
            nullptr);
        if (r && r->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            values.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        free(r);
        return values;
    }
    std::optional<uint32_t> desktop(WId w) {
        auto v = property(w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
        return v.empty() ? std::nullopt : std::optional<uint32_t>(v[0]);
    }
    // Whether the window manager keeps the sticky state in _NET_WM_STATE (some express it only
    // through the desktop number).
    bool supportsSticky() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const xcb_atom_t s = atom("_NET_WM_STATE_STICKY");
        for (uint32_t a : property(root, "_NET_SUPPORTED", XCB_ATOM_ATOM))
            if (a == s)
                return true;
        return false;
    }
    bool sticky(WId w) {
        const xcb_atom_t s = atom("_NET_WM_STATE_STICKY");
        for (uint32_t a : property(w, "_NET_WM_STATE", XCB_ATOM_ATOM))
            if (a == s)
                return true;
        return false;
    }

private:
    xcb_connection_t* c_;
};

using test::waitFor;

} // namespace

// Panels are asked to join all workspaces: the window manager puts them on every desktop (desktop
// 0xFFFFFFFF, and the sticky state where it keeps one), also after they were hidden and shown
// again; an ordinary window stays on its own desktop.
TEST(WindowKitX11, PanelsAreOnEveryWorkspace) {
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "needs an X display (ZELVAN_TEST_DISPLAY)";
    XReader x;
    WindowController panel(new ViewController(), 500, 400);
    Window plain;
    plain.resize(300, 200);
    plain.show();
    const WId pw = panel.window()->winId(), ww = plain.winId();
    const uint32_t everywhere = 0xFFFFFFFF;
    const bool stickyState = x.supportsSticky();
    auto onEveryDesktop = [&](WId w) { return x.desktop(w) == everywhere && (!stickyState || x.sticky(w)); };

    EXPECT_TRUE(waitFor([&] { return onEveryDesktop(pw); }))
        << "desktop " << x.desktop(pw).value_or(0) << ", sticky " << x.sticky(pw);
    ASSERT_TRUE(waitFor([&] { return x.desktop(ww).has_value(); })) << "the window manager took the window";
    EXPECT_NE(x.desktop(ww), everywhere);
    EXPECT_FALSE(x.sticky(ww));

    panel.window()->hide();
    panel.showWindow();
    EXPECT_TRUE(waitFor([&] { return onEveryDesktop(pw); }));
}
