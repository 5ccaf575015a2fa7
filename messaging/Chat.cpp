/*
 * Keeps the chat history and sends chat routes, and shows it in a messenger window: a one-column
 * table of MessageBubbleCell widgets above a bottom bar whose input grows with its text. Two
 * smaller windows show an instructor broadcast and a fixed notice about saved scanned pages. Each
 * window lives in a guarded file-wide slot; showKept creates it once and shows it again on later
 * calls. Chat::append tells an open messenger to insert the new last row, and the messenger
 * reports the chat as seen when it opens and when an instructor message arrives.
 * handleInstructorMessage routes inbound channel messages to these windows, and Chat's destructor
 * deletes all three.
 */
#include "Chat.h"

#include "core/Logger.h"
#include "core/Scheduler.h"
#include "server/Network.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cmath>

namespace zelvan {

using namespace std::chrono_literals;

namespace {

// Row heights are measured with the same fonts the cells use, so the computed heights match the
// labels.
QFont systemFont(int pixels, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(weight);
    return f;
}

const QColor kBackground = QColor::fromRgbF(0.961f, 0.906f, 0.82f, 1.0f);

// The application's accent colour (the system orange).
QColor themeColor() { return QColor(255, 149, 0); }

// A picture filling a 32 x 32 circle: scaled proportionally, centred, clipped round.
QPixmap roundAvatar(const QImage& image) {
    // With KeepAspectRatioByExpanding the shorter side becomes 32, so the image can overflow the
    // circle. A scaled width of 42 is drawn at x = (32 - 42) / 2 = -5, which keeps its middle in
    // view.
    const int side = 32;
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    // A null image still yields a transparent 32 x 32 pixmap, so the label keeps its size.
    if (image.isNull()) return out;
    QImage scaled = image.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, side, side);
    painter.setClipPath(circle);
    painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    return out;
}

// Created lazily by shared() only when no instance was installed, and never deleted here.
Chat* g_chat = nullptr;

// QPointer turns null when a controller is destroyed elsewhere, and showKept then builds a new
// window on the next call.
QPointer<ui::WindowController> g_messenger;
QPointer<ui::WindowController> g_notice;
QPointer<ui::WindowController> g_notification;

// Ends the process with qFatal when the controller is null or its window is not a ui::Window.
ui::Window* requireWindow(ui::WindowController* controller) {
    auto* window = controller ? qobject_cast<ui::Window*>(controller->window()) : nullptr;
    if (!window) qFatal("Fatal error");
    return window;
}

}  // namespace

// ----------------------------------------------------------------------------------- Chat

static Chat* g_installedChat = nullptr;

// An installed instance wins over the lazily created one; installing nullptr makes shared() fall
// back to it again.
void Chat::setShared(Chat* instance) { g_installedChat = instance; }

Chat& Chat::shared() {
    if (g_installedChat) return *g_installedChat;
    if (!g_chat) g_chat = new Chat();
    return *g_chat;
}

// The slots are file-wide, so destroying any Chat instance deletes whichever windows are open.
Chat::~Chat() {
    // The windows showing its history go with it.
    for (auto* slot : {&g_messenger, &g_notice, &g_notification}) {
        // Deleting the controller clears the guard too; the assignment also covers slots that were
        // already empty.
        if (*slot) delete slot->data();
        *slot = nullptr;
    }
}

// The message must be in the history before rowAdded runs, because rowAdded takes its row index
// and content from the history's last entry.
void Chat::append(const Message& message) {
    messages_.push_back(message);
    if (g_messenger)
        if (auto* screen = qobject_cast<MessangerVC*>(g_messenger->contentViewController())) screen->rowAdded(message.isMe);
}

// When a sender is set, it receives the route and the callback in place of the network path.
void Chat::send(const Router::Chat& route, std::function<void(bool)> done) {
    if (sender_) {
        sender_(route, std::move(done));
        return;
    }
    // The callback may be empty (setUp and rowAdded send without one), so it is checked before
    // being called.
    Network::sendWithRetries(Network::request(Router::Route(route)), [done](const SendResult& result) {
        if (done) done(result.ok());
    });
}

// ---------------------------------------------------------------------- MessageBubbleCell

MessageBubbleCell::MessageBubbleCell(QWidget* parent) : QWidget(parent) {}

