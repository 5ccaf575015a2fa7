#pragma once
// The web view of a browser tab: the navigation policy, the page scripts and their messages,
// file inputs, the context menu, load errors and the capture warning page.

#include "browser/Handoffs.h"
#include "core/Scheduler.h"

#include <QFrame>
#include <QJsonValue>
#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <optional>

class QLabel;
class QMenu;
class QWebChannel;
class QWebEngineNewWindowRequest;
class QWebEngineLoadingInfo;

namespace zelvan {

class WebView;
class WebSearchField;

// The hovered-link overlay at the bottom left of a tab.
class HypherLinkOverView : public QFrame {
    Q_OBJECT
public:
    explicit HypherLinkOverView(QWidget* parent = nullptr);
    QLabel* labelMessage = nullptr;
    // Adds the overlay to view (bottom left, 22 high, at most the view's width) when it is in
    // no view yet, then shows text.
    void show(const QString& text, QWidget* view);
    // Empties the text and takes the overlay out of its view.
    void remove();
    void place();
};

// What a web view needs from its tab.
class WebViewDelegate {
public:
    virtual ~WebViewDelegate() = default;
    virtual QString title() const = 0;
    virtual void setTitle(const std::optional<QString>& title) = 0;
    virtual QWidget* tabView() = 0;
    virtual HypherLinkOverView* hypherLinkOverView() = 0;
    virtual WebSearchField* searchField() = 0; // may be null
    virtual std::optional<QUrl> url() const = 0;
    virtual QWidget* tabWindow() = 0; // the tab's window (sheets go there)
    virtual bool isExamModeTab() const = 0;
    virtual void openTab(const QUrl& url) = 0; // a new tab of this tab's window
    virtual void setLoading(bool loading) = 0;
    virtual void denyNavigation(const QUrl& url) = 0;
};

// The object pages reach through window.webkit.messageHandlers (over the web channel).
class ScriptMessages : public QObject {
    Q_OBJECT
public:
    explicit ScriptMessages(WebView* view);
    Q_INVOKABLE void post(const QString& name, const QJsonValue& body);
    // A person activated a link (reported by the injected script; the page's own default
    // action was prevented). button: 0 primary, 4 middle.
    Q_INVOKABLE void linkActivated(const QString& href, int button, bool ctrl, bool shift, bool alt,
                                   bool meta);
    // The main frame's document finished loading (reported by the injected script once the
    // channel is up and the document's load event has passed).
    Q_INVOKABLE void documentLoaded(const QString& href);

private:
    WebView* view_;
};

class WebPage : public QWebEnginePage {
    Q_OBJECT
public:
    WebPage(QWebEngineProfile* profile, WebView* view);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                            const QStringList& acceptedMimeTypes) override;

private:
    WebView* view_;
};

class WebView : public QWebEngineView {
    Q_OBJECT
public:
    // The names pages post to as window.webkit.messageHandlers.<name>.postMessage(body).
    static const QStringList& messageHandlerNames();

    // host: the hand-offs of the tab (the exam screen, the exam page's bridge, downloads).
    WebView(WebViewDelegate* delegate, const BrowserHost& host, QWidget* parent = nullptr);
    ~WebView() override;

    WebViewDelegate* delegate() const { return delegate_; }
    const BrowserHost& host() const { return host_; }
    const std::optional<QString>& lastElementMouseOver() const { return lastElementMouseOver_; }

    // Loads url when the address rules allow it (no page to start from); else denyNavigation.
    void load(const QUrl& url);
    // Shows a saved file that only this tab may show (a finished download opened from the list):
    // the address rules and the request guard let exactly that file through, in this view.
    void showFile(const QUrl& file);
    // Another program started or stopped capturing the screen. While it captures, the tab shows
    // the capture page and nothing else.
    void setCaptureState(bool capturing);
    bool isShowingCaptureOnly() const { return capturing_; }
    // Logs that url was refused because the screen is being captured.
    static void refuseWhileCaptured(const QUrl& url);

    // The page's script-message entry (main thread).
    void didReceiveScriptMessage(const QString& name, const QJsonValue& body);
    // A person activated a link in the page.
    void didActivateLink(const QUrl& url, int button, Qt::KeyboardModifiers modifiers);

    // Policy for a navigation the engine asks about. Returns whether it may go on.
    bool decideNavigation(const QUrl& url, QWebEnginePage::NavigationType type, bool isMainFrame);
    QStringList chooseFiles(QWebEnginePage::FileSelectionMode mode);

    static QUrl bundlePage(const QString& name); // file URL of a bundled page; empty when missing
    // The context-menu rules: strict proctoring empties the menu; otherwise the last two items
    // and every item that saves to disk (page's save actions, titles about downloads) go.
    static void applyContextMenuRules(QMenu* menu, QWebEnginePage* page, bool strict);

signals:
    // A context menu was shown to the student (tests look at it).
    void contextMenuShown(QMenu* menu);
    // A file input was answered (tests wait for it).
    void fileChooserAnswered(const QStringList& files);
    // A load failure that was reported to the student (tests watch this).
    void loadFailureShown(const QString& message);
    // A new document of the main frame has loaded, told by the document itself. Unlike
    // loadFinished it comes for every document: a history navigation started right after another
    // load may bring its page in without any load signal from the engine.
    void documentLoaded(const QUrl& url);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo& info);
    void onNewWindowRequested(QWebEngineNewWindowRequest& request);
    void onUrlChanged(const QUrl& url);
    void quizCheck(const QUrl& url);
    void handleHover(const QJsonValue& body);
    void armLoadTimeout();
    void denyLater(const QUrl& url);
    void activateLater(const QUrl& url);
    void refuseOtherScheme(const QUrl& url);
    // Whether a loaded address belongs to another program (mailto:, a custom handler, the disk):
    // not a web page, not a bundled page, not the saved file this tab shows.
    bool isOtherProgramsAddress(const QUrl& url) const;
    // Whether the student pressed a button or a key in the page a moment ago (a script
    // navigation now was started by that input).
    bool studentJustActed() const;
    void cancelLoadTimeout();

    WebViewDelegate* delegate_;
    BrowserHost host_;
    WebPage* page_;
    QWebChannel* channel_;
    ScriptMessages* messages_;
    std::optional<QString> lastElementMouseOver_;
    TimerId loadTimeout_ = 0;
    bool capturing_ = false;
    // A main-frame navigation was let through and has not finished: a redirect that comes now
    // is the server's answer to it.
    bool mainNavigationPending_ = false;
    std::chrono::steady_clock::time_point lastInput_{};
    std::optional<QUrl> shownFile_;
};

} // namespace zelvan
