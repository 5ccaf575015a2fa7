#pragma once
// Screenshots of the main display for the monitors.
//
// The platform grabs (X11, and the portal's screen cast on Wayland) read the composed screen, so
// the exam web view's own pixels are in them already; no snapshot of the page has to be laid
// over the picture.

#include "platform/ScreenGrabber.h"

#include <QImage>
#include <QSize>
#include <memory>

namespace zelvan {

class ScreenService {
public:
    static ScreenService& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(ScreenService* instance);
    ScreenService() = default;

    // One picture of the main display; null when the display cannot be captured.
    QImage capture();
    // The capture scaled to the evidence width (900) with an even height, as every picture that
    // goes into a video; null when nothing could be captured.
    QImage captureForVideo();
    // The same, drawn into picture, whose buffer is kept when its size does not change; false
    // (picture untouched) when nothing could be captured.
    bool captureForVideo(QImage& picture);

    // The grabber in use; made for the session on first use unless one was set.
    void setGrabber(std::shared_ptr<platform::ScreenGrabber> grabber);
    platform::ScreenGrabber& grabber();

    static constexpr int videoWidth = 900;

private:
    std::shared_ptr<platform::ScreenGrabber> grabber_;
};

}  // namespace zelvan