// Deleting the direct children and the old layout first means a repeated configure rebuilds the
// cell instead of stacking a second set of widgets.
void MessageBubbleCell::configure(const Chat::Message& message) {
    // Rebuilt from the message every time.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
    delete layout();

    date_ = new QLabel(message.date, this);
    date_->setTextFormat(Qt::PlainText);
    date_->setFont(systemFont(11));
    date_->setForegroundRole(QPalette::PlaceholderText);

    bubble_ = new QWidget(this);
    bubble_->setObjectName("bubble");
    bubble_->setAttribute(Qt::WA_StyledBackground, true);
    // Own messages get a light blue bubble with black text; instructor messages get a dark grey
    // bubble with white text.
    QColor fill = message.isMe ? QColor::fromRgbF(0.835f, 0.918f, 0.96f, 1.0f) : QColor::fromRgbF(0.35f, 0.35f, 0.35f, 1.0f);
    bubble_->setStyleSheet(QString("#bubble { background-color: %1; border-radius: 12px; }").arg(fill.name()));
    bubble_->setMaximumWidth(320);
    text_ = new QLabel(message.message, bubble_);
    text_->setTextFormat(Qt::PlainText);  // instructor texts are never markup
    text_->setWordWrap(true);
    text_->setFont(systemFont(13));
    QPalette pal = text_->palette();
    pal.setColor(QPalette::WindowText, message.isMe ? Qt::black : Qt::white);
    text_->setPalette(pal);
    auto* inner = new QVBoxLayout(bubble_);
    inner->setContentsMargins(12, 8, 12, 8);
    inner->addWidget(text_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(3);
    auto* dateRow = new QHBoxLayout();
    auto* bubbleRow = new QHBoxLayout();
    bubbleRow->setSpacing(6);
    // Own messages sit on the right with an avatar; instructor messages sit on the left with none.
    if (message.isMe) {
        avatar_ = new QLabel(this);
        avatar_->setFixedSize(32, 32);
        QPixmap person = ui::appImage("image-person");
        if (!person.isNull()) avatar_->setPixmap(roundAvatar(person.toImage()));
        // The download may answer after the cell was rebuilt or destroyed; the guard drops the
        // late image in that case.
        QPointer<QLabel> avatar = avatar_;
        Network::shared().downloadProfileImage([avatar](const QImage& image) {
            if (avatar && !image.isNull()) avatar->setPixmap(roundAvatar(image));
        });
        // A right margin of 10 + 32 + 6 = 48 lines the date up with the bubble's right edge: the
        // 10 px edge, the 32 px avatar and the 6 px spacing.
        dateRow->setContentsMargins(0, 0, 10 + 32 + 6, 0);
        dateRow->addStretch(1);
        dateRow->addWidget(date_);
        bubbleRow->setContentsMargins(0, 0, 10, 0);
        bubbleRow->addStretch(1);
        bubbleRow->addWidget(bubble_);
        bubbleRow->addWidget(avatar_, 0, Qt::AlignBottom);
    } else {
        dateRow->setContentsMargins(10, 0, 0, 0);
        dateRow->addWidget(date_);
        dateRow->addStretch(1);
        bubbleRow->setContentsMargins(10, 0, 0, 0);
        bubbleRow->addWidget(bubble_);
        bubbleRow->addStretch(1);
    }
    column->addLayout(dateRow);
    column->addLayout(bubbleRow, 1);
}

// ---------------------------------------------------------------------------- MessangerVC

MessangerVC::MessangerVC() : ExamWindow(QStringLiteral("Zelvan - Messenger")) {
    // Matches the size showKept gives the messenger's controller.
    resize(531, 563);
    loadView();
}

QAbstractScrollArea* MessangerVC::scrollView() const { return tableView_; }

void MessangerVC::setUp() {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kBackground);
    setPalette(pal);

    // The table scrolls itself: it is the scroll view and the table in one.
    tableView_ = new QTableWidget(0, 1, this);
    tableView_->setObjectName("col");
    tableView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tableView_->setFrameShape(QFrame::NoFrame);
    tableView_->horizontalHeader()->hide();
    tableView_->verticalHeader()->hide();
    // The single column stretches to the viewport, so wrapped text, and with it each row height,
    // depends on the table's width.
    tableView_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tableView_->setSelectionMode(QAbstractItemView::NoSelection);
    tableView_->setFocusPolicy(Qt::NoFocus);
    tableView_->setShowGrid(false);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QPalette tp = tableView_->palette();
    tp.setColor(QPalette::Base, kBackground);
    tableView_->setPalette(tp);

    separator_ = new QFrame(this);
    separator_->setFrameShape(QFrame::HLine);
    separator_->setFrameShadow(QFrame::Plain);
    separator_->setForegroundRole(QPalette::Mid);

    bottomBar_ = new QWidget(this);
    bottomBar_->setAutoFillBackground(true);
    QPalette bp = bottomBar_->palette();
    bp.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
    bottomBar_->setPalette(bp);

    messageTextView_ = new QTextEdit(bottomBar_);
    messageTextView_->setAcceptRichText(false);
    messageTextView_->setFont(systemFont(13));
    messageTextView_->setFrameShape(QFrame::NoFrame);
    messageTextView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    messageTextView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageTextView_->setLineWrapMode(QTextEdit::WidgetWidth);
    messageTextView_->document()->setDocumentMargin(0);
    messageTextView_->viewport()->setAutoFillBackground(false);
    messageTextView_->setStyleSheet("QTextEdit { background: transparent; }");
    // The filter lets Return and Enter send the message instead of inserting a line break.
    messageTextView_->installEventFilter(this);
    QObject::connect(messageTextView_, &QTextEdit::textChanged, this, [this] {
        // The placeholder shows only while the input is empty, and the input's height follows its
        // wrapped text.
        placeholderLabel_->setVisible(messageTextView_->toPlainText().isEmpty());
        recomputeInputHeight();
    });

    placeholderLabel_ = new QLabel("message ...", bottomBar_);
    placeholderLabel_->setFont(systemFont(13));
    placeholderLabel_->setForegroundRole(QPalette::PlaceholderText);
    placeholderLabel_->setTextInteractionFlags(Qt::NoTextInteraction);
    // Clicks pass through the placeholder to the text edit beneath it.
    placeholderLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);

    sentLabel_ = new QLabel(QString(), bottomBar_);
    sentLabel_->setFont(systemFont(11));
    sentLabel_->setForegroundRole(QPalette::PlaceholderText);

    sendButton_ = new QPushButton("Send", bottomBar_);
    sendButton_->setFont(systemFont(13, QFont::DemiBold));
    sendButton_->setFlat(true);
    const QColor theme = themeColor();
    sendButton_->setStyleSheet(QString("QPushButton { background-color: %1; color: white; border: none; border-radius: 14px; }"
                                       "QPushButton:pressed { background-color: %2; color: white; }")
                                   .arg(theme.name(), theme.darker(130).name()));
    QObject::connect(sendButton_, &QPushButton::clicked, this, [this] { actionSendMessage(); });

    // Sets both heights to their bases before the first layout.
    bottomBarHeightConstraint = bottomBarBaseHeight;
    messageHeightConstraint = minMessageHeight;
    layoutViews();

    reloadTable();
    scrollToEnd();
    // Opening the messenger marks the chat as seen; no callback is passed.
    Chat::shared().send(Router::Chat::chatSeen());
}

