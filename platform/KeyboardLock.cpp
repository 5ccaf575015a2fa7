#include "platform/KeyboardLock.h"

#include "platform/KeyboardGrab.h"
#include "platform/ShortcutsInhibitor.h"
#include "platform/WaylandKeyboardFocus.h"

#include <QGuiApplication>
#include <QWindow>

namespace zelvan::platform {

namespace {

class X11Lock final : public KeyboardLock {
public:
    using KeyboardLock::KeyboardLock;
    Kind kind() const override { return Kind::X11Grab; }
    bool available() const override { return KeyboardGrab::available(); }
    QString limitation() const override { return KeyboardGrab::limitation(KeyboardGrab::scope()); }
    bool lock(QWindow* window, int* status) override {
        if (!window)
            return false;
        return KeyboardGrab::grab(window->winId(), status) == KeyboardGrab::Status::Held;
    }
    void release(QWindow*) override { KeyboardGrab::release(); }
    bool isHeld(QWindow*) const override { return KeyboardGrab::holder() == KeyboardGrab::Holder::Someone; }
    bool reportsLoss() const override { return false; }
};

class WaylandLock final : public KeyboardLock {
public:
    explicit WaylandLock(QObject* parent) : KeyboardLock(parent), inhibitor_(ShortcutsInhibitor::shared()) {
        // Qt's active window follows the keyboard from here on (see WaylandKeyboardFocus).
        WaylandKeyboardFocus::shared();
        connect(&inhibitor_, &ShortcutsInhibitor::active, this, &KeyboardLock::held);
        connect(&inhibitor_, &ShortcutsInhibitor::inactive, this, &KeyboardLock::lost);
    }
    Kind kind() const override { return Kind::ShortcutsInhibitor; }
    bool available() const override { return inhibitor_.available(); }
    QString limitation() const override {
        if (inhibitor_.available())
            return QString();
        return "Lockdown in a Wayland session: " + inhibitor_.unavailableReason() +
               "; the compositor's own shortcuts (window switching, launchers, closing windows) stay "
               "available, and only the exam window losing focus is seen";
    }
    bool lock(QWindow* window, int* status) override {
        if (status)
            *status = 0;
        return inhibitor_.inhibit(window);
    }
    void release(QWindow* window) override { inhibitor_.release(window); }
    bool isHeld(QWindow* window) const override { return inhibitor_.isActive(window); }
    bool reportsLoss() const override { return true; }

private:
    ShortcutsInhibitor& inhibitor_;
};

class NoLock final : public KeyboardLock {
public:
    using KeyboardLock::KeyboardLock;
    Kind kind() const override { return Kind::None; }
    bool available() const override { return false; }
    QString limitation() const override { return KeyboardGrab::limitation(KeyboardGrab::Scope::None); }
    bool lock(QWindow*, int* status) override {
        if (status)
            *status = -1;
        return false;
    }
    void release(QWindow*) override {}
    bool isHeld(QWindow*) const override { return false; }
    bool reportsLoss() const override { return false; }
};

} // namespace

KeyboardLock& KeyboardLock::shared() {
    // Left to the end of the process, as the connections it works on.
    static KeyboardLock* instance = [] () -> KeyboardLock* {
        const QString platform = QGuiApplication::platformName();
        if (platform.startsWith(QLatin1String("wayland")))
            return new WaylandLock(qApp);
        if (KeyboardGrab::available())
            return new X11Lock(qApp);
        return new NoLock(qApp);
    }();
    return *instance;
}

} // namespace zelvan::platform
