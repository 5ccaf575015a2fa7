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
// Whether the front application and its window titles may be read.
bool accessibilityGranted();

// The Wayland forms of both, over a given screen cast.
std::optional<QString> screenRecordingCheck(ScreenCast& cast);
bool screenCaptureProbe(ScreenCast& cast);

}  // namespace zelvan::platform
