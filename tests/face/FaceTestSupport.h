/*
 * Builds the paths of the bundled face models and test pictures, and derives altered copies of
 * those pictures by halving, cropping, brightening, rotating and combining them. The engine,
 * matcher and tool tests use these copies to check that the same person is still found and matched
 * when a picture changes. Each helper is a free inline function that returns a new QImage and
 * never changes its input.
 */
#pragma once
// Pictures and models shared by the face engine, matcher and tool tests.

#include "support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTransform>
#include <algorithm>

namespace zelvan::test {

// Joins the name onto the models folder of the shared directory; QDir::filePath does not check
// that the file exists.
inline QString faceModel(const QString& file) {
    return QDir(sharedDir()).filePath("models/" + file);
}
inline QString yunetModel() {
    return faceModel("face_detection_yunet_2023mar.onnx");
}
inline QString sfaceModel() {
    return faceModel("fr_feature_sfin.onnx");
}

inline QString facePath(const QString& file) {
    return testMedia("faces/" + file);
}
// A missing or unreadable file gives a null QImage rather than an error.
inline QImage facePicture(const QString& file) {
    return QImage(facePath(file));
}

inline QImage halfSize(const QImage& image) {
    // QSize division rounds each side, so a 513 x 401 picture becomes 257 x 201.
    return image.scaled(image.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
inline QImage centreCrop(const QImage& image) {
    // Keeps the middle eight tenths of each side and drops a tenth at every edge: a 500 x 400
    // picture yields the 400 x 320 region starting at (50, 40).
    return image.copy(image.width() / 10, image.height() / 10, image.width() * 8 / 10,
                      image.height() * 8 / 10);
}
inline QImage brighter(const QImage& image, int delta = 40) {
    // Converting to RGB32 first makes every pixel one 32-bit QRgb, so the scan lines can be read
    // as QRgb arrays whatever the input format was.
    QImage out = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        // Each channel gains delta and is clamped at 255: with the default of 40, a channel of 230
        // ends at 255 and one of 100 ends at 140.
        for (int x = 0; x < out.width(); ++x)
            line[x] = qRgb(std::min(255, qRed(line[x]) + delta), std::min(255, qGreen(line[x]) + delta),
                           std::min(255, qBlue(line[x]) + delta));
    }
    return out;
}
inline QImage rotated(const QImage& image, double degrees = 8) {
    // QImage::transformed enlarges the result so the whole turned picture fits inside it.
    return image.transformed(QTransform().rotate(degrees), Qt::SmoothTransformation);
}
inline QImage blank(QColor colour = Qt::white, QSize size = {400, 300}) {
    QImage out(size, QImage::Format_RGB32);
    out.fill(colour);
    return out;
}
// Bottom-left quarter of inpaint_result.jpg: another photo of the footballer of messi5.jpg.
inline QImage inpaintBottomLeft() {
    const QImage image = facePicture("inpaint_result.jpg");
    const int w = image.width() / 2, h = image.height() / 2;
    // Takes the lower-left quarter: for a 640 x 480 picture, w = 320 and h = 240, and the copy
    // starts at (0, 240).
    return image.copy(0, image.height() - h, w, h);
}
// A square picture with face picture a in the top-left quarter and b in the bottom-right one.
inline QImage twoFaceGrid(const QImage& a, const QImage& b) {
    // Each picture is stretched to fill its 512 x 512 quarter whatever its proportions, and the
    // other two quarters stay grey.
    QImage grid(1024, 1024, QImage::Format_RGB32);
    grid.fill(Qt::gray);
    QPainter p(&grid);
    p.drawImage(QRect(0, 0, 512, 512), a);
    p.drawImage(QRect(512, 512, 512, 512), b);
    return grid;
}

} // namespace zelvan::test
