#pragma once
// Screen-recording and accessibility access on the Linux desktop. X11 grants both by nature:
// any client may read the screen and the window list. In a Wayland session screen pictures need
// the desktop portal's consent: the first check asks for it (the answer arrives later, and the
// checks that follow see it), and the capture probe asks again after a refusal. The
// accessibility check passes there too: the program monitor says itself that it cannot watch.

#include <QString>
#include <optional>

namespace zelvan::platform {

class ScreenCast;

// Nothing when the screen can be recorded, else the error text for the student.
std::optional<QString> screenRecordingCheck();
// Whether one picture of the screen can be taken now; on Wayland it asks the portal when the
// screen cast is not granted yet.
bool screenCaptureProbe();
// Whether the front application and its window titles may be read, and on GNOME's Wayland session
// whether the student let the program keep the desktop's keyboard shortcuts during the exam.
bool accessibilityGranted();

// What the accessibility step asks of the student on this desktop: nothing to grant on X11 and on
// most Wayland desktops; on GNOME's Wayland session the keyboard-shortcuts question GNOME asks the
// first time the program holds the keyboard (it remembers the answer for the program's desktop entry).
enum class AccessKind { accessibility, keyboardShortcuts };
AccessKind accessKind();
AccessKind accessKindFor(bool nativeWayland, const QString& currentDesktop);

// GNOME's remembered answer for the program (the desktop's permission store, table "gnome",
// entry "shortcuts-inhibitor", keyed by the desktop entry's id).
enum class ShortcutsPermission { granted, denied, notAsked, unknown };
ShortcutsPermission gnomeShortcutsPermission();

// The Wayland forms of both, over a given screen cast.
std::optional<QString> screenRecordingCheck(ScreenCast& cast);
bool screenCaptureProbe(ScreenCast& cast);

}  // namespace zelvan::platform
