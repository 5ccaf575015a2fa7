#include "ScreenService.h"

#include "FFMPEG.h"

namespace zelvan {

ScreenService& ScreenService::shared() {
    static ScreenService service;
    return service;
}

void ScreenService::setGrabber(std::shared_ptr<platform::ScreenGrabber> grabber) {
    grabber_ = std::move(grabber);
}

platform::ScreenGrabber& ScreenService::grabber() {
    if (!grabber_)
        grabber_ = platform::makeScreenGrabber();
    return *grabber_;
}

QImage ScreenService::capture() {
    return grabber().grab();
}

QImage ScreenService::captureForVideo() {
    const QImage shot = capture();
    if (shot.isNull())
        return {};
    return FFMPEG::scaledForVideo(shot, videoWidth);
}

} // namespace zelvan
