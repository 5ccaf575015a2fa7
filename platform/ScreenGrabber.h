#pragma once
// Pictures of the screen for the screen and program monitors.
//
// On X11 the root window of the display is read through a shared-memory segment (MIT-SHM);
// without the extension (a remote display) the plain image request is used. Wayland offers no
// direct grab: there the desktop portal's screen cast delivers the frames (one consent for the
// whole run), and when the portal refuses or is absent the grabber reports itself unavailable,
// once, in the log.

#include "DisplaySession.h"

#include <QImage>
#include <QString>
#include <functional>
#include <memory>

namespace zelvan::platform {

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The whole primary screen, or a null image when no picture could be taken.
    virtual QImage grab() = 0;
    // Lets use() read one picture of the screen, without a copy where the grabber can: the
    // picture is valid only during the call (copy() it to keep it). False, without calling use,
    // when no picture could be taken.
    virtual bool withGrab(const std::function<void(const QImage&)>& use);
    // Empty while pictures can be taken; otherwise why not (one sentence).
    virtual QString unavailableReason() const = 0;
};

// Reads the root window of an X11 display through MIT-SHM.
class X11ScreenGrabber final : public ScreenGrabber {
public:
    // display: an X11 display name such as ":0"; empty means $DISPLAY.
    explicit X11ScreenGrabber(const QString& display = {});
    ~X11ScreenGrabber() override;
    QImage grab() override;
    // Hands out the shared segment itself: no copy of the screen.
    bool withGrab(const std::function<void(const QImage&)>& use) override;
    QString unavailableReason() const override;
    // Whether the shared-memory path is in use (false: plain image requests).
    bool usesSharedMemory() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Hands out one fixed picture (a file, or an image given directly): the test twin and the
// stand-in where no screen can be read.
class FileScreenGrabber final : public ScreenGrabber {
public:
    explicit FileScreenGrabber(QImage picture) : picture_(std::move(picture)) {}
    explicit FileScreenGrabber(const QString& file) : picture_(file) {}
    QImage grab() override { return picture_; }
    QString unavailableReason() const override {
        return picture_.isNull() ? QStringLiteral("no picture") : QString();
    }
    void setPicture(QImage picture) { picture_ = std::move(picture); }

private:
    QImage picture_;
};

// Always unavailable, with the given reason.
class UnavailableScreenGrabber final : public ScreenGrabber {
public:
    explicit UnavailableScreenGrabber(QString reason) : reason_(std::move(reason)) {}
    QImage grab() override { return {}; }
    QString unavailableReason() const override { return reason_; }

private:
    QString reason_;
};

class ScreenCast;

// The frames of the desktop portal's screen cast. The first picture asked for starts the
// portal conversation (nothing is shown until the student has agreed); a refused, absent or
// ended cast makes the grabber unavailable.
class PortalScreenGrabber final : public ScreenGrabber {
public:
    explicit PortalScreenGrabber(ScreenCast& cast) : cast_(cast) {}
    QImage grab() override;
    QString unavailableReason() const override;

private:
    ScreenCast& cast_;
};

// The grabber of this session: the portal's screen cast on Wayland, X11 otherwise; an
// unavailable grabber, with one log line saying so, when the X display cannot be read.
std::unique_ptr<ScreenGrabber> makeScreenGrabber();

}  // namespace zelvan::platform
