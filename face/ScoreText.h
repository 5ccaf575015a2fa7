#pragma once
// Writes a similarity score the way the outcome lines show it: the shortest decimal that
// reads back to the same double, in plain (not exponent) notation, with at least one
// fractional digit ("-1.0", "0.363", "0.30000000000000004").

#include <QString>
#include <charconv>
#include <cmath>

namespace zelvan {

inline QString shortestDecimal(double value) {
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    char buffer[400]; // room for the longest plain-notation double
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc())
        return QString::number(value, 'g', 17);
    QString text = QString::fromLatin1(buffer, int(end - buffer));
    if (!text.contains(u'.'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace zelvan
