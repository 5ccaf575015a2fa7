#include "ImageOps.h"

#include <QFile>
#include <QPainter>
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace zelvan::platform {

namespace {

// Rounded per-byte average of two packed pixels, without unpacking the channels.
inline quint32 average(quint32 a, quint32 b) { return (a | b) - (((a ^ b) & 0xfefefefeu) >> 1); }

// Half the size in both directions; each pixel averages a 2 x 2 block. An odd last column or
// row is dropped, as the average of the remaining pixels covers the same picture.
QImage halved(const QImage& source) {
    const int w = source.width() / 2, h = source.height() / 2;
    QImage out(w, h, source.format());
    for (int y = 0; y < h; ++y) {
        const auto* a = reinterpret_cast<const quint32*>(source.constScanLine(2 * y));
        const auto* b = reinterpret_cast<const quint32*>(source.constScanLine(2 * y + 1));
        auto* o = reinterpret_cast<quint32*>(out.scanLine(y));
        for (int x = 0; x < w; ++x)
            o[x] = average(average(a[2 * x], a[2 * x + 1]), average(b[2 * x], b[2 * x + 1]));
    }
    return out;
}

bool packed32(QImage::Format format) {
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied;
}

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void jpegFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Plain C state only between setjmp and longjmp.
bool writeJpegFile(std::FILE* file, const QImage& picture, int quality) {
    jpeg_compress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFailed;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = JDIMENSION(picture.width());
    info.image_height = JDIMENSION(picture.height());
    info.input_components = 4;
    // QImage's 32-bit pixels are 0xAARRGGBB words: blue first in memory on little-endian machines.
    info.in_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(picture.constScanLine(int(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

void drawScaled(QPainter& painter, const QRect& target, const QImage& picture) {
    if (picture.isNull() || target.isEmpty()) return;
    QImage source = picture;
    if (!packed32(source.format()) &&
        (source.width() >= 2 * target.width() || source.height() >= 2 * target.height()))
        source = source.convertToFormat(QImage::Format_RGB32);
    while (source.width() >= 2 * target.width() && source.height() >= 2 * target.height())
        source = halved(source);
    const auto hints = painter.renderHints();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, source);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, hints.testFlag(QPainter::SmoothPixmapTransform));
}

QImage scaledSmoothly(const QImage& picture, const QSize& size) {
    if (picture.isNull() || size.isEmpty()) return {};
    QImage out(size, picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    drawScaled(painter, out.rect(), picture);
    painter.end();
    return out;
}

bool saveJpeg(const QImage& picture, const QString& path, int quality) {
    if (picture.isNull()) return false;
    const QImage pixels =
        packed32(picture.format()) ? picture : picture.convertToFormat(QImage::Format_RGB32);
    const QByteArray name = QFile::encodeName(path);
    std::FILE* file = std::fopen(name.constData(), "wb");
    if (!file) return false;
    bool ok = writeJpegFile(file, pixels, quality);
    ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) std::remove(name.constData());
    return ok;
}

}  // namespace zelvan::platform