void MessangerVC::resizeEvent(QResizeEvent* event) {
    ExamWindow::resizeEvent(event);
    // A resize can arrive before setUp has built the table.
    if (!tableView_) return;
    layoutViews();
    // Row heights follow the table's width.
    for (int row = 0; row < tableView_->rowCount(); ++row)
        tableView_->setRowHeight(row, rowHeight(Chat::shared().messages()[row].message, tableView_->viewport()->width()));
}

// Worked example at width 531: the table fills the height above the bar minus a 1 px separator,
// the input is 531 - 28 = 503 wide at (14, 10), and the 80 x 28 Send button sits at x = 531 - 12 -
// 80 = 439, 6 px above the bar's bottom.
void MessangerVC::layoutViews() {
    const int w = width();
    const int h = height();
    const int bar = static_cast<int>(bottomBarHeightConstraint.value_or(bottomBarBaseHeight));
    const int input = static_cast<int>(messageHeightConstraint.value_or(minMessageHeight));
    bottomBar_->setGeometry(0, h - bar, w, bar);
    separator_->setGeometry(0, h - bar - 1, w, 1);
    tableView_->setGeometry(0, 0, w, std::max(0, h - bar - 1));
    messageTextView_->setGeometry(14, 10, std::max(0, w - 28), input);
    placeholderLabel_->adjustSize();
    placeholderLabel_->move(14, 10);
    sentLabel_->adjustSize();
    sentLabel_->move(14, bar - 8 - sentLabel_->height());
    sendButton_->setGeometry(w - 12 - 80, bar - 6 - 28, 80, 28);
}

// Sums the wrapped text height, 16 for the bubble's 8 px top and bottom padding, the date's
// height, the cell's 6 px top and bottom margins and the 3 px spacing between date and bubble.
int MessangerVC::rowHeight(const QString& text, double tableWidth) {
    const int t = static_cast<int>(textWidth(tableWidth));
    QFontMetricsF body(systemFont(13));
    QFontMetricsF small(systemFont(11));
    // The 10000 px box height only leaves room for wrapping; the measured height is what counts.
    double hText = body.boundingRect(QRectF(0, 0, t, 10000), Qt::TextWordWrap, text).height();
    // The date's height is measured on a one-line sample in the 11 px font, not on the message's
    // own date text.
    double hDate = small.boundingRect(QRectF(0, 0, 200, 30), 0, "00:00").height();
    return static_cast<int>(std::ceil(hText) + 16 + std::ceil(hDate) + 6 + 3 + 6);
}

