#include "browser/WebView.h"

#include "browser/BrowserEvent.h"
#include "browser/BrowserProfile.h"
#include "browser/BrowserToolBar.h"
#include "browser/BrowserVC.h"
#include "browser/Handoffs.h"
#include "browser/NavigationRules.h"
#include "browser/PageMessage.h"
#include "browser/PageScripts.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "ui/Window.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <iostream>

namespace zelvan {

// ---------------------------------------------------------------------------------------------
// Hovered-link overlay

HypherLinkOverView::HypherLinkOverView(QWidget* parent) : QFrame(parent) {
    setObjectName("hypherLinkOverView");
    setStyleSheet("#hypherLinkOverView { background: white; border: 1px solid rgb(205,205,205); }");
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 64));
    shadow->setBlurRadius(3);
    shadow->setOffset(0, 0);
    setGraphicsEffect(shadow);
    labelMessage = new QLabel(this);
    labelMessage->setTextFormat(Qt::PlainText);
    labelMessage->setStyleSheet("color: black; padding-left: 4px; padding-right: 4px;");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(labelMessage);
    hide();
}

void HypherLinkOverView::show(const QString& text, QWidget* view) {
    if (!parentWidget() && view)
        setParent(view);
    labelMessage->setText(text);
    place();
    QFrame::show();
    raise();
}

void HypherLinkOverView::place() {
    QWidget* view = parentWidget();
    if (!view)
        return;
    const int width = std::min(view->width(), labelMessage->sizeHint().width() + 2);
    setGeometry(0, view->height() - 22, std::max(width, 0), 22);
}

void HypherLinkOverView::remove() {
    labelMessage->clear();
    hide();
    setParent(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Script messages and the page

namespace {

const QStringList& examMessageNames() {
    static const QStringList names{"studentAnswers", "startRecording", "stopRecording", "fileUpload",
                                   "metadataAnswers"};
    return names;
}

} // namespace

const QStringList& WebView::messageHandlerNames() {
    static const QStringList names{"studentAnswers", "stopRecording",   "startRecording",
                                   "fileUpload",     "metadataAnswers", "newUrlDetected"};
    return names;
}

ScriptMessages::ScriptMessages(WebView* view) : QObject(view), view_(view) {}

void ScriptMessages::post(const QString& name, const QJsonValue& body) {
    view_->didReceiveScriptMessage(name, body);
}

void ScriptMessages::linkActivated(const QString& href, int button, bool ctrl, bool shift, bool alt,
                                   bool meta) {
    Qt::KeyboardModifiers mods;
    if (ctrl)
        mods |= Qt::ControlModifier;
    if (shift)
        mods |= Qt::ShiftModifier;
    if (alt)
        mods |= Qt::AltModifier;
    if (meta)
        mods |= Qt::MetaModifier;
    view_->didActivateLink(QUrl(href), button, mods);
}

void ScriptMessages::documentLoaded(const QString& href) {
    emit view_->documentLoaded(QUrl(href));
}

WebPage::WebPage(QWebEngineProfile* profile, WebView* view) : QWebEnginePage(profile, view), view_(view) {}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
    return view_->decideNavigation(url, type, isMainFrame);
}

QStringList WebPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) {
    const QStringList chosen = view_->chooseFiles(mode);
    emit view_->fileChooserAnswered(chosen);
    return chosen;
}

// ---------------------------------------------------------------------------------------------
// WebView

WebView::WebView(WebViewDelegate* delegate, const BrowserHost& host, QWidget* parent)
    : QWebEngineView(parent), delegate_(delegate), host_(host) {
    page_ = new WebPage(browserProfile(), this);
    setPage(page_);
    channel_ = new QWebChannel(page_);
    messages_ = new ScriptMessages(this);
    channel_->registerObject("zelvanMessages", messages_);
    page_->setWebChannel(channel_, QWebEngineScript::MainWorld);

    const bool strict = BrowserEvent::current().strictProctoring();
    for (const QWebEngineScript& script : PageScripts::forPage(messageHandlerNames(), strict))
        page_->scripts().insert(script);

    connect(page_, &QWebEnginePage::loadStarted, this, [this] {
        if (delegate_)
            delegate_->setLoading(true);
        armLoadTimeout();
    });
    connect(page_, &QWebEnginePage::loadFinished, this, [this](bool) { cancelLoadTimeout(); });
    connect(page_, &QWebEnginePage::loadingChanged, this, &WebView::onLoadingChanged);
    connect(page_, &QWebEnginePage::newWindowRequested, this, &WebView::onNewWindowRequested);
    connect(page_, &QWebEnginePage::urlChanged, this, &WebView::onUrlChanged);
    connect(page_, &QWebEnginePage::titleChanged, this, [this](const QString& t) {
        if (delegate_)
            delegate_->setTitle(t.isEmpty() ? std::nullopt : std::optional<QString>(t));
    });
    // Page elements may fill the view; the window itself keeps its state.
    connect(page_, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.accept(); });
}

