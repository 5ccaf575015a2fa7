/*
 * Builds the browser toolbar: back, forward and reload buttons, a row of themed tool buttons, an
 * address field and a downloads button. The address field shows a tab's address with a site icon,
 * fetched once per host into a cache, and falls back to a search icon. It passes Return to its
 * delegate unless it is read-only, and a click switches it to a taller, bordered editing look.
 * Loading progress is a thin bar animated through the progressWidth property, then zeroed by a
 * scheduled task. bindTools deletes the tool buttons the event does not allow.
 */
#include "browser/BrowserToolBar.h"

#include "browser/BrowserEvent.h"

#include "core/GlobalConstants.h"
#include "core/Scheduler.h"

#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStyle>

namespace zelvan {

namespace {
// The field's border and loading bar colour.
const QColor fieldBlue = QColor::fromRgbF(0.4056f, 0.6476f, 0.9996f);
// The field grows by 4 pixels while it is edited, from 24 to 28.
constexpr int restingHeight = 24;
constexpr int editingHeight = 28;
// Icon requests give up after this time; the request takes it in milliseconds, so 60000.
constexpr auto iconTimeout = std::chrono::seconds(60);

// Loaded once from the resource path and shared by every field.
QImage searchImage() {
    static const QImage image(GlobalConstants::resourcePath("icon-search", "png"));
    return image;
}
}  // namespace

WebSearchField::WebSearchField(QWidget* parent) : QWidget(parent) {
    setObjectName("WebSearchField");
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(restingHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 0, 2, 0);
    layout->setSpacing(4);
    imageViewIcon = new QLabel(this);
    imageViewIcon->setObjectName("siteIcon");
    imageViewIcon->setAccessibleName("Site icon");
    imageViewIcon->setFixedSize(16, 16);
    imageViewIcon->setScaledContents(true);
    textField = new QLineEdit(this);
    textField->setObjectName("addressText");
    textField->setAccessibleName("Address");
    textField->setFrame(false);
    textField->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The line edit is transparent so that the field's own white background and border show
    // through.
    textField->setStyleSheet("QLineEdit { background: transparent; border: none; }");
    // The filter watches clicks and focus loss on the line edit to switch the editing look.
    textField->installEventFilter(this);
    buttonRefresh = new QPushButton(this);
    buttonRefresh->setAccessibleName("Loading state");
    buttonRefresh->setFocusPolicy(Qt::NoFocus);
    buttonRefresh->setFlat(true);
    buttonRefresh->setFixedWidth(28);
    buttonRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    layout->addWidget(imageViewIcon);
    layout->addWidget(textField, 1);
    layout->addWidget(buttonRefresh);
    // The field starts in the resting look with the search icon until an address is shown.
    setBorderWidth(0);
    showSearchIcon();
    connect(textField, &QLineEdit::returnPressed, this, [this] {
        if (textField->isReadOnly())
            return; // it only shows where the tab is
        const QString t = text();
        // The text is trimmed first. An entry that is empty or only whitespace submits nothing,
        // and so does a field without a delegate.
        if (!t.isEmpty() && delegate) delegate->submit(t);
    });
}

WebSearchField::~WebSearchField() {
    // A pending progress reset is cancelled so the scheduled task does not outlive the field.
    if (progressReset_) Scheduler::shared().cancel(progressReset_);
}

void WebSearchField::setBorderWidth(int width) {
    // The whole style sheet is rebuilt on each call, and the bar is moved so it stays inside the
    // new border.
    borderWidth_ = width;
    setStyleSheet(QString("#WebSearchField { background: white; border-radius: 4px; border: %1px solid %2; }")
                      .arg(width)
                      .arg(fieldBlue.name()));
    placeProgressView();
}

void WebSearchField::setEditingLook(bool editing) {
    isFirstResponder = editing;
    setFixedHeight(editing ? editingHeight : restingHeight);
    setBorderWidth(editing ? 2 : 0);
    if (editing) {
        // A new shadow is made on each call; setGraphicsEffect deletes the one it replaces.
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setColor(QColor(0, 0, 0, 64));
        shadow->setOffset(0, 0);
        shadow->setBlurRadius(1.5);
        setGraphicsEffect(shadow);
    } else {
        setGraphicsEffect(nullptr);
    }
}

bool WebSearchField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == textField) {
        // Only a mouse press starts the editing look; focus gained by keyboard alone does not.
        if (event->type() == QEvent::MouseButtonPress && !isFirstResponder) {
            setEditingLook(true);
        } else if (event->type() == QEvent::FocusOut && isFirstResponder) {
            // Tab and Backtab move on without ending the editing look; a click elsewhere or
            // another window ends it.
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason != Qt::TabFocusReason && reason != Qt::BacktabFocusReason) setEditingLook(false);
        }
    }
    // Events always go on to the line edit; the filter only observes them.
    return QWidget::eventFilter(watched, event);
}