void MessangerVC::fillRow(int row) {
    const auto& message = Chat::shared().messages()[row];
    auto* cell = new MessageBubbleCell();
    cell->configure(message);
    // The bubble is a widget over the cell, which screen readers do not reach: the cell itself
    // carries the message (nothing is painted from these roles).
    auto* item = new QTableWidgetItem();
    // Enabled only: the item cannot be selected or edited, and it is not painted, since the cell
    // widget covers it.
    item->setFlags(Qt::ItemIsEnabled);
    item->setData(Qt::AccessibleTextRole, message.message);
    item->setData(Qt::AccessibleDescriptionRole,
                  (message.isMe ? QStringLiteral("Sent at ") : QStringLiteral("From the instructor at ")) + message.date);
    tableView_->setItem(row, 0, item);
    tableView_->setCellWidget(row, 0, cell);
    // The height depends on the viewport's current width and is recomputed in resizeEvent.
    tableView_->setRowHeight(row, rowHeight(message.message, tableView_->viewport()->width()));
}

void MessangerVC::reloadTable() {
    const int count = static_cast<int>(Chat::shared().messages().size());
    tableView_->setRowCount(count);
    // Every row gets a fresh cell, so reloading rebuilds all widgets from the history.
    for (int row = 0; row < count; ++row) fillRow(row);
}

void MessangerVC::scrollToEnd() {
    if (!tableView_) return;
    tableView_->scrollToBottom();
    tableView_->verticalScrollBar()->setValue(tableView_->verticalScrollBar()->maximum());
}

void MessangerVC::rowAdded(bool isMe) {
    // The message has already been appended, so the new row is the last index.
    const int row = static_cast<int>(Chat::shared().messages().size()) - 1;
    tableView_->insertRow(row);
    fillRow(row);
    scrollToEnd();
    // Only instructor messages report the chat as seen; the user's own sends do not.
    if (!isMe) Chat::shared().send(Router::Chat::chatSeen());
}

void MessangerVC::actionSendMessage() {
    const QString text = messageTextView_->toPlainText().trimmed();
    // Text that trims to nothing is not sent, and the field keeps what was typed.
    if (text.isEmpty()) return;  // the typed blanks stay
    messageTextView_->clear();
    placeholderLabel_->show();
    recomputeInputHeight();
    // Appending inserts the row through rowAdded when this window is the open messenger.
    Chat::shared().append(Chat::Message{text, Router::now(), true});

    // "Sent" shows for 2 s whatever the server says; a message lost after the last attempt
    // turns it into "Not sent".
    QPointer<MessangerVC> self(this);
    sentLabel_->setText("Sent");
    sentLabel_->adjustSize();
    // The timer clears the label only if it still says "Sent". For example, with a failure
    // reported at 1 s the label reads "Not sent", and the 2 s timer leaves it alone.
    Scheduler::shared().after(2000ms, [self] {
        if (self && self->sentLabel_ && self->sentLabel_->text() == "Sent") self->sentLabel_->setText(QString());
    });
    // The window may be gone when the final result arrives; the guard skips the label then.
    Chat::shared().send(Router::Chat::sendPrivateChat(text), [self](bool sent) {
        if (sent) return;
        ZLOG("Chat message not sent after the last attempt");
        if (self && self->sentLabel_) {
            self->sentLabel_->setText("Not sent");
            self->sentLabel_->adjustSize();
        }
    });
}

bool MessangerVC::eventFilter(QObject* watched, QEvent* event) {
    if (watched == messageTextView_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Modifiers are not checked, so Shift+Return sends as well.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            actionSendMessage();
            return true;  // handled: no line break
        }
    }
    return ExamWindow::eventFilter(watched, event);
}

void MessangerVC::recomputeInputHeight() {
    QTextDocument* doc = messageTextView_->document();
    // Setting the text width to the viewport makes the layout height reflect wrapping at the
    // current width.
    doc->setTextWidth(messageTextView_->viewport()->width());
    const double used = doc->documentLayout()->documentSize().height();
    // The height is clamped between the minimum and maximum and rounded up. For example, a layout
    // height of 37.2 within the bounds becomes an input of 38 and a bar of 38 + 46 = 84.
    const double target = std::ceil(std::min(std::max(used, minMessageHeight), maxMessageHeight));
    // Changes within half a pixel skip the relayout.
    if (std::abs(target - messageHeightConstraint.value_or(minMessageHeight)) <= 0.5) return;
    messageHeightConstraint = target;
    bottomBarHeightConstraint = target + 46;
    layoutViews();
}

