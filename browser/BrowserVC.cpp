#include "browser/BrowserVC.h"

#include "browser/AllowedWebsites.h"
#include "browser/BrowserEvent.h"
#include "browser/BrowserService.h"
#include "browser/BrowserWindow.h"
#include "browser/Calculator.h"
#include "browser/DownloadManager.h"
#include "browser/DownloadsPopover.h"
#include "browser/Handoffs.h"
#include "browser/NavigationRules.h"
#include "browser/TypedAddress.h"
#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineHistory>

namespace zelvan {

namespace {
const char* kProbeUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/12.1 Safari/605.1.15";
constexpr std::chrono::seconds kProbeTimeout{60};
} // namespace

BrowserVC::BrowserVC(BrowserWindowController* controller)
    : controller_(controller), host_(controller->host()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

BrowserVC::~BrowserVC() {
    cancelProbe();
    stopObservingCapture();
}

BrowserWindow* BrowserVC::browserWindow() const {
    return controller_ ? controller_->window() : nullptr;
}

void BrowserVC::showRemainingTime(const QString& text) {
    if (!labelRemainingTime)
        return;
    labelRemainingTime->setText(text);
    // The accessible name says what the label is, so its text goes to the description.
    labelRemainingTime->setAccessibleDescription(text);
}

QWidget* BrowserVC::tabWindow() {
    BrowserWindow* w = browserWindow();
    return w ? static_cast<QWidget*>(w) : this;
}

void BrowserVC::setTitle(const std::optional<QString>& title) {
    title_ = title.value_or("Website");
    if (BrowserWindow* w = browserWindow())
        w->setTabTitle(title_);
    emit titleChanged(title_);
}

HypherLinkOverView* BrowserVC::hypherLinkOverView() {
    if (!overlay_)
        overlay_ = new HypherLinkOverView();
    return overlay_;
}

WebSearchField* BrowserVC::searchField() {
    return browserToolBar ? browserToolBar->textFieldSearch : nullptr;
}

void BrowserVC::resizeEvent(QResizeEvent* event) {
    ui::ViewController::resizeEvent(event);
    if (overlay_ && overlay_->parentWidget() == this)
        overlay_->place();
}

void BrowserVC::viewDidAppear() {
    BrowserService::shared().setCurrentTab(this);
    if (host_.examScreen.isExamEnded()) {
        QPointer<BrowserWindow> w(browserWindow());
        Scheduler::shared().post([w] {
            if (w)
                w->leaveFullScreenAndClose();
        });
        return;
    }
    if (browserToolBar)
        return; // set up once
    setUp();
}

void BrowserVC::setUp() {
    BrowserWindow* window = browserWindow();
    if (!window)
        qFatal("Unable to get window of the browser!");
    if (!window->toolbar())
        qFatal("Unable to get browser tool bar view");
    const BrowserEvent event = BrowserEvent::current();

    browserToolBar = window->toolbar();
    connect(browserToolBar->buttonBack, &QPushButton::clicked, this, &BrowserVC::didTappedBack);
    connect(browserToolBar->buttonForward, &QPushButton::clicked, this, &BrowserVC::didTappedForward);
    connect(browserToolBar->buttonRefresh, &QPushButton::clicked, this, &BrowserVC::didTappedRefresh);
    browserToolBar->textFieldSearch->delegate = this;
    browserToolBar->bindTools(event);
    auto bind = [this](QPushButton* button, void (BrowserVC::*action)()) {
        if (button)
            connect(button, &QPushButton::clicked, this, action);
    };
    bind(browserToolBar->buttonCalculator, &BrowserVC::didTappedCalculator);
    bind(browserToolBar->buttonChat, &BrowserVC::didTappedChat);
    bind(browserToolBar->buttonAllowedWebsites, &BrowserVC::didTappedAllowedWebsitesButton);
    bind(browserToolBar->buttonWord, &BrowserVC::didTappedWord);
    bind(browserToolBar->buttonExcel, &BrowserVC::didTappedExcel);
    bind(browserToolBar->buttonQR, &BrowserVC::didTappedQRButton);
    bind(browserToolBar->buttonDownloads, &BrowserVC::didTappedDownloads);
    buildEndAccessory();
    browserToolBar->textFieldSearch->showAddress(url_.value_or(QUrl()));

    webView = new WebView(this, host_, this);
    layout()->addWidget(webView);
    // A tab that appears while the screen is captured shows the capture page first: its own
    // address is loaded once the capture has ended.
    if (!event.canRecordScreen && BrowserService::shared().isScreenCaptured())
        webView->setCaptureState(true);

    if (url_) {
        setTitle(url_->host().isEmpty() ? QString("Webpage") : url_->host());
        if (DownloadManager::shared().takeViewing(*url_)) {
            // A finished download the student opened from the list: this tab alone may show that
            // file. It has no history and is not reloaded (its file is no page of the rules).
            browserToolBar->buttonBack->setEnabled(false);
            browserToolBar->buttonForward->setEnabled(false);
            browserToolBar->buttonRefresh->setEnabled(false);
            webView->showFile(*url_);
        } else {
            webView->load(*url_);
        }
    } else if (isFirstTab && !event.withURL) {
        isExamModeTab_ = true;
        browserToolBar->buttonBack->setEnabled(false);
        browserToolBar->buttonForward->setEnabled(false);
        browserToolBar->buttonRefresh->setEnabled(false);
        // The exam page stays in its tab: the address field only shows where it is.
        browserToolBar->textFieldSearch->textField->setReadOnly(true);
        // The first load of the exam page asks for the exam data (setLoading); a later document
        // of it (the page back after the capture page) gets the data it had again. Counted from
        // the documents themselves: the page that back() brings in after the capture page can
        // arrive without the engine's loadFinished.
        auto loads = std::make_shared<int>(0);
        connect(webView, &WebView::documentLoaded, this, [this, loads](const QUrl& url) {
            if (url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) != WebView::bundlePage("InAppExam"))
                return;
            if (++*loads > 1)
                host_.examMode.examPageShownAgain(this);
        });
        host_.examMode.loadExamPage(webView);
    }

    if (!event.canRecordScreen) {
        if (Publishable<bool>* recording = BrowserService::shared().captureState()) {
            QPointer<WebView> view(webView);
            observing_ = true;
            // (A tab that shows a saved file gets that file back once the capture has ended.)
            recording->addObserver(this, [view](const bool& capturing) {
                if (view)
                    view->setCaptureState(capturing);
            });
        }
    }
}

void BrowserVC::buildEndAccessory() {
    if (endAccessory)
        return;
    const BrowserEvent event = BrowserEvent::current();
    endAccessory = new QWidget(this);
    endAccessory->setObjectName("endAccessory");
    endAccessory->setFixedSize(320, 36);
    buttonEnd = new QPushButton("End", endAccessory);
    buttonEnd->setObjectName("buttonEnd");
    buttonEnd->setAccessibleName("End");
    buttonEnd->setGeometry(4, 4, 90, 28);
    buttonEnd->setCursor(Qt::PointingHandCursor);
    // The theme colour (system orange) with white bold text.
    buttonEnd->setStyleSheet(
        "QPushButton { background-color: rgb(255,149,0); color: white; border: none; border-radius: 8px;"
        " font-weight: bold; font-size: 18px; }");
    connect(buttonEnd, &QPushButton::clicked, this, &BrowserVC::didTappedEnd);
    labelRemainingTime = new QLabel(endAccessory);
    labelRemainingTime->setObjectName("labelRemainingTime");
    labelRemainingTime->setAccessibleName("Remaining time");
    showRemainingTime(host_.examScreen.remainingTimeText());
    labelRemainingTime->setTextFormat(Qt::PlainText);
    labelRemainingTime->setStyleSheet(
        "QLabel { font-weight: bold; font-size: 13px; color: rgb(110,110,115); }");
    labelRemainingTime->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    labelRemainingTime->setGeometry(4 + 90 + 8, 0, 320 - (4 + 90 + 8) - 1, 36);
    labelRemainingTime->setVisible(event.eventType != 3);
    browserToolBar->setAccessory(endAccessory);
}

void BrowserVC::didTappedBack() {
    if (!webView)
        return;
    if (webView->isShowingCaptureOnly()) {
        WebView::refuseWhileCaptured(webView->history()->backItem().url());
        return;
    }
    webView->back();
}
void BrowserVC::didTappedForward() {
    if (!webView)
        return;
    if (webView->isShowingCaptureOnly()) {
        WebView::refuseWhileCaptured(webView->history()->forwardItem().url());
        return;
    }
    webView->forward();
}
void BrowserVC::didTappedRefresh() {
    if (webView)
        webView->reload();
}
void BrowserVC::didTappedEnd() {
    host_.examScreen.confirmEndExam(tabWindow());
}

void BrowserVC::didTappedCalculator() {
    CalculatorVC::show(tabWindow());
}
void BrowserVC::didTappedChat() {
    host_.chat.show(tabWindow());
}
void BrowserVC::didTappedAllowedWebsitesButton() {
    AllowedWebsitesVC::show(tabWindow());
}
void BrowserVC::didTappedWord() {
    host_.examScreen.openWordFile();
}
void BrowserVC::didTappedExcel() {
    host_.examScreen.openExcelFile();
}
void BrowserVC::didTappedQRButton() {
    if (BrowserEvent::current().mobile)
        host_.examScreen.showPairingCode();
}

void BrowserVC::didTappedDownloads() {
    // One list for the process, shown under the button of the tab that asks.
    static QPointer<DownloadsPopover> popover;
    if (!popover) {
        popover = new DownloadsPopover(DownloadManager::shared());
        // A finished file the browser shows opens as a tab of the exam browser.
        connect(popover, &DownloadsPopover::viewRequested, popover,
                [](const QUrl& file) { BrowserService::shared().open(file); });
    }
    popover->showBelow(browserToolBar ? browserToolBar->buttonDownloads : nullptr);
}

void BrowserVC::openTab(const QUrl& url) {
    if (BrowserService::shared().isScreenCaptured() || (webView && webView->isShowingCaptureOnly())) {
        WebView::refuseWhileCaptured(url);
        return;
    }
    if (controller_)
        controller_->openTab(url);
}

void BrowserVC::setLoading(bool loading) {
    if (auto* field = searchField())
        field->setLoading(loading);
    // The capture page is not the tab's first page: the exam data waits for the real one.
    if (!loading && isFirstTab && !(webView && webView->isShowingCaptureOnly())) {
        isFirstTab = false;
        if (!BrowserEvent::current().withURL)
            host_.examMode.requestExamData(this);
    }
}

void BrowserVC::denyNavigation(const QUrl& url) {
    showDenied(url.toString());
}

void BrowserVC::showDenied(const QString& address) {
    ZLOG("Permission not allowed for url `" + address + "`");
    const QUrl denied = WebView::bundlePage("403");
    if (webView && !denied.isEmpty())
        webView->load(denied);
    setLoading(false);
}

void BrowserVC::submit(const QString& text) {
    if (!webView)
        return;
    const TypedAddress::Result typed = TypedAddress::interpret(text);
    if (typed.kind == TypedAddress::Result::Kind::none)
        return;
    if (typed.kind == TypedAddress::Result::Kind::unreadable) {
        if (webView->isShowingCaptureOnly() || isExamModeTab_) {
            // Nothing replaces the capture page or the exam page.
            ZLOG("Permission not allowed for url `" + typed.tried + "`");
            return;
        }
        showDenied(typed.tried);
        return;
    }
    const QUrl address = typed.url;
    if (webView->isShowingCaptureOnly()) {
        WebView::refuseWhileCaptured(address);
        return;
    }
    // The exam page never leaves its tab: what is typed there opens in a tab of its own (which
    // applies the address rules).
    if (isExamModeTab_) {
        openTab(address);
        return;
    }
    // The address rules come first: a denied address is never requested, not even probed. The
    // static-resource exemption is for pages' subresources only, never for a typed address.
    if (!NavigationRules::isAllowed(address, std::nullopt)) {
        denyNavigation(address);
        return;
    }
    cancelProbe();
    const QString scheme = address.scheme();
    if (scheme != "http" && scheme != "https") {
        // A bundled page: nothing to ask a server about.
        webView->load(address);
        return;
    }

    if (!probeNetwork_)
        probeNetwork_ = new QNetworkAccessManager(this);
    QNetworkRequest request(address);
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(kProbeUserAgent));
    QNetworkReply* reply = probeNetwork_->head(request);
    searchTask_ = reply;
    QPointer<QNetworkReply> watched(reply);
    probeTimeout_ = Scheduler::shared().after(std::chrono::duration_cast<Millis>(kProbeTimeout), [watched] {
        if (watched)
            watched->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, address] { probeAnswered(reply, address); });
}

