#include "platform/ShortcutsInhibitor.h"

#include "core/Logger.h"
#include "platform/WaylandRegistry.h"

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>
#include <vector>
#include <wayland-client.h>

namespace zelvan::platform {

namespace {

// The globals of interest, found on the private queue.
struct Globals {
    std::uint32_t manager = 0;
    std::uint32_t seat = 0;
};

void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* g = static_cast<Globals*>(data);
    const QByteArray iface(interface);
    if (iface == zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name)
        g->manager = name;
    else if (iface == wl_seat_interface.name && !g->seat)
        g->seat = name;
}

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

} // namespace

struct ShortcutsInhibitor::Impl {
    // One window's request. The inhibitor object lives while the window's current surface does.
    struct Entry {
        ShortcutsInhibitor* owner = nullptr;
        QPointer<QWindow> window;
        zwp_keyboard_shortcuts_inhibitor_v1* inhibitor = nullptr;
        wl_surface* surface = nullptr; // the surface the inhibitor was made for
        State state = State::Requested;
        bool madeActive = false; // made while the window had the keyboard
    };

    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    bool ownSeat = false;
    zwp_keyboard_shortcuts_inhibit_manager_v1* manager = nullptr;
    QString reason;
    std::vector<std::unique_ptr<Entry>> entries;

    Entry* find(const QWindow* window) const {
        for (const auto& e : entries)
            if (e->window == window)
                return e.get();
        return nullptr;
    }

    void drop(Entry& e) {
        if (e.inhibitor) {
            zwp_keyboard_shortcuts_inhibitor_v1_destroy(e.inhibitor);
            e.inhibitor = nullptr;
            wl_display_flush(display);
        }
        e.surface = nullptr;
    }

    // Makes the entry's inhibitor for the window's surface, when it has one.
    void make(Entry& e) {
        wl_surface* surface = wayland::surfaceOf(e.window);
        if (!surface)
            return; // made when the window's surface exists
        e.inhibitor = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager, surface, seat);
        e.surface = surface;
        e.state = State::Requested;
        e.madeActive = e.window->isActive();
        zwp_keyboard_shortcuts_inhibitor_v1_add_listener(e.inhibitor, &inhibitorListener, &e);
        wl_display_flush(display);
    }

    static void onActive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) { answered(data, State::Active); }
    static void onInactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) { answered(data, State::Inactive); }
    static void answered(void* data, State state) {
        auto* e = static_cast<Entry*>(data);
        e->state = state;
        // The receivers may renew or release the request (and so the entry): nothing of the
        // entry is touched after the signal.
        ShortcutsInhibitor* owner = e->owner;
        QWindow* window = e->window;
        if (!window)
            return;
        if (state == State::Active)
            emit owner->active(window);
        else
            emit owner->inactive(window);
    }
    static const zwp_keyboard_shortcuts_inhibitor_v1_listener inhibitorListener;

    void bind() {
        const QString platform = QGuiApplication::platformName();
        if (!platform.startsWith(QLatin1String("wayland"))) {
            reason = "not a native Wayland client (platform " + platform + ")";
            return;
        }
        QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
        display = wayland::qtDisplay();
        if (!display) {
            reason = QStringLiteral("the Wayland connection of the application cannot be reached");
            return;
        }
        Globals globals;
        wayland::lookUpGlobals(display, registryListener, &globals, [&](wl_registry* registry, bool ok) {
            if (!ok) {
                reason = QStringLiteral("the Wayland connection failed while looking for the protocol");
                return;
            }
            if (!globals.manager) {
                reason = QStringLiteral("the compositor does not offer the keyboard shortcuts inhibitor");
                return;
            }
            manager = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
                wl_registry_bind(registry, globals.manager, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
            // Qt's own seat when it lends it; otherwise one of ours (its events are not listened to).
            seat = static_cast<wl_seat*>(native->nativeResourceForIntegration("wl_seat"));
            if (!seat && globals.seat) {
                seat = static_cast<wl_seat*>(wl_registry_bind(registry, globals.seat, &wl_seat_interface, 1));
                ownSeat = true;
            }
            if (!seat) {
                zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager);
                manager = nullptr;
                reason = QStringLiteral("the compositor offers no seat");
                return;
            }
            // The inhibitors are made from the manager and inherit its queue: the default queue,
            // which Qt dispatches on the main thread.
            wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), nullptr);
            if (ownSeat)
                wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(seat), nullptr);
        });
    }
};

