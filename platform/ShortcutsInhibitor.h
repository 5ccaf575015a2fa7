#pragma once
// The keyboard shortcuts inhibitor of a native Wayland session
// (zwp_keyboard_shortcuts_inhibit_manager_v1). While the compositor keeps a window's inhibitor
// active, the compositor's own shortcuts (window switching, launchers, its close key) reach that
// window as ordinary key events. The compositor may end it at any time (its own escape key, its
// IPC): the window then gets `inactive`, and may ask again.
//
// The application binds the protocol itself on Qt's Wayland connection: the global is looked up
// on a private event queue (Qt's own queue is never dispatched from here), and the objects made
// afterwards live on the connection's default queue, which Qt dispatches on the main thread, so
// the `active` and `inactive` signals are emitted on the main thread.
//
// A window's Wayland surface exists only while the window is shown and is made anew each time it
// is shown again: a request for a window that is not on screen waits for its surface, and is made
// again for every new surface until released. A request made before the window first had the
// keyboard and still unanswered then is made again at that moment (GNOME answers only requests of
// windows it shows).

#include <QObject>
#include <QString>
#include <memory>

class QWindow;

namespace zelvan::platform {

class ShortcutsInhibitor : public QObject {
    Q_OBJECT
public:
    // What the compositor last said about a window's inhibitor.
    enum class State {
        None,      // no request for the window
        Requested, // asked (or waiting for the window's surface); no answer yet
        Active,    // the compositor's shortcuts reach the window
        Inactive   // the compositor ended it (or never activated it)
    };

    // The application's one inhibitor, made on first use (on the main thread, after the
    // application object).
    static ShortcutsInhibitor& shared();
    explicit ShortcutsInhibitor(QObject* parent = nullptr);
    ~ShortcutsInhibitor() override;

    // Whether the application is a native Wayland client of a compositor that offers the protocol.
    bool available() const;
    // Why it is not available (for the log); empty when it is.
    QString unavailableReason() const;

    // Asks the compositor to let window have the keyboard's shortcuts. A request of window's own
    // is renewed: its inhibitor is destroyed and made again. False when not available.
    bool inhibit(QWindow* window);
    // Gives the compositor its shortcuts back for window (and forgets the window).
    void release(QWindow* window);
    State state(QWindow* window) const;
    bool isActive(QWindow* window) const { return state(window) == State::Active; }

signals:
    void active(QWindow* window);
    void inactive(QWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace zelvan::platform
