#include "browser/NavigationRules.h"

#include "browser/BrowserEvent.h"
#include "core/GlobalConstants.h"

#include <QDir>

namespace zelvan::NavigationRules {

QString urlPath(const QUrl& url) {
    QString p = url.path(QUrl::FullyDecoded);
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return p;
}

QString pathExtension(const QUrl& url) {
    const QString path = urlPath(url);
    const QString last = path.mid(path.lastIndexOf('/') + 1);
    const int dot = last.lastIndexOf('.');
    if (dot <= 0)
        return {};
    return last.mid(dot + 1);
}

bool isStaticResourceExtension(const QString& ext) {
    return !ext.isEmpty() && GlobalConstants::webResourceExtensions().contains(ext, Qt::CaseSensitive);
}

bool isViewableExtension(const QString& ext) {
    return !ext.isEmpty() && GlobalConstants::isPageExtension(ext);
}

bool isBundledFile(const QUrl& url) {
    if (url.scheme().toLower() != "file" || !url.host().isEmpty())
        return false;
    const QString folder = QDir::cleanPath(GlobalConstants::resourcesFolder());
    const QString path = QDir::cleanPath(url.toLocalFile());
    return !folder.isEmpty() && path.startsWith(folder + "/");
}

namespace {
// Addresses that carry their page with them or show another page's insides: they never go
// through the host rules.
bool isRefusedScheme(const QString& scheme) {
    return scheme == "javascript" || scheme == "data" || scheme == "view-source" || scheme == "blob";
}

bool pathsEqual(const QString& a, const QString& b) {
    auto norm = [](const QString& p) { return p == "/" ? QString() : p; };
    return norm(a) == norm(b);
}
} // namespace

bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main,
               const std::optional<QUrl>& eventURL, const QList<QUrl>& allowedWebsite) {
    if (!target)
        return true;
    const QString scheme = target->scheme().toLower();
    if (isRefusedScheme(scheme))
        return false;
    // Local files: only the application's own pages; the rest of the disk is foreign.
    if (scheme == "file")
        return isBundledFile(*target);
    const QString host = target->host();
    if (host.isEmpty())
        return true;
    if (main && isStaticResourceExtension(pathExtension(*target)))
        return true;

    QList<QUrl> sameHost;
    for (const QUrl& entry : allowedWebsite)
        if (entry.host() == host)
            sameHost.append(entry);

    if (eventURL && eventURL->host() == host)
        return true;
    if (sameHost.isEmpty())
        return false;

    const QString targetPath = urlPath(*target);
    for (const QUrl& entry : sameHost) {
        const QString text = entry.toString(QUrl::FullyEncoded);
        if (!text.endsWith('*'))
            continue;
        const QUrl wildcard(text.left(text.size() - 1));
        if (!wildcard.isValid())
            continue;
        const QString wPath = urlPath(wildcard);
        QString tPath = targetPath;
        if (wPath == "/" && tPath.isEmpty())
            tPath = "/";
        if (wPath.isEmpty() && tPath == "/")
            tPath.clear();
        if (tPath.contains(wPath))
            return true;
    }
    for (const QUrl& entry : sameHost)
        if (pathsEqual(urlPath(entry), targetPath))
            return true;
    return false;
}

bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main) {
    const BrowserEvent event = BrowserEvent::current();
    return isAllowed(target, main, event.url, event.allowedWebsite);
}

} // namespace zelvan::NavigationRules
