/*
 * Produces two forms of a launch link's text. decoded() percent-decodes the whole link and reads
 * the bytes as strict UTF-8. forLog() first replaces every field from index 11 on after the last
 * marker, then masks each key= value up to its field's end, and finally writes control characters
 * as %XX.
 */
#include "LaunchLinkText.h"

#include <QStringDecoder>
#include <QStringList>

namespace zelvan::LaunchLinkText {

namespace {
const QString kLmsMarker = QStringLiteral("zelvan:Q@Q");
const QString kFieldSeparator = QStringLiteral("-Q@Q");
const QString kMask = QStringLiteral("***");
// Index in the split field list, so the twelfth field and every field after it are masked.
constexpr int kLastUsedField = 11; // fields after it may only hold the key

// Every "key=" value (case-insensitive, so "autokey=" too) up to the end of its field.
QString maskKeys(QString text) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(QLatin1String("key="), from, Qt::CaseInsensitive);
        if (at < 0) return text;
        const qsizetype start = at + 4;
        qsizetype end = text.indexOf(kFieldSeparator, start);
        if (end < 0)
            end = text.size();
        text.replace(start, end - start, kMask);
        // The search resumes after the inserted mask, so "***" is never matched again; for
        // example, "a-Q@Qkey=abc-Q@Qb" becomes "a-Q@Qkey=***-Q@Qb".
        from = start + kMask.size();
    }
}

QString escapeControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const ushort u = c.unicode();
        // Characters below 0x20, and DEL, become two upper-case hex digits; for example, a line
        // feed becomes %0A.
        if (u < 0x20 || u == 0x7f)
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    return out;
}
}  // namespace

std::optional<QString> decoded(const QString& link) {
    const QByteArray bytes = QByteArray::fromPercentEncoding(link.toUtf8());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (utf8.hasError()) return std::nullopt;
    return text;
}

QString forLog(const QString& link) {
    QString text = link;
    const qsizetype marker = text.lastIndexOf(kLmsMarker);
    if (marker >= 0) {
        const qsizetype body = marker + kLmsMarker.size();
        QStringList fields = text.mid(body).split(kFieldSeparator);
        for (qsizetype i = kLastUsedField; i < fields.size(); ++i)
            fields[i] = kMask;
        text = text.left(body) + fields.join(kFieldSeparator);
    }
    return escapeControls(maskKeys(text));
}

}  // namespace zelvan::LaunchLinkText
