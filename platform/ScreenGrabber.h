#pragma once
// Pictures of the screen for the screen and program monitors.
//
// On X11 the root window of the display is read through a shared-memory segment (MIT-SHM), which
// costs one copy per picture; without the extension (a remote display) the plain image request is
// used. Wayland offers no direct grab: there the desktop portal decides, and when it does not
// grant a screen cast the grabber reports itself unavailable, once, in the log.

#include <QImage>
#include <QString>
#include <memory>

namespace zelvan::platform {

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The whole primary screen, or a null image when no picture could be taken.
    virtual QImage grab() = 0;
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

// The grabber of this session: X11 when an X display is reachable and the session is not
// Wayland; on Wayland (no consent to a screen cast can be obtained without a portal
// session) an unavailable grabber, with one log line saying so.
std::unique_ptr<ScreenGrabber> makeScreenGrabber();

// Whether this is a Wayland session ($WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland).
bool isWaylandSession();

} // namespace zelvan::platform
