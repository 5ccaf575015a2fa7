#pragma once
// The picture work of the screen evidence, done once per picture and without detours: a smooth
// downscale that costs a fraction of a full area-averaging scale, and a JPEG writer that reads
// 32-bit pixels directly.

#include <QImage>
#include <QRect>
#include <QString>

class QPainter;

namespace zelvan::platform {

// Draws picture into target with smooth filtering. While the picture is more than twice the
// target's size it is first halved (each pixel the average of a 2 x 2 block), so that the final
// bilinear draw never skips source pixels.
void drawScaled(QPainter& painter, const QRect& target, const QImage& picture);

// The picture scaled to size with drawScaled; null for an empty picture or size.
QImage scaledSmoothly(const QImage& picture, const QSize& size);

// Writes picture as a baseline JPEG of the given quality (75 is the default of Qt's writer).
// False when the file cannot be written; no partial file is left then.
bool saveJpeg(const QImage& picture, const QString& path, int quality = 75);

}  // namespace zelvan::platform
