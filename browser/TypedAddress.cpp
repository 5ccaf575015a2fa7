/*
 * Turns address-field text into a URL or a search. interpret tries, in order, an explicit http(s)
 * or file URL, then a dotted first segment taken as a host, and otherwise a query on the search
 * service. found parses strictly and reports the text as unreadable when parsing fails or no
 * scheme results.
 */
#include "browser/TypedAddress.h"

#include <QStringList>

namespace zelvan::TypedAddress {

namespace {
std::optional<QUrl> read(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return url;
}

Result found(const QString& text) {
    if (auto url = read(text))
        return {Result::Kind::address, *url, {}};
    return {Result::Kind::unreadable, {}, text};
}
} // namespace

QUrl searchService() {
    const QByteArray configured = qgetenv("ZELVAN_SEARCH_SERVICE");
    // An unset or empty variable selects the default.
    return QUrl(configured.isEmpty() ? QStringLiteral("https://duckduckgo.com/")
                                     : QString::fromUtf8(configured));
}

QString encodeForHost(const QString& text) {
    // The characters a URL host may hold as they are: letters, digits and !$&'()*+,-.:;=[]_~
    return QString::fromLatin1(text.toUtf8().toPercentEncoding("!$&'()*+,;=:[]"));
}

Result interpret(const QString& text, const QUrl& search) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    const QStringList parts = t.split(':');
    const QString& p = parts.first();

    if ((p == "http" || p == "https") && parts.size() > 1) {
        if (parts[1].startsWith("//") && parts[1].contains('.'))
            return found(t);
    }
    if (p == "file")
        return found(t);

    const QString e = encodeForHost(t);
    if (p.section('/', 0, 0).trimmed().contains('.'))
        return found("http://" + e);

    QUrl url = search;
    url.setPath("/");
    // The whole text is percent-encoded, so '&' or '=' stay inside the q value.
    url.setQuery("q=" + QString::fromLatin1(QUrl::toPercentEncoding(t)), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return {Result::Kind::unreadable, {}, url.toString()};
    return {Result::Kind::address, url, {}};
}

bool isViewableContentType(const std::optional<QString>& contentType) {
    if (!contentType)
        return true;
    const QString type = contentType->toLower();
    // WebP is excluded from images: "image/png" is viewable, while "image/webp" and
    // "application/pdf" are not.
    return type.contains("text") || type.contains("json") || type.contains("html") ||
           (type.contains("image/") && !type.contains("webp")) || type.contains("video/mp4") ||
           type.contains("audio");
}

} // namespace zelvan::TypedAddress
