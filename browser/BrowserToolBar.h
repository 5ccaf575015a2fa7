#pragma once
// The tab's toolbar: navigation buttons, the tool buttons the event allows (allowed websites,
// chat, calculator, Word and Excel documents, pairing code) and the address field.

#include <QUrl>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QLabel;
class QHBoxLayout;

namespace zelvan {

class WebSearchFieldDelegate {
public:
    virtual ~WebSearchFieldDelegate() = default;
    virtual void submit(const QString& text) = 0;
};

// Address field: the page address, a loading state, and typed text handed to the tab.
class WebSearchField : public QWidget {
    Q_OBJECT
public:
    explicit WebSearchField(QWidget* parent = nullptr);
    WebSearchFieldDelegate* delegate = nullptr;
    QLineEdit* textField = nullptr;
    QPushButton* buttonRefresh = nullptr;

    void showAddress(const QUrl& url);
    void setText(const QString& text);
    void setLoading(bool loading);
    bool isLoading() const { return loading_; }
    // The typed text without surrounding spaces; empty when nothing is left.
    QString text() const;

private:
    bool loading_ = false;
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

} // namespace zelvan
