#pragma once
// The keyboard lock of a locked-down window, whatever the session: the desktop's own shortcuts
// (window switching, launchers, closing keys) reach the window instead of the desktop. On an X11
// display it is the keyboard grab (KeyboardGrab), held by one window of the application at a
// time; on a native Wayland session it is the compositor's shortcuts inhibitor
// (ShortcutsInhibitor), one for each window that asks.

#include <QObject>
#include <QString>

class QWindow;

namespace zelvan::platform {

class KeyboardLock : public QObject {
    Q_OBJECT
public:
    enum class Kind {
        None,              // neither an X11 display nor a native Wayland session (offscreen)
        X11Grab,           // the X11 keyboard grab
        ShortcutsInhibitor // the Wayland compositor's shortcuts inhibitor
    };

    // The lock of the session the application runs in, made on first use (after the application
    // object, on the main thread).
    static KeyboardLock& shared();

    virtual Kind kind() const = 0;
    // Whether the lock can be had in this session (a Wayland compositor may not offer it).
    virtual bool available() const = 0;
    // What the lock leaves to the desktop in this session, for the log when a lockdown starts;
    // empty when it leaves nothing.
    virtual QString limitation() const = 0;
    // Asks for the lock for window; a lock of window's own is renewed. X11: true when the grab is
    // held now, *status the grab status or the negated X error. Wayland: true when asked (the
    // answer comes as held() or lost()); a window not on screen yet gets it when it is shown.
    virtual bool lock(QWindow* window, int* status = nullptr) = 0;
    // Gives the keyboard back for window.
    virtual void release(QWindow* window) = 0;
    // Whether the desktop says the lock holds now (X11: someone holds the keyboard, asked from a
    // connection of its own; Wayland: the window's inhibitor is active).
    virtual bool isHeld(QWindow* window) const = 0;
    // Whether the end of the lock is told through lost() (Wayland); the X11 grab ends silently
    // and has to be watched.
    virtual bool reportsLoss() const = 0;

signals:
    // The desktop granted the lock to window.
    void held(QWindow* window);
    // The desktop ended the lock of window (or refused it).
    void lost(QWindow* window);

protected:
    explicit KeyboardLock(QObject* parent = nullptr) : QObject(parent) {}
};

} // namespace zelvan::platform
