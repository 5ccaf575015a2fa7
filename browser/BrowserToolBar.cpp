#include "browser/BrowserToolBar.h"

#include "browser/BrowserEvent.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace zelvan {

WebSearchField::WebSearchField(QWidget* parent) : QWidget(parent) {
    setObjectName("WebSearchField");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    textField = new QLineEdit(this);
    textField->setObjectName("addressText");
    textField->setAccessibleName("Address");
    // The editing look: a thicker border while the field has the keyboard.
    textField->setStyleSheet("QLineEdit { background: white; border: 1px solid rgb(103,165,255); "
                             "border-radius: 4px; padding: 2px 6px; min-height: 22px; }"
                             "QLineEdit:focus { border: 2px solid rgb(103,165,255); min-height: 26px; }");
    buttonRefresh = new QPushButton(this);
    buttonRefresh->setAccessibleName("Loading state");
    buttonRefresh->setFocusPolicy(Qt::NoFocus);
    buttonRefresh->setFlat(true);
    buttonRefresh->setFixedWidth(28);
    layout->addWidget(textField, 1);
    layout->addWidget(buttonRefresh);
    setLoading(false);
    connect(textField, &QLineEdit::returnPressed, this, [this] {
        const QString t = text();
        if (!t.isEmpty() && delegate)
            delegate->submit(t);
    });
}

void WebSearchField::showAddress(const QUrl& url) {
    textField->setText(url.toString());
}
void WebSearchField::setText(const QString& text) {
    textField->setText(text);
}

QString WebSearchField::text() const {
    return textField->text().trimmed();
}

void WebSearchField::setLoading(bool loading) {
    loading_ = loading;
    if (loading) {
        buttonRefresh->setIcon(QIcon());
        buttonRefresh->setText("X");
    } else {
        buttonRefresh->setText(QString());
        buttonRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    }
}

BrowserToolBar::BrowserToolBar(QWidget* parent) : QWidget(parent) {
    setObjectName("BrowserToolBar");
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(6);
    auto makeButton = [this](QStyle::StandardPixmap icon, const QString& name, const QString& spoken) {
        auto* b = new QPushButton(this);
        b->setObjectName(name);
        b->setAccessibleName(spoken);
        b->setToolTip(spoken);
        b->setIcon(style()->standardIcon(icon));
        b->setFixedSize(32, 28);
        return b;
    };
    buttonBack = makeButton(QStyle::SP_ArrowBack, "buttonBack", "Back");
    buttonForward = makeButton(QStyle::SP_ArrowForward, "buttonForward", "Forward");
    buttonRefresh = makeButton(QStyle::SP_BrowserReload, "buttonRefresh", "Reload");
    // Tool buttons: white semibold titles on the theme colour, rounded, 48 high, at least 100 wide.
    auto makeTool = [this](const QString& title, const QString& name) {
        auto* b = new QPushButton(title, this);
        b->setObjectName(name);
        b->setAccessibleName(title);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet("QPushButton { background-color: rgb(255,149,0); color: white; border: none;"
                         " border-radius: 16px; font-weight: 600; font-size: 17px; }"
                         "QPushButton:focus { border: 2px solid rgb(103,165,255); }");
        b->setFixedHeight(48);
        b->setFixedWidth(std::max(100, b->fontMetrics().horizontalAdvance(title) + 24));
        return b;
    };
    buttonAllowedWebsites = makeTool("Allowed websites", "buttonAllowedWebsites");
    buttonChat = makeTool("Chat", "buttonChat");
    buttonCalculator = makeTool("Calculator", "buttonCalculator");
    buttonWord = makeTool("Word", "buttonWord");
    buttonExcel = makeTool("Excel", "buttonExcel");
    buttonQR = makeTool("QR code", "buttonQR");
    buttonDownloads = makeButton(QStyle::SP_ArrowDown, "buttonDownloads", "Downloads");
    textFieldSearch = new WebSearchField(this);
    row->addWidget(buttonBack);
    row->addWidget(buttonForward);
    row->addWidget(buttonRefresh);
    for (QPushButton* tool :
         {buttonAllowedWebsites, buttonChat, buttonCalculator, buttonWord, buttonExcel, buttonQR})
        row->addWidget(tool);
    row->addWidget(textFieldSearch, 1);
    row->addWidget(buttonDownloads);
}

void BrowserToolBar::bindTools(const BrowserEvent& event) {
    auto remove = [](QPushButton*& button, bool keep) {
        if (keep || !button)
            return;
        delete button;
        button = nullptr;
    };
    remove(buttonAllowedWebsites, !event.allowedWebsite.isEmpty());
    remove(buttonWord, event.canUseWordFile);
    remove(buttonExcel, event.canUseExcelFile);
    remove(buttonQR, event.mobile);
}

void BrowserToolBar::setAccessory(QWidget* accessory) {
    row->insertWidget(0, accessory);
}

} // namespace zelvan
