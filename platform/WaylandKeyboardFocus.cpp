#include "platform/WaylandKeyboardFocus.h"

#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/WaylandRegistry.h"

#include <QGuiApplication>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qwindowsysteminterface.h>
#include <unistd.h>
#include <wayland-client.h>

namespace zelvan::platform {

struct WaylandKeyboardFocus::Impl {
    WaylandKeyboardFocus* owner = nullptr;
    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* focus = nullptr; // the surface with the keyboard, when one of this client's
    wl_callback* leaving = nullptr; // the round trip after the keyboard left
    bool away = false;
    bool said = false;

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                         std::uint32_t version) {
        auto* d = static_cast<Impl*>(data);
        if (d->seat || QByteArray(interface) != wl_seat_interface.name)
            return;
        d->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
    }
    static void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

    // The keyboard object exists while the seat has a keyboard.
    static void onCapabilities(void* data, wl_seat*, std::uint32_t caps) {
        auto* d = static_cast<Impl*>(data);
        const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        if (has && !d->keyboard) {
            d->keyboard = wl_seat_get_keyboard(d->seat);
            wl_keyboard_add_listener(d->keyboard, &keyboardListener, d);
        } else if (!has && d->keyboard) {
            d->dropKeyboard();
        }
    }
    static void onName(void*, wl_seat*, const char*) {}
    static constexpr wl_seat_listener seatListener = {onCapabilities, onName};

    static void onKeymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { ::close(fd); }
    static void onEnter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface, wl_array*) {
        auto* d = static_cast<Impl*>(data);
        d->focus = surface;
        d->owner->keyboardEntered();
    }
    static void onLeave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
        auto* d = static_cast<Impl*>(data);
        d->focus = nullptr;
        d->owner->keyboardLeft();
    }
    // One round trip after the keyboard left: still with none of the application's windows.
    static void onLeftDone(void* data, wl_callback* callback, std::uint32_t) {
        auto* d = static_cast<Impl*>(data);
        wl_callback_destroy(callback);
        d->leaving = nullptr;
        if (d->focus || d->away)
            return;
        d->away = true;
        emit d->owner->away();
    }
    static constexpr wl_callback_listener leftListener = {onLeftDone};
    static void onKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void onModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                            std::uint32_t) {}
    static void onRepeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener = {onKeymap, onEnter,     onLeave,
                                                              onKey,    onModifiers, onRepeatInfo};

    void dropKeyboard() {
        if (leaving) {
            wl_callback_destroy(leaving);
            leaving = nullptr;
        }
        if (!keyboard)
            return;
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(keyboard);
        else
            wl_keyboard_destroy(keyboard);
        keyboard = nullptr;
        focus = nullptr;
    }

    void bind() {
        display = wayland::qtDisplay();
        if (!display)
            return;
        wayland::lookUpGlobals(display, registryListener, this, [this](wl_registry*, bool ok) {
            if (!ok || !seat)
                return;
            wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(seat), nullptr);
            wl_seat_add_listener(seat, &seatListener, this);
        });
    }
};

WaylandKeyboardFocus& WaylandKeyboardFocus::shared() {
    // Left to the end of the process: the Wayland connection goes with the application object.
    static WaylandKeyboardFocus* instance = new WaylandKeyboardFocus(qApp);
    return *instance;
}

WaylandKeyboardFocus::WaylandKeyboardFocus(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    d->owner = this;
    d->bind();
    // An activation Qt queued before the window's native window went is still delivered: Qt then
    // has a focus window without one.
    if (d->display)
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [](QWindow* window) {
            if (window && !window->handle())
                QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(nullptr);
        });
    if (d->seat)
        connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
            if (!window)
                checkActive();
        });
}

WaylandKeyboardFocus::~WaylandKeyboardFocus() {
    d->dropKeyboard();
    if (d->seat)
        wl_seat_destroy(d->seat);
    if (d->display)
        wl_display_flush(d->display);
}

bool WaylandKeyboardFocus::available() const {
    return d->seat != nullptr;
}

QWindow* WaylandKeyboardFocus::window() const {
    if (!d->focus)
        return nullptr;
    for (QWindow* w : QGuiApplication::allWindows())
        if (w->isVisible() && wayland::surfaceOf(w) == d->focus)
            return w;
    return nullptr;
}

void WaylandKeyboardFocus::keyboardEntered() {
    emit entered(window());
    if (d->away) {
        d->away = false;
        emit back(window());
    }
    checkActive();
}

void WaylandKeyboardFocus::keyboardLeft() {
    if (d->leaving || d->away)
        return;
    // On the default queue, after the events the compositor sent with the leave.
    d->leaving = wl_display_sync(d->display);
    wl_callback_add_listener(d->leaving, &Impl::leftListener, d.get());
    wl_display_flush(d->display);
}

void WaylandKeyboardFocus::checkActive() {
    // Judged once Qt has handled what it has queued for the same moment.
    QPointer<WaylandKeyboardFocus> self(this);
    Scheduler::shared().post([self] {
        if (!self || QGuiApplication::focusWindow())
            return;
        QWindow* window = self->window();
        if (!window)
            return;
        if (!self->d->said) {
            self->d->said = true;
            ZLOG("Keyboard focus: the desktop gave the keyboard to the window \"" + window->title() +
                 "\" but Qt had no active window; making it the active window");
        }
        QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
            window, Qt::ActiveWindowFocusReason);
        emit self->repaired(window);
    });
}

} // namespace zelvan::platform
