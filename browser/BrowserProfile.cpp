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
#include <QWebEngineUrlRequestInfo>

namespace zelvan {

BrowserCookies& BrowserCookies::shared() {
    static BrowserCookies* jar = new BrowserCookies;
    return *jar;
}

BrowserRequestGuard& BrowserRequestGuard::shared() {
    static BrowserRequestGuard* guard = new BrowserRequestGuard(QCoreApplication::instance());
    return *guard;
}

namespace {
QString admissionKey(const QUrl& url) {
    return url.adjusted(QUrl::RemoveFragment).toString(QUrl::FullyEncoded);
}
} // namespace

void BrowserRequestGuard::admitOnce(const QUrl& url) {
    admitted_.append(admissionKey(url));
    while (admitted_.size() > 64)
        admitted_.removeFirst();
}

void BrowserRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
    if (info.resourceType() != QWebEngineUrlRequestInfo::ResourceTypeMainFrame)
        return;
    const QUrl url = info.requestUrl();
    if (NavigationRules::isLoadableScheme(url) && NavigationRules::isAllowed(url, std::nullopt))
        return;
    if (admitted_.removeOne(admissionKey(url)))
        return;
    ZLOG("Request blocked: `" + url.toString() + "`");
    info.block(true);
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
        // No address ever goes from a page to the desktop's handlers (mail, telephone, shell,
        // this program's own launch links).
        p->settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
        p->setUrlRequestInterceptor(&BrowserRequestGuard::shared());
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
            if (view && view->isShowingCaptureOnly()) {
                WebView::refuseWhileCaptured(url);
                return;
            }
            if (!NavigationRules::isAllowed(url, std::nullopt)) {
                if (view && view->delegate())
                    view->delegate()->denyNavigation(url);
                else
                    ZLOG("Permission not allowed for url `" + url.toString() + "`");
                return;
            }
            BrowserVC* tab = view ? dynamic_cast<BrowserVC*>(view->delegate()) : nullptr;
            (view ? view->host() : BrowserHost::builtIn()).downloads.present(url, tab);
        });
        return p;
    }();
    return profile;
}

} // namespace zelvan
