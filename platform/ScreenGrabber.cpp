#include "ScreenGrabber.h"
#include "ScreenCast.h"
#include "X11Display.h"

#include "core/Logger.h"

#include <QByteArray>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace zelvan::platform {

struct X11ScreenGrabber::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    QString reason;
    bool shm = false;
    // The shared segment, sized for the current root window.
    int shmId = -1;
    void* shmAddr = nullptr;
    xcb_shm_seg_t seg = 0;
    std::size_t segSize = 0;
    // The root window's size as last known.
    int width = 0;
    int height = 0;

    bool querySize() {
        xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr);
        if (!geo) return false;
        width = geo->width;
        height = geo->height;
        std::free(geo);
        return width > 0 && height > 0;
    }

    // Reads the events queued for this connection: the root window's new size.
    void takeEvents() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
            if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
                const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (configure->window == root) {
                    width = configure->width;
                    height = configure->height;
                }
            }
            std::free(event);
        }
    }

    // The whole root window into the shared segment.
    bool sharedGrab() {
        if (!ensureSegment(std::size_t(width) * std::size_t(height) * 4)) return false;
        xcb_shm_get_image_reply_t* reply =
            xcb_shm_get_image_reply(conn,
                                    xcb_shm_get_image(conn, root, 0, 0, uint16_t(width), uint16_t(height),
                                                      ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                                    nullptr);
        if (!reply) return false;
        std::free(reply);
        return true;
    }

    void releaseSegment() {
        if (seg && conn) xcb_shm_detach(conn, seg);
        if (shmAddr) shmdt(shmAddr);
        seg = 0;
        shmAddr = nullptr;
        shmId = -1;
        segSize = 0;
    }

    bool ensureSegment(std::size_t size) {
        if (segSize >= size && shmAddr) return true;
        releaseSegment();
        shmId = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmId < 0) return false;
        shmAddr = shmat(shmId, nullptr, 0);
        // Marked for removal at once: the segment goes away with the last attachment, even
        // when the process dies.
        shmctl(shmId, IPC_RMID, nullptr);
        if (shmAddr == reinterpret_cast<void*>(-1)) {
            shmAddr = nullptr;
            return false;
        }
        seg = xcb_generate_id(conn);
        xcb_generic_error_t* err = xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, shmId, 0));
        if (err) {
            std::free(err);
            seg = 0;
            releaseSegment();
            return false;
        }
        segSize = size;
        return true;
    }
};

X11ScreenGrabber::X11ScreenGrabber(const QString& display) : d(std::make_unique<Impl>()) {
    const X11Display x = openX11Display(display);
    d->conn = x.conn;
    if (!x.error.isEmpty()) {
        d->reason = x.error;
        return;
    }
    d->root = x.screen->root;
    if (x.screen->root_depth != 24 && x.screen->root_depth != 32) {
        d->reason = QStringLiteral("The X11 screen depth is not supported.");
        return;
    }
    // The root window's size changes with the outputs (RandR): its configure events keep the
    // known size current without asking the server before every picture.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(d->conn, d->root, XCB_CW_EVENT_MASK, &mask);
    d->width = x.screen->width_in_pixels;
    d->height = x.screen->height_in_pixels;
    d->querySize();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(d->conn, &xcb_shm_id);
    if (ext && ext->present) {
        xcb_shm_query_version_reply_t* v =
            xcb_shm_query_version_reply(d->conn, xcb_shm_query_version(d->conn), nullptr);
        d->shm = v != nullptr;
        std::free(v);
    }
}

X11ScreenGrabber::~X11ScreenGrabber() {
    d->releaseSegment();
    if (d->conn) xcb_disconnect(d->conn);
}

QString X11ScreenGrabber::unavailableReason() const { return d->reason; }

bool X11ScreenGrabber::usesSharedMemory() const { return d->shm; }

bool X11ScreenGrabber::withGrab(const std::function<void(const QImage&)>& use) {
    if (!d->reason.isEmpty() || xcb_connection_has_error(d->conn)) return false;
    d->takeEvents();
    if (d->shm && d->width > 0 && d->height > 0) {
        // A size that changed since the last event was read makes the request fail: ask the
        // server for the size then and try once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (d->sharedGrab()) {
                // 24- and 32-bit ZPixmaps are 32 bits per pixel, blue first on little-endian
                // servers: the layout of QImage::Format_RGB32.
                const QImage view(static_cast<const uchar*>(d->shmAddr), d->width, d->height, d->width * 4,
                                  QImage::Format_RGB32);
                use(view);
                return true;
            }
            if (!d->querySize()) return false;
        }
    }
    const QImage shot = grab();
    if (shot.isNull()) return false;
    use(shot);
    return true;
}

QImage X11ScreenGrabber::grab() {
    if (!d->reason.isEmpty() || xcb_connection_has_error(d->conn)) return {};
    d->takeEvents();
    if (d->shm && d->width > 0 && d->height > 0) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (d->sharedGrab()) {
                const int w = d->width, h = d->height;
                QImage out(w, h, QImage::Format_RGB32);
                const auto* src = static_cast<const uchar*>(d->shmAddr);
                if (out.bytesPerLine() == w * 4) {
                    std::memcpy(out.bits(), src, std::size_t(w) * std::size_t(h) * 4);
                } else {
                    for (int y = 0; y < h; ++y)
                        std::memcpy(out.scanLine(y), src + std::size_t(y) * w * 4, std::size_t(w) * 4);
                }
                return out;
            }
            if (!d->querySize()) return {};
        }
    }
    if (!d->querySize()) return {};
    const int w = d->width, h = d->height;
    const std::size_t bytes = std::size_t(w) * std::size_t(h) * 4;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        d->conn, xcb_get_image(d->conn, XCB_IMAGE_FORMAT_Z_PIXMAP, d->root, 0, 0, w, h, ~0u), nullptr);
    if (!reply) return {};
    QImage out;
    if (std::size_t(xcb_get_image_data_length(reply)) >= bytes) {
        out = QImage(w, h, QImage::Format_RGB32);
        const uchar* src = xcb_get_image_data(reply);
        for (int y = 0; y < h; ++y)
            std::memcpy(out.scanLine(y), src + std::size_t(y) * w * 4, std::size_t(w) * 4);
    }
    std::free(reply);
    return out;
}

bool ScreenGrabber::withGrab(const std::function<void(const QImage&)>& use) {
    const QImage shot = grab();
    if (shot.isNull()) return false;
    use(shot);
    return true;
}

QImage PortalScreenGrabber::grab() {
    if (cast_.state() == ScreenCast::State::idle) cast_.ask();
    return cast_.latestFrame();
}

QString PortalScreenGrabber::unavailableReason() const {
    return cast_.state() == ScreenCast::State::unavailable ? cast_.unavailableReason() : QString();
}

std::unique_ptr<ScreenGrabber> makeScreenGrabber() {
    if (isWaylandSession()) {
        ScreenCast& cast = ScreenCast::shared();
        if (cast.state() == ScreenCast::State::idle) cast.ask();
        return std::make_unique<PortalScreenGrabber>(cast);
    }
    auto grabber = std::make_unique<X11ScreenGrabber>();
    if (!grabber->unavailableReason().isEmpty()) {
        const QString reason =
            QStringLiteral("Screen pictures are unavailable: ") + grabber->unavailableReason();
        Logger::shared().log(reason);
        return std::make_unique<UnavailableScreenGrabber>(reason);
    }
    return grabber;
}

}  // namespace zelvan::platform
