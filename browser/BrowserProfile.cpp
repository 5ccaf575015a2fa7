#include "browser/BrowserProfile.h"

#include "browser/BrowserVC.h"
#include "browser/Handoffs.h"
#include "browser/NavigationRules.h"
#include "browser/WebView.h"
#include "core/Logger.h"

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
        // A response that the engine would save as a file goes to the download prompt instead,
        // under the same address rules as a link to a file: a refused address is denied.
        QObject::connect(p, &QWebEngineProfile::downloadRequested, p, [](QWebEngineDownloadRequest* d) {
            const QUrl url = d->url();
            auto* view = d->page() ? qobject_cast<WebView*>(QWebEngineView::forPage(d->page())) : nullptr;
            d->cancel();
            const QUrl current = d->page() ? d->page()->url() : QUrl();
            if (!NavigationRules::isAllowed(url, current.isEmpty() ? std::nullopt
                                                                   : std::optional<QUrl>(current))) {
                if (view && view->delegate())
                    view->delegate()->denyNavigation(url);
                else
                    ZLOG("Permission not allowed for url `" + url.toString() + "`");
                return;
            }
            BrowserVC* tab = view ? dynamic_cast<BrowserVC*>(view->delegate()) : nullptr;
            DownloadPrompt::shared().present(url, tab);
        });
        return p;
    }();
    return profile;
}

} // namespace zelvan
