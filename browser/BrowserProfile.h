#pragma once
// The web profile every tab uses (fixed user agent, nothing kept on disk) and the cookie
// store that downloads share with the pages.

#include <QNetworkCookie>
#include <QNetworkCookieJar>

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

// Created on first use (needs the application object); kept for the process.
QWebEngineProfile* browserProfile();

} // namespace zelvan