const zwp_keyboard_shortcuts_inhibitor_v1_listener ShortcutsInhibitor::Impl::inhibitorListener = {
    &ShortcutsInhibitor::Impl::onActive, &ShortcutsInhibitor::Impl::onInactive};

ShortcutsInhibitor& ShortcutsInhibitor::shared() {
    // Left to the end of the process: the Wayland connection goes with the application object.
    static ShortcutsInhibitor* instance = new ShortcutsInhibitor(qApp);
    return *instance;
}

ShortcutsInhibitor::ShortcutsInhibitor(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    d->bind();
}

ShortcutsInhibitor::~ShortcutsInhibitor() {
    for (auto& e : d->entries) {
        if (e->window)
            e->window->removeEventFilter(this);
        d->drop(*e);
    }
    if (d->manager)
        zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(d->manager);
    if (d->ownSeat && d->seat)
        wl_seat_destroy(d->seat);
    if (d->display)
        wl_display_flush(d->display);
}

bool ShortcutsInhibitor::available() const {
    return d->manager != nullptr;
}

QString ShortcutsInhibitor::unavailableReason() const {
    return d->reason;
}

bool ShortcutsInhibitor::inhibit(QWindow* window) {
    if (!available() || !window)
        return false;
    Impl::Entry* e = d->find(window);
    if (!e) {
        auto entry = std::make_unique<Impl::Entry>();
        entry->owner = this;
        entry->window = window;
        e = entry.get();
        d->entries.push_back(std::move(entry));
        window->installEventFilter(this);
        connect(window, &QObject::destroyed, this, [this, e] {
            std::erase_if(d->entries, [this, e](const std::unique_ptr<Impl::Entry>& x) {
                if (x.get() != e)
                    return false;
                d->drop(*x);
                return true;
            });
        });
    }
    // Renewed: the compositor takes a new inhibitor as a new request (one ended by the compositor
    // stays inactive otherwise).
    d->drop(*e);
    e->state = State::Requested;
    d->make(*e);
    return true;
}

void ShortcutsInhibitor::release(QWindow* window) {
    for (auto it = d->entries.begin(); it != d->entries.end(); ++it) {
        if ((*it)->window != window)
            continue;
        d->drop(**it);
        if (window) {
            window->removeEventFilter(this);
            disconnect(window, &QObject::destroyed, this, nullptr);
        }
        d->entries.erase(it);
        return;
    }
}

ShortcutsInhibitor::State ShortcutsInhibitor::state(QWindow* window) const {
    const Impl::Entry* e = d->find(window);
    return e ? e->state : State::None;
}

bool ShortcutsInhibitor::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWindow*>(watched);
    Impl::Entry* e = window ? d->find(window) : nullptr;
    if (!e)
        return false;
    switch (event->type()) {
    case QEvent::Hide:
        // Its surface goes with it; a new one comes when it is shown again.
        d->drop(*e);
        e->state = State::Requested;
        break;
    case QEvent::PlatformSurface:
        if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
            QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            d->drop(*e);
            e->state = State::Requested;
        }
        break;
    case QEvent::FocusIn:
        // GNOME's compositor answers a request only for a window it shows (it asks the student
        // then, or looks up the earlier answer) and forgets one made before: a request still
        // unanswered when the window first gets the keyboard is made again, once per surface.
        if (e->inhibitor && e->state == State::Requested && !e->madeActive) {
            d->drop(*e);
            d->make(*e);
        }
        break;
    case QEvent::Show:
    case QEvent::Expose: {
        // The window's surface now (a new one after it was hidden): the request follows it.
        wl_surface* now = wayland::surfaceOf(window);
        if (now && (!e->inhibitor || now != e->surface)) {
            d->drop(*e);
            d->make(*e);
        }
        break;
    }
    default:
        break;
    }
    return false;
}

} // namespace zelvan::platform
