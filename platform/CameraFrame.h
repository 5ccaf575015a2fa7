#pragma once
// A camera frame as the device hands it over: a Motion-JPEG picture or packed YUYV (4:2:2)
// bytes, kept as they are until someone looks at the picture. Decoding a 1280 x 720 JPEG costs a
// few milliseconds; a camera delivers thirty a second while most readers look at one, so the
// capture keeps the frame compressed and decodes it on read, at the size the reader needs.

#include "platform/SharedCapture.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <cstdint>
#include <optional>

namespace zelvan::platform {

struct CameraFrame {
    enum class Format { mjpeg, yuyv };
    Format format = Format::mjpeg;
    QSize size;        // the picture's size (of the device's format; a JPEG carries its own too)
    QByteArray bytes;  // the JPEG, or width * height * 2 bytes of Y0 U Y1 V

    static CameraFrame mjpeg(QByteArray jpeg, QSize size) { return {Format::mjpeg, size, std::move(jpeg)}; }
    static CameraFrame yuyv(QByteArray packed, QSize size) { return {Format::yuyv, size, std::move(packed)}; }

    // The picture as a 32-bit QImage (Format_RGB32). With width > 0 and smaller than the frame,
    // the picture is that wide (height in proportion): a JPEG is then decoded at a reduced scale
    // (1/2, 1/4, 1/8: the largest reduction still at least as wide), the rest scaled smoothly.
    // Null for a frame that cannot be decoded (a truncated or corrupt JPEG, too few YUYV bytes).
    QImage decode(int width = 0) const;
};

// Packed YUYV (BT.601, video range) to 32-bit RGB; bytesPerLine of the source is width * 2.
// False when packed holds fewer than width * height * 2 bytes or the width is odd.
bool yuyvToRgb32(const QByteArray& packed, QSize size, QImage& out);

// The JPEG decoded at 1/scale of its size (scale 1, 2, 4 or 8); null when it cannot be decoded.
QImage decodeJpeg(const QByteArray& jpeg, int scale = 1);

// The camera capture's readers get QImages.
template <> struct RawDecoder<QImage, CameraFrame> {
    static std::optional<QImage> decode(const CameraFrame& frame, int width) {
        QImage picture = frame.decode(width);
        if (picture.isNull())
            return std::nullopt;
        return picture;
    }
};

}  // namespace zelvan::platform