// ------------------------------------------------------------- NotificationFromInstructorVC

NotificationFromInstructorVC::NotificationFromInstructorVC() : ExamWindow(QStringLiteral("Zelvan - Message From Instructor")) {
    loadView();
}

void NotificationFromInstructorVC::setUp() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    // A message set before setUp is stored and picked up here.
    labelMessage = new QLabel(message.value_or(QString()), this);
    labelMessage->setTextFormat(Qt::PlainText);
    labelMessage->setWordWrap(true);
    labelMessage->setFont(systemFont(13));
    labelMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ok_ = new QPushButton("OK", this);
    QObject::connect(ok_, &QPushButton::clicked, this, [this] { actionOk(); });
    layout->addWidget(labelMessage, 1);
    layout->addWidget(ok_, 0, Qt::AlignRight);
}

// Keeps the text even before the label exists; nullopt empties the label.
void NotificationFromInstructorVC::setMessage(std::optional<QString> text) {
    message = std::move(text);
    if (labelMessage) labelMessage->setText(message.value_or(QString()));
}

void NotificationFromInstructorVC::actionOk() {
    if (ui::Window* w = hostWindow()) w->close();
}

// ---------------------------------------------------------------------------- NotificationVC

NotificationVC::NotificationVC() : ExamWindow(QStringLiteral("Zelvan - Notification")) { loadView(); }

void NotificationVC::setUp() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    text_ = new QLabel("Your scanned pages were saved as a PDF and added to your exam files.", this);
    text_->setWordWrap(true);
    text_->setFont(systemFont(13));
    ok_ = new QPushButton("OK", this);
    QObject::connect(ok_, &QPushButton::clicked, this, [this] { actionOk(); });
    layout->addWidget(text_, 1);
    layout->addWidget(ok_, 0, Qt::AlignRight);
}

void NotificationVC::actionOk() {
    if (ui::Window* w = hostWindow()) w->close();
}

// ------------------------------------------------------------------------- window holders

namespace {
// Width and height are used only when the window is created; later calls show the existing window.
// Any content that is not of type VC ends the process.
template <typename VC>
VC* showKept(QPointer<ui::WindowController>& slot, int width, int height) {
    if (!slot) {
        auto* screen = new VC();
        slot = new ui::WindowController(screen, width, height);
        ui::Window* window = requireWindow(slot);
        window->setWindowTitle(screen->title());
        window->warningAlert = false;
    }
    slot->showWindow();
    auto* screen = qobject_cast<VC*>(slot->contentViewController());
    if (!screen) qFatal("Fatal error");
    return screen;
}
}  // namespace

namespace Messenger {
MessangerVC* show() { return showKept<MessangerVC>(g_messenger, 531, 563); }
ui::WindowController* controller() { return g_messenger; }
}  // namespace Messenger

namespace InstructorNotice {
NotificationFromInstructorVC* show() { return showKept<NotificationFromInstructorVC>(g_notice, 450, 143); }
ui::WindowController* controller() { return g_notice; }
}  // namespace InstructorNotice

namespace NotificationWindow {
NotificationVC* show() { return showKept<NotificationVC>(g_notification, 450, 140); }
ui::WindowController* controller() { return g_notification; }
}  // namespace NotificationWindow

// Returns true for the three chat kinds it handles and false for any other kind. A private message
// is appended and the messenger shown: if the messenger is open, append inserts the row; if not,
// setUp loads the whole history, including this message.
bool handleInstructorMessage(const MQTT::Message& message) {
    using Kind = MQTT::Message::Kind;
    switch (message.kind) {
    case Kind::privateChat:
        Chat::shared().append(Chat::Message{message.text, Router::now(), false});
        Messenger::show();
        return true;
    case Kind::publicChat:
    case Kind::warningChat:
        // Non-empty text opens the notice, creating it if needed. Empty text clears a notice that
        // already exists without opening one.
        if (!message.text.isEmpty()) {
            InstructorNotice::show()->setMessage(message.text);
        } else if (g_notice) {
            if (auto* screen = qobject_cast<NotificationFromInstructorVC*>(g_notice->contentViewController()))
                screen->setMessage(std::nullopt);
        }
        return true;
    default:
        return false;
    }
}

}  // namespace zelvan
