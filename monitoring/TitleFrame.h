#pragma once
// The title frame of a first evidence piece: a black picture with the piece label above the
// current time, both centred, in white 20-point Arial-compatible type (Liberation Sans).

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

namespace zelvan::TitleFrame {

// "Face_cheat_" / "Program_cheat_" + the piece number with at least four digits.
QString label(const QString& prefix, qint64 number);

// The picture at the size of the evidence pictures, rounded down to even (it goes into a video).
// Needs a QGuiApplication (fonts).
// When no bitmap can be made, the black resource picture itself (without text).
QImage make(const QSize& size, const QString& label, const QDateTime& now = QDateTime::currentDateTime());

// Writes the title frame as "TIME_STAMP.jpg" into the evidence folder; returns its path
// (empty when it could not be written).
QString write(const QString& folder, const QSize& size, const QString& label);

}  // namespace zelvan::TitleFrame
