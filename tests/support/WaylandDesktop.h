#pragma once
// A headless Wayland desktop of one test alone (sway, gnome-shell or KWin), with what a test needs
// to act as the student at the keyboard and to see what the desktop shows: keys pressed through
// the desktop's own input path, a second output, a program started beside the exam, the window
// with focus as the compositor knows it. Library zelvan_wayland_desktop.

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

namespace zelvan::test {

struct WaylandDesktopOptions {
    bool xwayland = false;  // X11 clients too (clientEnvironment then has DISPLAY)
    int outputs = 1;        // outputs from the start (side by side, 1280x800 each)
    // The desktop lets the program (desktop entry zelvan.desktop) inhibit its shortcuts without
    // asking the student, as after an earlier "Allow" (gnome-shell keeps that in the permission
    // store, which runs on the desktop's bus either way; the other desktops do not ask).
    bool allowShortcutsInhibitor = false;
    // gnome-shell: the program's front-window extension installed for the user, not enabled.
    bool frontWindowExtension = false;
    // The desktop's portals on its clients' session bus (screen casts answered without a dialog;
    // sway: started from service files on a client's own bus, else on the test's bus),
    // with a PipeWire daemon and session manager of the desktop's own.
    bool portals = false;
};

class WaylandDesktop {
public:
    enum class Kind { Sway, Gnome, KWin };
    static QString name(Kind kind);

    using Options = WaylandDesktopOptions;
    // Starts the desktop with the test's own session bus (the process environment's); nullptr and
    // the reason in why when it cannot start.
    static std::unique_ptr<WaylandDesktop> start(Kind kind, QString* why = nullptr, Options options = {});
    virtual ~WaylandDesktop() = default;
    WaylandDesktop(const WaylandDesktop&) = delete;
    WaylandDesktop& operator=(const WaylandDesktop&) = delete;

    virtual Kind kind() const = 0;

    // The environment of a client of this desktop: base with WAYLAND_DISPLAY (an absolute path),
    // ZELVAN_TEST_BUS_SERVICES (with Options::portals: the folder of D-Bus service files that start
    // the desktop's portals on a client's private session bus),
    // XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP, the desktop's session bus, and DISPLAY only
    // when the desktop runs X11 clients (Options::xwayland).
    virtual QProcessEnvironment clientEnvironment(
        const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment()) const = 0;

    // Presses a key combination through the desktop's input path, as a keyboard would:
    // "super", "alt+Tab", "alt+F4", "ctrl+alt+t", "Escape". Modifiers are released afterwards.
    // On gnome-shell and KWin it returns once the desktop has handled the keys (what they set off
    // in the desktop itself has begun; shortcutsRun() then has it).
    virtual bool pressKeys(const QString& combo) = 0;
    // Types text into the window with focus.
    virtual bool typeText(const QString& text) = 0;

    // Adds an output to the right of the existing ones; its name, empty when it failed. Only sway
    // adds outputs later; gnome-shell and KWin take theirs when they start (Options::outputs).
    virtual QString addOutput() = 0;
    // The outputs' names and places in the desktop.
    struct Output {
        QString name;
        QRect rect;
    };
    virtual std::vector<Output> outputs() = 0;

    // A toplevel window as the compositor knows it.
    struct Window {
        QString appId;
        QString title;
        qint64 pid = 0;
        bool focused = false;
        bool fullscreen = false;
        bool x11 = false;  // an X11 client through Xwayland
        QRect rect;
        QString output;
    };
    virtual std::vector<Window> windows() = 0;
    std::optional<Window> focused();

    // Gives the focus to a window of that process, as a click on it or the desktop's window list
    // would; false when the desktop cannot be asked to.
    virtual bool focusWindowOf(qint64 pid) { return false; }
    // Clicks the button of that label in the desktop's own open dialog (gnome-shell's question
    // whether the program may inhibit its shortcuts: "Allow", "Deny"); false when none shows.
    virtual bool answerDialog(const QString& button) { return false; }
    // Gives the program (desktop entry zelvan.desktop) the permission to inhibit the desktop's
    // shortcuts, as the student's switch in the desktop's settings would (gnome-shell only: the
    // others do not ask); false when the desktop keeps no such permission.
    virtual bool grantShortcutsPermission() { return false; }
    // Starts a program as the desktop's launcher would (it may take focus above the exam).
    virtual qint64 launch(const QStringList& argv);
    // A picture of an output (the first when empty).
    virtual QImage screenshot(const QString& output = {}) = 0;
    // The desktop's own shortcut actions that ran so far (its launcher, terminal, overview, window
    // switching), by name, in order: what a student's key press reached past the exam. The names
    // are the desktop's: sway "overview", "terminal", "launcher"; gnome-shell "overview", its key
    // bindings' names ("switch-applications", "close", "minimize") and "modal:<class>" for what
    // else takes the keyboard ("modal:RunDialog", "modal:ScreenshotUI", "modal:ModalDialog" for
    // its dialogs, the shortcuts inhibitor's question among them); KWin its global shortcuts'
    // names ("Walk Through Windows", "Window Close", "Overview") and "activateLauncherMenu".
    virtual QStringList shortcutsRun() = 0;

    // The desktop's own logs (the compositor's, its portals'), for a failure's message.
    virtual QString logs() = 0;

protected:
    WaylandDesktop() = default;
    // Ends what launch started (before the compositor goes).
    void stopLaunched();

private:
    std::vector<std::unique_ptr<QProcess>> launched_;
};

}  // namespace zelvan::test