WebView::~WebView() {
    cancelLoadTimeout();
}

void WebView::armLoadTimeout() {
    // A page load gets 60 seconds; then it is stopped and reported like any failed load.
    cancelLoadTimeout();
    QPointer<WebView> self(this);
    loadTimeout_ = Scheduler::shared().after(std::chrono::seconds(60), [self] {
        if (!self)
            return;
        self->loadTimeout_ = 0;
        self->stop();
        if (self->delegate_)
            self->delegate_->setLoading(false);
        const QString message = "Error: The request timed out.";
        ui::showStandardAlert(self->delegate_ ? self->delegate_->tabWindow() : self->window(),
                              QString("Loading Failed"), message);
        emit self->loadFailureShown(message);
    });
}

void WebView::cancelLoadTimeout() {
    if (loadTimeout_)
        Scheduler::shared().cancel(loadTimeout_);
    loadTimeout_ = 0;
}

QUrl WebView::bundlePage(const QString& name) {
    const QString path = GlobalConstants::resourcePath(name, "html");
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

void WebView::refuseWhileCaptured(const QUrl& url) {
    ZLOG("Navigation refused while the screen is being captured: `" + url.toString() + "`");
}

void WebView::load(const QUrl& url) {
    if (capturing_ && url != bundlePage("Rec")) {
        refuseWhileCaptured(url);
        return;
    }
    if (NavigationRules::isAllowed(url, std::nullopt)) {
        QWebEngineView::load(url);
    } else if (delegate_) {
        delegate_->denyNavigation(url);
    }
}

void WebView::showFile(const QUrl& file) {
    shownFile_ = file;
    BrowserRequestGuard::shared().admitOnce(file);
    QWebEngineView::load(file);
}

void WebView::setCaptureState(bool capturing) {
    const QUrl rec = bundlePage("Rec");
    if (rec.isEmpty())
        return;
    capturing_ = capturing;
    if (capturing) {
        if (url() != rec)
            load(rec);
        return;
    }
    if (url() != rec)
        return;
    if (shownFile_) {
        // The saved file comes back in place of the capture page itself: the address rules
        // would not let the history return to it.
        showFile(*shownFile_);
        return;
    }
    if (history()->canGoBack()) {
        back();
        return;
    }
    history()->clear();
    if (!delegate_) {
        ZLOG("The content view controller is not a BrowserVC");
    } else if (auto u = delegate_->url()) {
        load(*u);
        // The capture page stays in the history until the new page is in: clear it then.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(page_, &QWebEnginePage::loadFinished, this, [this, once](bool) {
            disconnect(*once);
            history()->clear();
        });
    } else if (delegate_->isExamModeTab()) {
        // The exam tab has no address of its own: its page is the bundled exam page.
        load(bundlePage("InAppExam"));
    } else {
        ZLOG("Unable to find url from content view");
    }
}

void WebView::quizCheck(const QUrl& url) {
    if (BrowserEvent::current().eventType != 3)
        return;
    ExamScreen& screen = host_.examScreen;
    if (!screen.isShown())
        return;
    const QString text = url.toString();
    if (text.contains("attempt.php?attempt")) {
        screen.startMonitoring();
    } else if (text.contains("review.php")) {
        screen.endExam();
    }
}

void WebView::denyLater(const QUrl& url) {
    // The engine is inside its decision: show the denied page once it has returned.
    QPointer<WebView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, url] {
            if (self && self->delegate_)
                self->delegate_->denyNavigation(url);
        },
        Qt::QueuedConnection);
}

void WebView::activateLater(const QUrl& url) {
    QPointer<WebView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, url] {
            if (self)
                self->didActivateLink(url, 0, Qt::NoModifier);
        },
        Qt::QueuedConnection);
}

void WebView::refuseOtherScheme(const QUrl& url) {
    if (delegate_)
        delegate_->setLoading(false);
    if (capturing_) {
        refuseWhileCaptured(url);
        return;
    }
    activateLater(url);
}

