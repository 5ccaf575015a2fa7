#pragma once
// Which of the application's windows has the keyboard, as the Wayland compositor says it, and Qt
// kept in step with it.
//
// Qt's Wayland plugin (6.4) decides the active window one round trip after the keyboard moves,
// and then compares with a focus window it may not have updated yet. When the compositor takes
// the keyboard from a window and gives it back within that round trip (sway does when a program
// starting beside a full-screen window takes the focus and the window asks for full screen
// again), Qt is left with no active window although the window has the keyboard and gets its
// keys. This follows the keyboard itself, through a keyboard object of its own on the seat, and
// when Qt has no active window while one of the application's windows has the keyboard, it gives
// Qt that window as its active window again (said once in the log).
//
// It also says when the keyboard has gone to another program: it left the application's windows
// and none of them had it again one round trip later (moving between the application's own
// windows, the compositor says leave and enter together).
//
// And it keeps Qt from crashing on a focus window without a native window: an activation that Qt
// queued for a window is delivered even when the window's native window went in the meantime (a
// window closed, or hidden and given other flags), and any window asking to be activated while that
// window is Qt's focus window makes Qt's plugin use the missing native window. The focus is taken
// from such a window at once.
//
// Native Wayland sessions only; elsewhere `available()` is false and `window()` always null.

#include <QObject>
#include <QPointer>
#include <memory>

class QWindow;

namespace zelvan::platform {

class WaylandKeyboardFocus : public QObject {
    Q_OBJECT
public:
    // Made on first use (on the main thread, after the application object); follows the keyboard
    // from then on.
    static WaylandKeyboardFocus& shared();
    explicit WaylandKeyboardFocus(QObject* parent = nullptr);
    ~WaylandKeyboardFocus() override;

    // Whether the keyboard is being followed (a native Wayland client with a seat).
    bool available() const;
    // The application's window that has the compositor's keyboard; null when another program's
    // window has it, or none does.
    QWindow* window() const;

signals:
    // The keyboard went to another program (or to no window at all).
    void away();
    // One of the application's windows got the keyboard (window is null when it is not shown).
    void entered(QWindow* window);
    // It came back to one of the application's windows after being away.
    void back(QWindow* window);
    // Qt was given its active window back.
    void repaired(QWindow* window);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    void keyboardEntered();
    void keyboardLeft();
    void checkActive();
};

} // namespace zelvan::platform
