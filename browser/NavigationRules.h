#pragma once
// Address rules of the lockdown browser: which addresses a tab may show, which files a tab
// can display, and the platform-style URL path the rules compare.

#include <QList>
#include <QString>
#include <QUrl>
#include <optional>

namespace zelvan::NavigationRules {

// Percent-decoded path without a trailing slash, except for the root "/"; "" when the URL has no path.
QString urlPath(const QUrl& url);
// The extension of the last path component ("" when none).
QString pathExtension(const QUrl& url);

// Static resources of a page (compared exactly, case-sensitive).
bool isStaticResourceExtension(const QString& ext);
// Files a tab shows itself (compared lower-cased).
bool isViewableExtension(const QString& ext);

// A file address inside the application's resources folder (the bundled pages).
bool isBundledFile(const QUrl& url);

// Whether a tab may show target. Only http(s) addresses under the host rules, the bundled pages
// and the engine's blank and inline-frame documents pass; every other scheme is refused (it would
// go to the desktop). main is the allowed page that loads target as a subresource: only then do
// static resources (scripts, styles, pictures, fonts) pass from any host. Navigations, typed
// addresses, links, downloads and probes never give a main.
bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main,
               const std::optional<QUrl>& eventURL, const QList<QUrl>& allowedWebsite);

// Addresses a tab's own page may be: http(s), the bundled pages, about:blank and about:srcdoc.
bool isLoadableScheme(const QUrl& url);
// Schemes of documents the engine itself puts into frames (inline, blank, data and blob frames,
// the PDF viewer, error pages).
bool isEngineFrameScheme(const QString& scheme);

// The same, against the current event.
bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main);

} // namespace zelvan::NavigationRules