bool WebView::studentJustActed() const {
    return lastInput_ != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - lastInput_ < std::chrono::milliseconds(1500);
}

bool WebView::event(QEvent* event) {
    // The engine draws and takes input in a child widget: watch it for the student's input.
    if (event->type() == QEvent::ChildAdded)
        if (QObject* child = static_cast<QChildEvent*>(event)->child(); child && child->isWidgetType())
            child->installEventFilter(this);
    return QWebEngineView::event(event);
}

bool WebView::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
        lastInput_ = std::chrono::steady_clock::now();
        break;
    default:
        break;
    }
    return QWebEngineView::eventFilter(watched, event);
}

bool WebView::decideNavigation(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame) {
    ZLOG(QString(15, '=') + "0" + QString(21, '='));
    if (url.isEmpty()) {
        ZLOG("decidePolicyForNavigationAction is cancelled!");
        if (delegate_)
            delegate_->setLoading(false);
        return false;
    }
    if (url.toString() == "about:blank")
        return false;
    // While the screen is captured the tab shows the capture page and nothing else: no history
    // step, link, script, form or frame brings another page in.
    if (capturing_) {
        if (isMainFrame && url == bundlePage("Rec"))
            return true;
        refuseWhileCaptured(url);
        return false;
    }
    if (!isMainFrame) {
        // Frames stay lenient towards web hosts, and the engine's own frame documents load; an
        // address of any other scheme would be handed to the desktop.
        const QString scheme = url.scheme().toLower();
        if (scheme != "http" && scheme != "https" && !NavigationRules::isEngineFrameScheme(scheme) &&
            !NavigationRules::isBundledFile(url)) {
            ZLOG("Permission not allowed for url `" + url.toString() + "`");
            return false;
        }
    } else if (shownFile_ && url == *shownFile_) {
        return true;
    } else if (!NavigationRules::isLoadableScheme(url)) {
        // mailto:, tel:, ssh:, this application's own links, custom handlers, the disk: the
        // address goes nowhere and the denied page is shown (in a tab of its own for a link).
        if (type == QWebEnginePage::NavigationTypeLinkClicked)
            activateLater(url);
        else
            denyLater(url);
        return false;
    }
    const bool allowed = NavigationRules::isAllowed(url, std::nullopt);
    switch (type) {
    case QWebEnginePage::NavigationTypeLinkClicked:
        // Script navigations arrive as this type too, and so does a person's click that the page
        // script never saw (a link in a document without the script, a page that fooled it): the
        // engine does not tell them apart. Such a navigation never reaches an address the rules
        // refuse; it is taken as a link activation instead (a new tab under the rules).
        if (!allowed) {
            activateLater(url);
            return false;
        }
        break;
    case QWebEnginePage::NavigationTypeTyped:
        if (!allowed) {
            denyLater(url);
            return false;
        }
        break;
    case QWebEnginePage::NavigationTypeRedirect:
    case QWebEnginePage::NavigationTypeOther:
        // Server redirects, frames and the page's own script navigations stay lenient, except a
        // script navigation the page starts while handling the student's click or key: that is
        // the student following a link.
        if (!allowed && isMainFrame) {
            const bool serverRedirect =
                type == QWebEnginePage::NavigationTypeRedirect && mainNavigationPending_;
            if (!serverRedirect && studentJustActed()) {
                activateLater(url);
                return false;
            }
        }
        break;
    default:
        // Form submissions, history steps and reloads.
        if (!allowed) {
            denyLater(url);
            return false;
        }
        break;
    }
    if (isMainFrame) {
        mainNavigationPending_ = true;
        if (!allowed)
            BrowserRequestGuard::shared().admitOnce(url); // a lenient redirect or script navigation
    }
    quizCheck(url);
    return true;
}

