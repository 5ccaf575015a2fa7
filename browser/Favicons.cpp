/*
 * Forms the icon service's request address for a host and keeps a small cache of fetched icons.
 * The cache pairs a hash of host to image with a list of hosts in insertion order. Inserting a new
 * host first evicts from the front of that list, so the two containers always hold the same hosts.
 */
#include "browser/Favicons.h"

#include <QUrlQuery>

namespace zelvan::Favicons {

QUrl iconService() {
    const QByteArray configured = qgetenv("ZELVAN_ICON_SERVICE");
    // An unset or empty variable falls back to the built-in default service.
    return QUrl(configured.isEmpty() ? QStringLiteral("https://www.google.com/")
                                     : QString::fromUtf8(configured));
}

QUrl iconAddress(const QString& host, const QUrl& service) {
    // An empty URL means no address could be formed: an empty host, or a service without a scheme
    // or host.
    if (host.isEmpty() || !service.isValid() || service.scheme().isEmpty() || service.host().isEmpty())
        return {};
    QUrl url = service;
    url.setPath("/s2/favicons");
    // The service's own path and query are replaced. The host is percent-encoded except for dots,
    // colons and brackets, so "a b.org" becomes "a%20b.org" while "[::1]:8080" stays readable.
    url.setQuery("sz=64&domain_url=" + QString::fromLatin1(QUrl::toPercentEncoding(host, ".:[]")),
                 QUrl::StrictMode);
    if (!url.isValid()) return {};
    return url;
}

std::optional<QImage> Cache::find(const QString& host) const {
    const auto it = icons_.constFind(host);
    if (it == icons_.constEnd()) return std::nullopt;
    return *it;
}

void Cache::makeRoom() {
    while (order_.size() >= capacity) icons_.remove(order_.takeFirst());
}

void Cache::insert(const QString& host, const QImage& icon) {
    // Replacing an icon for a known host keeps that host's place in order_. Eviction therefore
    // follows first insertion, not last use.
    if (!icons_.contains(host)) {
        makeRoom();
        order_.append(host);
    }
    icons_.insert(host, icon);
}

}  // namespace zelvan::Favicons
