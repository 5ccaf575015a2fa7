#pragma once
// The application's own Wayland connection (Qt's) and a look-up of its globals that never touches
// Qt's event queue.

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

namespace zelvan::platform::wayland {

// Qt's connection on a native Wayland session; null otherwise.
inline wl_display* qtDisplay() {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return nullptr;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    return native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display")) : nullptr;
}

// A window's Wayland surface while it has one (it is shown); null otherwise.
inline wl_surface* surfaceOf(QWindow* window) {
    if (!window || !window->handle())
        return nullptr;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    return native ? static_cast<wl_surface*>(native->nativeResourceForWindow("surface", window)) : nullptr;
}

// The compositor's globals announced to listener (with data) during one round trip on a private
// queue, which dispatches that queue only; then bound(registry, ok), while the registry exists.
// Objects bound from the registry start on the private queue: whoever keeps one moves it to the
// default queue (wl_proxy_set_queue(proxy, nullptr)), which Qt dispatches on the main thread.
template <typename Bound>
void lookUpGlobals(wl_display* display, const wl_registry_listener& listener, void* data, Bound&& bound) {
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
    wl_registry* registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    wl_registry_add_listener(registry, &listener, data);
    const bool ok = wl_display_roundtrip_queue(display, queue) >= 0;
    bound(registry, ok);
    wl_registry_destroy(registry);
    wl_event_queue_destroy(queue);
    wl_display_flush(display);
}

} // namespace zelvan::platform::wayland
