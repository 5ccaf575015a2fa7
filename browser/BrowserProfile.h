#pragma once
// The web profile every tab uses (fixed user agent, nothing kept on disk) and the cookie
// store that downloads share with the pages.

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QStringList>
#include <QWebEngineUrlRequestInterceptor>

class QWebEngineProfile;

namespace zelvan {

inline constexpr const char* browserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/12.1 Safari/605.1.15";

// Cookies set by pages, for requests the application makes on the page's behalf (downloads).
class BrowserCookies : public QNetworkCookieJar {
    Q_OBJECT
public:
    static BrowserCookies& shared();
    void store(const QNetworkCookie& cookie) { insertCookie(cookie); }
    void forget(const QNetworkCookie& cookie) { deleteCookie(cookie); }
    QList<QNetworkCookie> all() const { return allCookies(); }
};

// Created on first use (needs the application object); kept for the process. It hands no
// address to the desktop (unknown schemes are refused) and its request guard keeps the tabs'
// own pages off refused hosts.
QWebEngineProfile* browserProfile();

// The last line before a request leaves: a tab's page (main frame) is never requested from a
// host the address rules refuse, nor with a scheme a tab does not load, unless the tab's
// navigation policy let that navigation through (lenient server redirects and script
// navigations). Subresources and frames are not its business.
class BrowserRequestGuard : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    static BrowserRequestGuard& shared();
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    // The navigation policy let a page of a refused host through (once).
    void admitOnce(const QUrl& url);

private:
    explicit BrowserRequestGuard(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}
    QStringList admitted_;
};

} // namespace zelvan
