// The evidence pictures' scaling and JPEG writing, against Qt's own area-averaging scale and
// JPEG reader.
#include "platform/ImageOps.h"

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan::platform;

namespace {

// Fine and coarse structure: a gradient, thin lines and coloured blocks.
QImage testPicture(const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = qRgb(x * 255 / size.width(), y * 255 / size.height(), (x / 7 + y / 5) % 2 ? 200 : 40);
    }
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width() / 4, size.height() / 4), Qt::red);
    painter.fillRect(QRect(size.width() / 2, size.height() / 2, size.width() / 4, size.height() / 4),
                     Qt::blue);
    return image;
}

// Mean absolute difference over all channels.
double difference(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

}  // namespace

TEST(ImageOps, ScaledPicturesMatchAnAreaAveragingScale) {
    struct Case {
        QSize from, to;
        QImage::Format format;
    };
    const Case cases[] = {
        {{1280, 800}, {900, 562}, QImage::Format_RGB32},   // the usual screen
        {{3840, 2160}, {900, 506}, QImage::Format_RGB32},  // a large screen: halved twice first
        {{640, 480}, {200, 150}, QImage::Format_RGB32},    // the camera corner
        {{641, 479}, {200, 150}, QImage::Format_RGB888},   // odd sizes, another pixel format
        {{800, 600}, {900, 674}, QImage::Format_RGB32},    // a small screen grows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1x%2 -> %3x%4")
                         .arg(c.from.width())
                         .arg(c.from.height())
                         .arg(c.to.width())
                         .arg(c.to.height())
                         .toStdString());
        const QImage source = testPicture(c.from).convertToFormat(c.format);
        const QImage ours = scaledSmoothly(source, c.to);
        const QImage reference = source.scaled(c.to, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        ASSERT_EQ(ours.size(), c.to);
        // Fine texture near the sampling limit makes up most of what is left; a scale that
        // skips source pixels lands far above.
        EXPECT_LT(difference(ours, reference), 8.0);
        // The blocks keep their colours and places.
        EXPECT_EQ(ours.pixelColor(c.to.width() / 8, c.to.height() / 8), QColor(Qt::red));
        EXPECT_EQ(ours.pixelColor(c.to.width() * 5 / 8, c.to.height() * 5 / 8), QColor(Qt::blue));
    }
}

TEST(ImageOps, JpegMatchesQtsWriterAndAFailedWriteLeavesNoFile) {
    QTemporaryDir dir;
    const QImage picture = testPicture({900, 562});
    ASSERT_TRUE(picture.save(dir.filePath("qt.jpg"), "JPEG"));
    const QImage qtRead(dir.filePath("qt.jpg"), "JPEG");
    for (const QImage& source : {picture, picture.convertToFormat(QImage::Format_RGB888)}) {
        const QString path = dir.filePath("img25.jpg");
        ASSERT_TRUE(saveJpeg(source, path));
        QImage read(path, "JPEG");
        ASSERT_EQ(read.size(), picture.size());
        // The same quality and sampling as the pictures written before: the same pixels.
        EXPECT_LT(difference(read, qtRead), 0.5);
        const QColor red = read.pixelColor(100, 60), blue = read.pixelColor(560, 350);
        EXPECT_GT(red.red(), 200);
        EXPECT_LT(red.blue(), 50);
        EXPECT_GT(blue.blue(), 200);
        EXPECT_LT(blue.red(), 50);
    }
    EXPECT_FALSE(saveJpeg(picture, dir.filePath("missing/img26.jpg")));
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/img26.jpg")));
    EXPECT_FALSE(saveJpeg(QImage(), dir.filePath("img27.jpg")));
}