void BrowserVC::cancelProbe() {
    if (probeTimeout_) {
        Scheduler::shared().cancel(probeTimeout_);
        probeTimeout_ = 0;
    }
    if (QNetworkReply* task = searchTask_) {
        searchTask_ = nullptr;
        task->disconnect(this);
        task->abort();
        task->deleteLater();
    }
}

void BrowserVC::probeAnswered(QNetworkReply* reply, const QUrl& address) {
    reply->deleteLater();
    if (reply != searchTask_)
        return;
    searchTask_ = nullptr;
    if (probeTimeout_) {
        Scheduler::shared().cancel(probeTimeout_);
        probeTimeout_ = 0;
    }
    const bool isHttp = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    std::optional<QString> contentType;
    if (reply->hasRawHeader("Content-Type"))
        contentType = QString::fromLatin1(reply->rawHeader("Content-Type"));
    if (!webView)
        return;
    if (webView->isShowingCaptureOnly()) {
        WebView::refuseWhileCaptured(address);
        return;
    }
    webView->load(address);
    if (!isHttp || !TypedAddress::isViewableContentType(contentType))
        host_.downloads.present(address, this);
}

void BrowserVC::stopObservingCapture() {
    if (!observing_)
        return;
    observing_ = false;
    if (Publishable<bool>* recording =
            BrowserService::exists() ? BrowserService::shared().captureState() : nullptr)
        recording->removeObserver(this);
}

} // namespace zelvan
