#include "ScreenService.h"

#include "FFMPEG.h"
#include "platform/ImageOps.h"

#include <QPainter>

namespace zelvan {

static ScreenService* g_installedScreenService = nullptr;

void ScreenService::setShared(ScreenService* instance) { g_installedScreenService = instance; }

ScreenService& ScreenService::shared() {
    if (g_installedScreenService) return *g_installedScreenService;
    static ScreenService service;
    return service;
}

void ScreenService::setGrabber(std::shared_ptr<platform::ScreenGrabber> grabber) {
    grabber_ = std::move(grabber);
}

platform::ScreenGrabber& ScreenService::grabber() {
    if (!grabber_) grabber_ = platform::makeScreenGrabber();
    return *grabber_;
}

QImage ScreenService::capture() { return grabber().grab(); }

bool ScreenService::captureForVideo(QImage& picture) {
    // The screen is read where the grabber holds it and scaled straight into the picture: no
    // full-size copy, and the picture's buffer serves tick after tick.
    bool drawn = false;
    grabber().withGrab([&](const QImage& shot) {
        const QSize size = FFMPEG::videoPictureSize(shot.size(), videoWidth);
        if (!size.isValid()) return;
        if (picture.size() != size || picture.format() != QImage::Format_RGB32)
            picture = QImage(size, QImage::Format_RGB32);
        QPainter painter(&picture);
        platform::drawScaled(painter, picture.rect(), shot);
        drawn = true;
    });
    return drawn;
}

QImage ScreenService::captureForVideo() {
    QImage picture;
    return captureForVideo(picture) ? picture : QImage();
}

}  // namespace zelvan
