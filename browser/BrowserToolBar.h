#pragma once
// The tab's toolbar: navigation buttons and the address field. The tool buttons of the event
// (chat, calculator, allowed websites, documents, pairing code) join it later.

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

class BrowserToolBar : public QWidget {
    Q_OBJECT
public:
    explicit BrowserToolBar(QWidget* parent = nullptr);
    QPushButton* buttonBack = nullptr;
    QPushButton* buttonForward = nullptr;
    QPushButton* buttonRefresh = nullptr;
    WebSearchField* textFieldSearch = nullptr;
    QHBoxLayout* row = nullptr;
    // The place at the left of the row where the End accessory goes.
    void setAccessory(QWidget* accessory);
};

} // namespace zelvan