void WebSearchField::showAddress(const QUrl& url) {
    textField->setText(url.toString());
    const QString host = url.host();
    if (host.isEmpty()) {
        showSearchIcon();
        return;
    }
    // A cached image for the host is shown at once, with no request.
    if (auto icon = favicons_.find(host)) {
        showIcon(host, *icon);
        return;
    }
    favicons_.makeRoom();
    const QUrl address = Favicons::iconAddress(host);
    // An empty icon address means no request is made, and the search icon shows.
    if (address.isEmpty()) {
        showSearchIcon();
        return;
    }
    // The network manager is made on the first fetch and is owned by the field.
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(address);
    request.setTransferTimeout(int(std::chrono::milliseconds(iconTimeout).count()));
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, host] {
        // deleteLater frees the reply after this handler returns.
        reply->deleteLater();
        // An error status may still carry the service's stand-in image: any image body counts.
        QImage icon;
        const bool isImage = icon.loadFromData(reply->readAll());
        if (isImage) favicons_.insert(host, icon);
        // A reply for a host the field has moved away from only fills the cache.
        if (QUrl(textField->text()).host() != host) return;
        if (isImage) showIcon(host, icon);
        else showSearchIcon();
    });
}

void WebSearchField::showIcon(const QString& host, const QImage& icon) {
    // iconHost_ records the host whose icon is shown; iconShown passes that host, or an empty
    // string for the search icon.
    iconHost_ = host;
    imageViewIcon->setPixmap(QPixmap::fromImage(icon));
    emit iconShown(host);
}

void WebSearchField::showSearchIcon() {
    iconHost_.clear();
    imageViewIcon->setPixmap(QPixmap::fromImage(searchImage()));
    emit iconShown(QString());
}

void WebSearchField::setText(const QString& text) { textField->setText(text); }

QString WebSearchField::text() const { return textField->text().trimmed(); }

// These back the animated property: they read and write the bar's width, which is 0 before the bar
// exists. The height stays 2.
int WebSearchField::progressWidth() const { return progressView ? progressView->width() : 0; }

void WebSearchField::setProgressWidth(int width) {
    if (progressView) progressView->resize(width, 2);
}

void WebSearchField::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeProgressView();
}

void WebSearchField::placeProgressView() {
    // Along the bottom edge, inside the border so that the editing look's border (of the same
    // colour) does not hide it.
    if (progressView) progressView->move(borderWidth_, height() - 2 - borderWidth_);
}

void WebSearchField::animateProgress(int width) {
    // The bar and its 250 ms animation are made on first use; the bar starts 20 wide.
    if (!progressView) {
        progressView = new QWidget(this);
        progressView->setObjectName("loadingBar");
        progressView->setAccessibleName("Loading progress");
        progressView->setAttribute(Qt::WA_StyledBackground);
        progressView->setAttribute(Qt::WA_TransparentForMouseEvents);
        progressView->setStyleSheet(QString("background: %1;").arg(fieldBlue.name()));
        progressView->resize(20, 2);
        placeProgressView();
        progressView->show();
        progressAnimation_ = new QPropertyAnimation(this, "progressWidth", this);
        progressAnimation_->setDuration(250);
    }
    // A new target cancels a pending reset so the bar is not zeroed in the middle of a load.
    if (progressReset_) {
        Scheduler::shared().cancel(progressReset_);
        progressReset_ = 0;
    }
    progressTarget_ = width;
    progressAnimation_->stop();
    // The animation restarts from the bar's current width, so successive targets continue without
    // a jump.
    progressAnimation_->setStartValue(progressWidth());
    progressAnimation_->setEndValue(width);
    progressAnimation_->start();
}

void WebSearchField::setLoading(bool loading) {
    loading_ = loading;
    if (loading) {
        buttonRefresh->setIcon(QIcon());
        buttonRefresh->setText("X");
        // Loading jumps to about a quarter of the field: a field 390 wide gives 100.
        animateProgress(int(width() / 3.9));
    } else {
        buttonRefresh->setText(QString());
        buttonRefresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
        // Finishing runs the bar past the right edge (width plus 4). About 500 ms later it drops
        // to 0 without animation.
        animateProgress(width() + 4);
        QPointer<WebSearchField> self(this);
        progressReset_ = Scheduler::shared().after(std::chrono::milliseconds(500), [self] {
            // The field may be gone by the time the task runs; the QPointer is then null.
            if (!self) return;
            self->progressReset_ = 0;
            self->progressAnimation_->stop();
            self->progressTarget_ = 0;
            self->setProgressWidth(0);
        });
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
        // Measured in the style sheet's font: before polishing, the widget still has the default one.
        b->ensurePolished();
        // Example: a title 60 pixels wide gets 100, the minimum; a title 90 wide gets 114.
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
    // The address stays readable beside the tool buttons on a narrow window.
    textFieldSearch->setMinimumWidth(240);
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
    // Deleting a button also takes it out of the row layout. Setting the member to nullptr lets
    // later code see that the button is gone, and makes a repeated call a no-op.
    auto remove = [](QPushButton*& button, bool keep) {
        if (keep || !button) return;
        delete button;
        button = nullptr;
    };
    // Chat and Calculator are never removed here; the other tools stay only when the event allows
    // them.
    remove(buttonAllowedWebsites, !event.allowedWebsite.isEmpty());
    remove(buttonWord, event.canUseWordFile);
    remove(buttonExcel, event.canUseExcelFile);
    remove(buttonQR, event.mobile);
}

// The accessory goes at the very start of the row, before the back button.
void BrowserToolBar::setAccessory(QWidget* accessory) { row->insertWidget(0, accessory); }

}  // namespace zelvan
