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

// Whether a tab may show target. main is the page the navigation starts from (absent for
// addresses loaded by the system); eventURL is the event's exam address; allowedWebsite the
// event's allowed websites.
bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main,
               const std::optional<QUrl>& eventURL, const QList<QUrl>& allowedWebsite);

// The same, against the current event.
bool isAllowed(const std::optional<QUrl>& target, const std::optional<QUrl>& main);

} // namespace zelvan::NavigationRules
