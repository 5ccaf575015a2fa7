#pragma once
// Screen-recording and accessibility access on the Linux desktop. X11 grants both by nature:
// any client may read the screen and the window list. In a Wayland session screen pictures need
// the desktop portal's consent (unavailable here, so the check fails with the usual text), while
// the accessibility check passes: the program monitor says there itself that it cannot watch.

#include <QString>
#include <optional>

namespace zelvan::platform {

// Nothing when the screen can be recorded, else the error text for the student.
std::optional<QString> screenRecordingCheck();
// Whether one picture of the screen can be taken now.
bool screenCaptureProbe();
// Whether the front application and its window titles may be read.
bool accessibilityGranted();

} // namespace zelvan::platform
