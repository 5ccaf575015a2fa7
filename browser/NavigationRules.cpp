/*
 * Decides which addresses a tab may show. Schemes are checked first: script, data, source and blob
 * addresses are refused, local files must lie inside the resources folder, and only blank and
 * srcdoc about pages pass. For http(s), a static resource loaded by a page passes from any host,
 * and the event's host passes whole. Any other host must match an allowed-website entry, either a
 * trailing-"*" wildcard path or an exact path. The two-argument isAllowed reads the current event
 * for those lists.
 */
#include "browser/NavigationRules.h"

#include "browser/BrowserEvent.h"
#include "core/GlobalConstants.h"

#include <QDir>

namespace zelvan::NavigationRules {

QString urlPath(const QUrl& url) {
    QString p = url.path(QUrl::FullyDecoded);
    // Trailing slashes are trimmed but the root stays: "/a/b//" gives "/a/b", "/" stays "/".
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return p;
}

QString pathExtension(const QUrl& url) {
    const QString path = urlPath(url);
    const QString last = path.mid(path.lastIndexOf('/') + 1);
    const int dot = last.lastIndexOf('.');
    // No dot, or only a leading one, gives no extension: ".htaccess" gives "", "a.tar.gz" gives
    // "gz".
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
    // cleanPath folds ".." before the prefix test. The added "/" keeps a folder "/res" from
    // matching "/resources/x".
    return !folder.isEmpty() && path.startsWith(folder + "/");
}

namespace {
// Addresses that carry their page with them or show another page's insides: they never go
// through the host rules.
bool isRefusedScheme(const QString& scheme) {
    return scheme == "javascript" || scheme == "data" || scheme == "view-source" || scheme == "blob";
}

// The engine's own documents: blank and inline frame documents.
bool isEngineDocument(const QUrl& url) {
    const QString text = url.toString();
    return text == "about:blank" || text == "about:srcdoc";
}

bool pathsEqual(const QString& a, const QString& b) {
    auto norm = [](const QString& p) { return p == "/" ? QString() : p; };
    return norm(a) == norm(b);
}
} // namespace

bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main,
               const std::optional<QUrl>& eventURL, const QList<QUrl>& allowedWebsite) {
    // Without a target there is nothing to refuse.
    if (!target)
        return true;
    const QString scheme = target->scheme().toLower();
    if (isRefusedScheme(scheme))
        return false;
    // Local files: only the application's own pages; the rest of the disk is foreign.
    if (scheme == "file")
        return isBundledFile(*target);
    if (scheme == "about")
        return isEngineDocument(*target);
    // Nothing but the web: an address of any other scheme (mail, telephone, shell, this
    // application's own launch links, a custom handler) would be handed to the desktop.
    if (scheme != "http" && scheme != "https")
        return false;
    const QString host = target->host();
    if (host.isEmpty())
        return false;
    if (main && isStaticResourceExtension(pathExtension(*target)))
        return true;

    QList<QUrl> sameHost;
    for (const QUrl& entry : allowedWebsite)
        if (entry.host() == host)
            sameHost.append(entry);

    // This check comes before the entry lookup, so every path on the event's host passes even with
    // no matching entries.
    if (eventURL && eventURL->host() == host)
        return true;
    if (sameHost.isEmpty())
        return false;

    const QString targetPath = urlPath(*target);
    for (const QUrl& entry : sameHost) {
        const QString text = entry.toString(QUrl::FullyEncoded);
        // Only entries ending in "*" are wildcards, tested on their fully encoded text.
        if (!text.endsWith('*'))
            continue;
        const QUrl wildcard(text.left(text.size() - 1));
        if (!wildcard.isValid())
            continue;
        const QString wPath = urlPath(wildcard);
        QString tPath = targetPath;
        // Root and empty paths are made to compare alike in both directions before the containment
        // test.
        if (wPath == "/" && tPath.isEmpty())
            tPath = "/";
        if (wPath.isEmpty() && tPath == "/")
            tPath.clear();
        if (tPath.contains(wPath))
            return true;
    }
    // Exact entries match only the same path, with "/" and "" counted equal.
    for (const QUrl& entry : sameHost)
        if (pathsEqual(urlPath(entry), targetPath))
            return true;
    return false;
}

bool isLoadableScheme(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return scheme == "http" || scheme == "https" || isBundledFile(url) || isEngineDocument(url);
}

bool isEngineFrameScheme(const QString& scheme) {
    const QString s = scheme.toLower();
    return s == "about" || s == "data" || s == "blob" || s == "chrome-extension" || s == "chrome-error" ||
           s == "chrome" || s == "qrc";
}

bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main) {
    // The event is read on every call, so a change of event takes effect on the next check.
    const BrowserEvent event = BrowserEvent::current();
    return isAllowed(target, main, event.url, event.allowedWebsite);
}

} // namespace zelvan::NavigationRules
