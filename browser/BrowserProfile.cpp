#include "browser/BrowserProfile.h"

#include "browser/BrowserVC.h"
#include "browser/Handoffs.h"
#include "browser/WebView.h"

#include <QCoreApplication>
#include <QNetworkCookie>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace zelvan {

BrowserCookies& BrowserCookies::shared() {
    static BrowserCookies* jar = new BrowserCookies;
    return *jar;
}

QWebEngineProfile* browserProfile() {
    static QWebEngineProfile* profile = [] {
        // Off the record: no page data survives the process.
        auto* p = new QWebEngineProfile(QCoreApplication::instance());
        p->setHttpUserAgent(browserUserAgent);
        p->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
        p->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        // PDF documents are shown in the tab (pdf is a viewable kind).
        p->settings()->setAttribute(QWebEngineSettings::PluginsEnabled, true);
        p->settings()->setAttribute(QWebEngineSettings::PdfViewerEnabled, true);
        // Every cookie a response sets is kept for the application's own requests.
        auto* store = p->cookieStore();
        QObject::connect(store, &QWebEngineCookieStore::cookieAdded, &BrowserCookies::shared(),
                         [](const QNetworkCookie& c) { BrowserCookies::shared().store(c); });
        QObject::connect(store, &QWebEngineCookieStore::cookieRemoved, &BrowserCookies::shared(),
                         [](const QNetworkCookie& c) { BrowserCookies::shared().forget(c); });
        store->loadAllCookies();
        // A response that the engine would save as a file goes to the download prompt instead.
        QObject::connect(p, &QWebEngineProfile::downloadRequested, p, [](QWebEngineDownloadRequest* d) {
            const QUrl url = d->url();
            auto* view = d->page() ? qobject_cast<WebView*>(QWebEngineView::forPage(d->page())) : nullptr;
            d->cancel();
            BrowserVC* tab = view ? dynamic_cast<BrowserVC*>(view->delegate()) : nullptr;
            DownloadPrompt::shared().present(url, tab);
        });
        return p;
    }();
    return profile;
}

} // namespace zelvan