void WebView::didActivateLink(const QUrl& url, int button, Qt::KeyboardModifiers) {
    ZLOG(QString(15, '=') + QString::number(button) + QString(21, '='));
    if (!delegate_)
        return;
    if (capturing_) {
        refuseWhileCaptured(url);
        return;
    }
    if (url.isEmpty()) {
        ZLOG("decidePolicyForNavigationAction is cancelled!");
        delegate_->setLoading(false);
        return;
    }
    if (url.toString() == "about:blank")
        return;
    // An address the rules refuse is never requested: not shown, not probed, not downloaded.
    // Addresses of other schemes (mail, telephone, custom handlers) are refused the same way.
    if (!NavigationRules::isAllowed(url, std::nullopt)) {
        // A page or another scheme becomes a tab that shows the denied page; a file is denied
        // in this tab.
        const QString ext = NavigationRules::pathExtension(url);
        const QString scheme = url.scheme().toLower();
        const bool web = scheme == "http" || scheme == "https";
        if (!web || ext.isEmpty() || NavigationRules::isViewableExtension(ext))
            delegate_->openTab(url);
        else
            delegate_->denyNavigation(url);
        delegate_->setLoading(false);
        return;
    }
    const QString ext = NavigationRules::pathExtension(url);
    if (ext.isEmpty() || NavigationRules::isViewableExtension(ext))
        delegate_->openTab(url);
    else
        host_.downloads.present(url, dynamic_cast<BrowserVC*>(delegate_));
    delegate_->setLoading(false);
}

void WebView::onNewWindowRequested(QWebEngineNewWindowRequest& request) {
    // Nothing is opened through the engine: an http(s) address becomes a tab of this window,
    // anything else (javascript:, about:, no address) is declined.
    const QUrl url = request.requestedUrl();
    const QString scheme = url.scheme().toLower();
    if (capturing_) {
        refuseWhileCaptured(url);
    } else if ((scheme == "http" || scheme == "https") && delegate_) {
        delegate_->openTab(url);
    } else {
        ZLOG("New window declined: `" + url.toString() + "`");
    }
}

void WebView::onUrlChanged(const QUrl& url) {
    if (url.toString() == "about:blank")
        return; // undone once it has loaded
    mainNavigationPending_ = false; // the page has changed: a redirect now is no server's
    if (capturing_ && url != bundlePage("Rec")) {
        // Whatever brought another page in while the screen is captured (a page restored from
        // the engine's cache never asks the policy): the capture page goes back in place.
        refuseWhileCaptured(url);
        QWebEngineView::load(bundlePage("Rec"));
        return;
    }
    if (delegate_)
        if (auto* field = delegate_->searchField())
            field->showAddress(url);
}

bool WebView::isOtherProgramsAddress(const QUrl& url) const {
    // The saved file this tab shows is a file: address as well, but it is this tab's own page.
    return !url.isEmpty() && !NavigationRules::isLoadableScheme(url) && !(shownFile_ && url == *shownFile_);
}

void WebView::onLoadingChanged(const QWebEngineLoadingInfo& info) {
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadStartedStatus:
        return;
    case QWebEngineLoadingInfo::LoadSucceededStatus:
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        mainNavigationPending_ = false;
        if (isOtherProgramsAddress(info.url())) {
            // An address of another program's scheme (a script's mailto:, a form posted to one)
            // never asks the policy; the profile refused to hand it to the desktop and the engine
            // stopped. It gets the denied page in a tab of its own, like a link.
            refuseOtherScheme(info.url());
            return;
        }
        if (delegate_)
            delegate_->setLoading(false);
        if (info.url().toString() == "about:blank") {
            // about:blank never reaches the policy: go back to the page it replaced.
            QPointer<WebView> self(this);
            Scheduler::shared().post([self] {
                if (self && self->url().toString() == "about:blank" && self->history()->canGoBack())
                    self->QWebEngineView::load(self->history()->backItem().url());
            });
        }
        return;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        mainNavigationPending_ = false;
        if (isOtherProgramsAddress(info.url())) {
            refuseOtherScheme(info.url());
            return;
        }
        break;
    }
    if (delegate_)
        delegate_->setLoading(false);
    // A page that came with an HTTP error status is still a page; cancellations (-3: aborted
    // by a new navigation or by the policy) are not failures the student needs to hear about.
    if (info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
        return;
    if (info.errorDomain() == QWebEngineLoadingInfo::NoErrorDomain)
        return;
    if (info.errorCode() == -3 || info.errorCode() == -20 || info.errorCode() == -27)
        return;
    const QString message = "Error: " + info.errorString();
    ui::showStandardAlert(delegate_ ? delegate_->tabWindow() : window(), QString("Loading Failed"), message);
    emit loadFailureShown(message);
}

