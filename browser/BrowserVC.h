#pragma once
// One browser tab: its web view, the hovered-link overlay, the toolbar binding and the End
// accessory (End button and remaining-time label).

#include "browser/BrowserToolBar.h"
#include "browser/WebView.h"
#include "ui/Window.h"

#include <QNetworkReply>
#include <QPointer>
#include <optional>

class QLabel;
class QPushButton;
class QNetworkAccessManager;

namespace zelvan {

class BrowserWindow;
class BrowserWindowController;

class BrowserVC : public ui::ViewController, public WebViewDelegate, public WebSearchFieldDelegate {
    Q_OBJECT
public:
    explicit BrowserVC(BrowserWindowController* controller);
    ~BrowserVC() override;

    QPointer<WebView> webView;
    QPointer<BrowserToolBar> browserToolBar;
    QLabel* labelRemainingTime = nullptr;
    QPushButton* buttonEnd = nullptr;
    QWidget* endAccessory = nullptr;
    bool isFirstTab = false;
    bool isExamModeTab_ = false;
    std::optional<QUrl> url_;
    bool canCancelOperation = false;

    BrowserWindowController* windowController() const { return controller_; }
    const BrowserHost& host() const { return host_; }
    BrowserWindow* browserWindow() const;
    // Shows a remaining-time or status text (screen readers read it as the label's description).
    void showRemainingTime(const QString& text);

    // Toolbar and End actions.
    void didTappedBack();
    void didTappedForward();
    void didTappedRefresh();
    void didTappedEnd();
    void didTappedCalculator();
    void didTappedChat();
    void didTappedAllowedWebsitesButton();
    void didTappedWord();
    void didTappedExcel();
    void didTappedQRButton();
    void didTappedDownloads();
    void cancelOperation() override {} // Escape does nothing in a tab

    // WebViewDelegate
    QString title() const override { return title_; }
    void setTitle(const std::optional<QString>& title) override;
    QWidget* tabView() override { return this; }
    HypherLinkOverView* hypherLinkOverView() override;
    WebSearchField* searchField() override;
    std::optional<QUrl> url() const override { return url_; }
    QWidget* tabWindow() override;
    bool isExamModeTab() const override { return isExamModeTab_; }
    void openTab(const QUrl& url) override;
    void setLoading(bool loading) override;
    void denyNavigation(const QUrl& url) override;

    // WebSearchFieldDelegate: the typed text as an address or a search. A denied address shows
    // the denied page at once; an allowed web address is probed first (HEAD): the tab loads it,
    // and when the answer is not something a tab shows it also goes to the download prompt.
    void submit(const QString& text) override;
    // The probe of the last submitted address while it runs.
    QNetworkReply* searchTask() const { return searchTask_; }

    // Stops passing the capture state to the web view.
    void stopObservingCapture();

signals:
    void titleChanged(const QString& title);

protected:
    void viewDidAppear() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setUp();
    void buildEndAccessory();
    void cancelProbe();
    void probeAnswered(QNetworkReply* reply, const QUrl& address);
    void showDenied(const QString& address);
    QNetworkAccessManager* probeNetwork_ = nullptr;
    QPointer<QNetworkReply> searchTask_;
    std::uint64_t probeTimeout_ = 0;
    BrowserWindowController* controller_;
    BrowserHost host_;
    QString title_;
    QPointer<HypherLinkOverView> overlay_;
    bool observing_ = false;
};

} // namespace zelvan
