#include "browser/BrowserToolBar.h"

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
    textField->setStyleSheet("QLineEdit { background: white; border: 1px solid rgb(103,165,255); "
                             "border-radius: 4px; padding: 2px 6px; }");
    buttonRefresh = new QPushButton(this);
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
    auto makeButton = [this](QStyle::StandardPixmap icon, const QString& name) {
        auto* b = new QPushButton(this);
        b->setObjectName(name);
        b->setIcon(style()->standardIcon(icon));
        b->setFixedSize(32, 28);
        return b;
    };
    buttonBack = makeButton(QStyle::SP_ArrowBack, "buttonBack");
    buttonForward = makeButton(QStyle::SP_ArrowForward, "buttonForward");
    buttonRefresh = makeButton(QStyle::SP_BrowserReload, "buttonRefresh");
    textFieldSearch = new WebSearchField(this);
    row->addWidget(buttonBack);
    row->addWidget(buttonForward);
    row->addWidget(buttonRefresh);
    row->addWidget(textFieldSearch, 1);
}

void BrowserToolBar::setAccessory(QWidget* accessory) {
    row->insertWidget(0, accessory);
}

} // namespace zelvan