void WebView::didReceiveScriptMessage(const QString& name, const QJsonValue& body) {
    if (examMessageNames().contains(name)) {
        const bool fromExamPage = delegate_ && delegate_->isExamModeTab() && url() == bundlePage("InAppExam");
        if (!fromExamPage) {
            ZLOG("Script message `" + name + "` dropped: it did not come from the exam page");
            return;
        }
        if (name == "metadataAnswers") {
            host_.examMode.metadataAnswers(body);
        } else {
            const nlohmann::json record = PageMessage::record(body);
            QPointer<WebView> self(this);
            ExamModeBridge* examMode = &host_.examMode;
            Scheduler::shared().post([self, examMode, name, record] {
                ExamModeBridge& bridge = *examMode;
                if (name == "studentAnswers")
                    bridge.studentAnswers(record);
                else if (name == "startRecording")
                    bridge.startRecording(record);
                else if (name == "stopRecording")
                    bridge.stopRecording(record);
                else if (name == "fileUpload")
                    bridge.fileUpload(record, self.data());
            });
        }
    } else {
        std::cout << "Unknown message name: " << name.toStdString() << std::endl;
    }
    handleHover(body);
}

void WebView::handleHover(const QJsonValue& body) {
    const auto notice = PageMessage::hover(body);
    if (!notice || !delegate_)
        return;
    auto* overlay = delegate_->hypherLinkOverView();
    if (notice->over) {
        const QString& link = notice->link;
        if (lastElementMouseOver_ != link) {
            lastElementMouseOver_ = link;
            if (overlay)
                overlay->show(link, delegate_->tabView());
        }
    } else {
        lastElementMouseOver_.reset();
        if (overlay)
            overlay->remove();
    }
}

void WebView::applyContextMenuRules(QMenu* menu, QWebEnginePage* page, bool strict) {
    if (strict) {
        menu->clear();
        return;
    }
    if (menu->actions().size() > 1) {
        menu->removeAction(menu->actions().last());
        if (!menu->actions().isEmpty())
            menu->removeAction(menu->actions().last());
    }
    // Every item that saves something to disk goes: the engine's own save actions (whatever
    // their titles say) and any item titled as a download.
    QList<QAction*> saving;
    if (page)
        for (QWebEnginePage::WebAction a :
             {QWebEnginePage::DownloadLinkToDisk, QWebEnginePage::DownloadImageToDisk,
              QWebEnginePage::DownloadMediaToDisk, QWebEnginePage::SavePage})
            saving << page->action(a);
    for (QAction* a : menu->actions())
        if (saving.contains(a) || a->text().toLower().contains("download"))
            menu->removeAction(a);
}

void WebView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    applyContextMenuRules(menu, page_, BrowserEvent::current().strictProctoring());
    if (menu->actions().isEmpty()) {
        delete menu;
        return;
    }
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    menu->popup(event->globalPos());
    emit contextMenuShown(menu);
}

QStringList WebView::chooseFiles(QWebEnginePage::FileSelectionMode mode) {
    const BrowserEvent event = BrowserEvent::current();
    QWidget* sheetParent = delegate_ ? delegate_->tabWindow() : window();
    if (event.userFiles.isEmpty()) {
        if (event.withURL)
            ui::showStandardAlert(sheetParent, QString("No files"),
                                  "You don't have any files that related to this exam to upload.");
        return {};
    }
    QStringList patterns;
    for (const QUrl& f : event.userFiles) {
        const QString ext = NavigationRules::pathExtension(f);
        if (!ext.isEmpty())
            patterns << "*." + ext;
    }
    patterns.removeDuplicates();
    const QString folder =
        ensureDirectory(QDir(GlobalConstants::homeExamRoot()).filePath(sanitizePathPiece(event.eventName)));

    QFileDialog panel(sheetParent);
    panel.setObjectName("examFilePanel");
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    panel.setFileMode(mode == QWebEnginePage::FileSelectOpenMultiple ? QFileDialog::ExistingFiles
                                                                     : QFileDialog::ExistingFile);
    panel.setNameFilter("Exam files (" + patterns.join(' ') + ")");
    panel.setLabelText(QFileDialog::Accept, "Select");
    panel.setDirectory(folder);
    panel.setWindowModality(Qt::WindowModal);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return {};

    const QString chosen = panel.selectedFiles().first();
    const QString chosenName = QFileInfo(chosen).fileName();
    for (const QUrl& f : event.userFiles)
        if (QFileInfo(f.toLocalFile()).fileName() == chosenName)
            return {chosen};
    ui::showStandardAlert(sheetParent, QString("Wrong file"),
                          "You can upload only the files that related to this exam.");
    return {};
}

} // namespace zelvan
