#pragma once
// The desktop of a test program whose tests run as a native Wayland client of a headless
// desktop (library zelvan_wayland_test_main): the desktop starts before the application object,
// which connects to it, and ends after it.

#include "WaylandDesktop.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace zelvan::test {

// The program's desktop (sway unless ZELVAN_TEST_WAYLAND_DESKTOP names another: gnome-shell,
// kwin).
WaylandDesktop& testDesktop();

// sway's IPC (swaymsg with the desktop's socket): its output, nullopt when it failed (the
// reason in *error).
std::optional<QByteArray> swaymsg(const QStringList& args, QString* error = nullptr);

}  // namespace zelvan::test
