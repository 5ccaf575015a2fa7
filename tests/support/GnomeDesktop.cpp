#include "WaylandDesktopKinds.h"

namespace zelvan::test::wayland {

std::unique_ptr<WaylandDesktop> startGnome(QString* why, const WaylandDesktop::Options&) {
    if (why)
        *why = "this desktop is not part of the harness yet";
    return nullptr;
}

}  // namespace zelvan::test::wayland
