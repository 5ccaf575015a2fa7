#pragma once
// The tab's toolbar: navigation buttons, the tool buttons the event allows (allowed websites,
// chat, calculator, Word and Excel documents, pairing code) and the address field.

#include "browser/Favicons.h"

#include <QUrl>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QLabel;
class QHBoxLayout;
class QNetworkAccessManager;
class QPropertyAnimation;

namespace zelvan {

class WebSearchFieldDelegate {
public:
    virtual ~WebSearchFieldDelegate() = default;
    virtual void submit(const QString& text) = 0;
};

// Address field: the site icon, the page address, the loading state with its thin loading bar,
// and typed text handed to the tab.
class WebSearchField : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int progressWidth READ progressWidth WRITE setProgressWidth)
public:
    explicit WebSearchField(QWidget* parent = nullptr);
    ~WebSearchField() override;
    WebSearchFieldDelegate* delegate = nullptr;
    QLabel* imageViewIcon = nullptr;
    QLineEdit* textField = nullptr;
    QPushButton* buttonRefresh = nullptr;
    // The loading bar, made on first use.
    QWidget* progressView = nullptr;
    // The field is in its editing look (taller, bordered, with a shadow).
    bool isFirstResponder = false;

    // Shows the address and the site's icon: from the cache, else fetched from the icon service;
    // "icon-search" for an address without a host or without an icon.
    void showAddress(const QUrl& url);
    void setText(const QString& text);
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }
    // The typed text without surrounding spaces; empty when nothing is left.
    QString text() const;

    const Favicons::Cache& favicons() const { return favicons_; }
    // The host whose icon is shown; empty for the search image.
    QString iconHost() const { return iconHost_; }
    int borderWidth() const { return borderWidth_; }
    int progressWidth() const;
    void setProgressWidth(int width);
    // The width the loading bar is moving to.
    int progressTarget() const { return progressTarget_; }

signals:
    void iconShown(const QString& host);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showIcon(const QString& host, const QImage& icon);
    void showSearchIcon();
    void setEditingLook(bool editing);
    void setBorderWidth(int width);
    void animateProgress(int width);
    void placeProgressView();

    bool loading_ = false;
    int borderWidth_ = 0;
    int progressTarget_ = 0;
    QString iconHost_;
    Favicons::Cache favicons_;
    QNetworkAccessManager* network_ = nullptr;
    QPropertyAnimation* progressAnimation_ = nullptr;
    quint64 progressReset_ = 0;
};

struct BrowserEvent;

class BrowserToolBar : public QWidget {
    Q_OBJECT
public:
    explicit BrowserToolBar(QWidget* parent = nullptr);
    QPushButton* buttonBack = nullptr;
    QPushButton* buttonForward = nullptr;
    QPushButton* buttonRefresh = nullptr;
    // Tool buttons; the ones the event does not allow are removed (nullptr) by bindTools.
    QPushButton* buttonAllowedWebsites = nullptr;
    QPushButton* buttonChat = nullptr;
    QPushButton* buttonCalculator = nullptr;
    QPushButton* buttonWord = nullptr;
    QPushButton* buttonExcel = nullptr;
    QPushButton* buttonQR = nullptr;
    // The downloads list (always offered).
    QPushButton* buttonDownloads = nullptr;
    WebSearchField* textFieldSearch = nullptr;
    QHBoxLayout* row = nullptr;
    // The place at the left of the row where the End accessory goes.
    void setAccessory(QWidget* accessory);
    // Keeps calculator and chat, and the other tools only as the event allows: allowed websites
    // for a non-empty allowedWebsite list, Word and Excel for their flags, QR for the mobile flag.
    void bindTools(const BrowserEvent& event);
};

}  // namespace zelvan
