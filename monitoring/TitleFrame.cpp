#include "TitleFrame.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QDir>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

namespace zelvan::TitleFrame {

QString label(const QString& prefix, qint64 number) {
    return prefix + QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
}

static QImage blackPicture(const QSize& size) {
    QImage black;
    const QString path = GlobalConstants::resourcePath("black", "jpg");
    if (!path.isEmpty()) black.load(path);
    if (black.isNull()) {
        // No resource picture: a plain black one does the same job.
        black = QImage(size.isValid() ? size : QSize(1, 1), QImage::Format_RGB32);
        black.fill(Qt::black);
    }
    return black;
}

QImage make(const QSize& requested, const QString& text, const QDateTime& now) {
    // The title frame opens a video: libx264 takes only even sizes.
    const QSize size(requested.width() & ~1, requested.height() & ~1);
    const QImage black = blackPicture(size);
    if (size.width() <= 0 || size.height() <= 0) return black;
    QImage canvas(size, QImage::Format_RGB32);  // 8 bits per component, no alpha
    if (canvas.isNull()) return black;
    canvas.fill(Qt::black);

    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.drawImage(QRect(QPoint(0, 0), size), black);

    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(20);  // 20 points of a 72-dpi bitmap
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QFontMetricsF metrics(font);
    const qreal lineHeight = metrics.lineSpacing();
    const qreal h = size.height();

    // Positions measured from the bottom edge, as the layout is defined: the time's baseline
    // at h/2 - lineHeight/2, the label's baseline 4 points above the top of the time line.
    const qreal timeBaseline = h / 2 - lineHeight / 2;
    const qreal labelBaseline = timeBaseline + lineHeight + 4;

    const QString time = now.toString(QStringLiteral("HH:mm:ss"));
    auto drawCentred = [&](const QString& line, qreal baselineFromBottom) {
        const qreal width = metrics.horizontalAdvance(line);
        painter.drawText(QPointF((size.width() - width) / 2, h - baselineFromBottom), line);
    };
    drawCentred(time, timeBaseline);
    drawCentred(text, labelBaseline);
    painter.end();
    return canvas;
}

QString write(const QString& folder, const QSize& size, const QString& text) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath("TIME_STAMP.jpg");
    if (!make(size, text).save(path, "JPG", 100)) {
        ZLOG("Failed to save image: " + path);
        return QString();
    }
    return path;
}

}  // namespace zelvan::TitleFrame
