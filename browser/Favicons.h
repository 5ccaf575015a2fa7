#pragma once
// Site icons for the address field: the icon service's address for a host, and a small cache of
// the icons already fetched.

#include <QHash>
#include <QImage>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace zelvan::Favicons {

// The icon service: ZELVAN_ICON_SERVICE, else the default over HTTPS. It answers
// "/s2/favicons?sz=64&domain_url=<host>" with an image of about 64 pixels.
QUrl iconService();

// The request address of a host's icon; empty when it cannot be formed.
QUrl iconAddress(const QString& host, const QUrl& service = iconService());

// Icons by host, at most `capacity` hosts: a full cache drops its oldest host before it takes
// another.
class Cache {
public:
    static constexpr int capacity = 10;
    std::optional<QImage> find(const QString& host) const;
    bool contains(const QString& host) const { return icons_.contains(host); }
    int size() const { return int(icons_.size()); }
    // Drops the oldest host when the cache is full.
    void makeRoom();
    void insert(const QString& host, const QImage& icon);

private:
    QHash<QString, QImage> icons_;
    QStringList order_;  // hosts, oldest first
};

}  // namespace zelvan::Favicons
