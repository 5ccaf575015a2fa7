#include "browser/BrowserVC.h"

#include "browser/BrowserEvent.h"
#include "browser/BrowserService.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvan {

BrowserVC::BrowserVC(BrowserWindowController* controller) : controller_(controller) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

BrowserVC::~BrowserVC() {
    stopObservingCapture();
}

BrowserWindow* BrowserVC::browserWindow() const {
    return controller_ ? controller_->window() : nullptr;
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
    if (ExamScreen::shared().isExamEnded()) {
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
    buildEndAccessory();
    browserToolBar->textFieldSearch->setText(url_ ? url_->toString() : QString());

    webView = new WebView(this, this);
    layout()->addWidget(webView);

    if (url_) {
        setTitle(url_->host().isEmpty() ? QString("Webpage") : url_->host());
        webView->load(*url_);
    } else if (isFirstTab && !event.withURL) {
        isExamModeTab_ = true;
        browserToolBar->buttonBack->setEnabled(false);
        browserToolBar->buttonForward->setEnabled(false);
        browserToolBar->buttonRefresh->setEnabled(false);
        ExamModeBridge::shared().loadExamPage(webView);
    }

    if (!event.canRecordScreen) {
        if (Publishable<bool>* recording = BrowserService::shared().captureState()) {
            QPointer<WebView> view(webView);
            observing_ = true;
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
    buttonEnd->setGeometry(4, 4, 90, 28);
    buttonEnd->setCursor(Qt::PointingHandCursor);
    // The theme colour (system orange) with white bold text.
    buttonEnd->setStyleSheet(
        "QPushButton { background-color: rgb(255,149,0); color: white; border: none; border-radius: 8px;"
        " font-weight: bold; font-size: 18px; }");
    connect(buttonEnd, &QPushButton::clicked, this, &BrowserVC::didTappedEnd);
    labelRemainingTime = new QLabel(ExamScreen::shared().remainingTimeText(), endAccessory);
    labelRemainingTime->setObjectName("labelRemainingTime");
    labelRemainingTime->setTextFormat(Qt::PlainText);
    labelRemainingTime->setStyleSheet(
        "QLabel { font-weight: bold; font-size: 13px; color: rgb(110,110,115); }");
    labelRemainingTime->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    labelRemainingTime->setGeometry(4 + 90 + 8, 0, 320 - (4 + 90 + 8) - 1, 36);
    labelRemainingTime->setVisible(event.eventType != 3);
    browserToolBar->setAccessory(endAccessory);
}

void BrowserVC::didTappedBack() {
    if (webView)
        webView->back();
}
void BrowserVC::didTappedForward() {
    if (webView)
        webView->forward();
}
void BrowserVC::didTappedRefresh() {
    if (webView)
        webView->reload();
}
void BrowserVC::didTappedEnd() {
    ExamScreen::shared().confirmEndExam(tabWindow());
}

void BrowserVC::openTab(const QUrl& url) {
    if (controller_)
        controller_->openTab(url);
}

void BrowserVC::setLoading(bool loading) {
    if (auto* field = searchField())
        field->setLoading(loading);
    if (!loading && isFirstTab) {
        isFirstTab = false;
        if (!BrowserEvent::current().withURL)
            ExamModeBridge::shared().requestExamData(this);
    }
}

void BrowserVC::denyNavigation(const QUrl& url) {
    ZLOG("Permission not allowed for url `" + url.toString() + "`");
    const QUrl denied = WebView::bundlePage("403");
    if (webView && !denied.isEmpty())
        webView->load(denied);
    setLoading(false);
}

void BrowserVC::submit(const QString& text) {
    const QUrl address = QUrl::fromUserInput(text);
    if (address.isValid() && webView)
        webView->load(address);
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
