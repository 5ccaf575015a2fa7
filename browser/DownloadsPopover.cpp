/*
 * Builds one row widget per entry of the manager's downloaders and keeps the rows in step with it.
 * reload deletes and rebuilds every row, and fill writes one transfer's name, sizes, percent and
 * button look into its row. update is connected to the manager's updated signal; it refills the
 * matching row, or rebuilds the list when the transfer has no row yet. The row button goes through
 * didTapped to the manager's start or pause. A double click or Return on a row goes through the
 * event filter to didTappedCell, which asks the manager for a viewing allowance and emits
 * viewRequested.
 */
#include "browser/DownloadsPopover.h"

#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <iostream>

namespace zelvan {

using State = DownloadManager::State;

DownloadsPopover::DownloadsPopover(DownloadManager& manager, QWidget* parent)
    : QFrame(parent, Qt::Popup), manager_(manager) {
    setObjectName("DownloadManagerVC");
    setAccessibleName("Downloads");
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    list_ = new QVBoxLayout();
    list_->setSpacing(1);
    column->addLayout(list_);
    column->addStretch(1);
    buttonClear = new QPushButton("Clear", this);
    buttonClear->setAccessibleName("Clear finished downloads");
    connect(buttonClear, &QPushButton::clicked, this, &DownloadsPopover::actionClear);
    column->addWidget(buttonClear, 0, Qt::AlignRight);
    connect(&manager_, &DownloadManager::updated, this, &DownloadsPopover::update);
    reload();
}

void DownloadsPopover::resize() {
    int width = 400;
    // 45 per row plus 44 for the margins and the Clear button: 3 transfers give 3 × 45 + 44 = 179,
    // and 13 or more reach the 600 cap.
    int height = std::min(600, static_cast<int>(manager_.downloaders.size()) * 45 + 44);
    // An anchor that has been destroyed reads as null through the QPointer, so the primary screen
    // is used instead.
    QScreen* screen = anchor_ ? anchor_->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    if (area.isValid()) {
        width = std::min(width, area.width());
        height = std::min(height, area.height());
    }
    setFixedSize(width, height);
    // Without a valid screen area the size is still fixed but the position is left where it was.
    if (!area.isValid())
        return;
    // Below the anchor, else above it, else as low as the screen allows; never past its sides.
    QPoint at = area.center() - QPoint(width / 2, height / 2);
    if (anchor_) {
        const QPoint top = anchor_->mapToGlobal(QPoint(0, 0));
        at = QPoint(top.x(), top.y() + anchor_->height());
        // Flips above only when the popup overflows the bottom and fits wholly above; otherwise
        // the clamp below pulls it up. QRect's bottom is inclusive, hence the + 1.
        if (at.y() + height > area.bottom() + 1 && top.y() - height >= area.top())
            at.setY(top.y() - height);
    }
    // std::clamp needs low ≤ high; width and height were already limited to the area, so the upper
    // bounds are never below area.left() and area.top().
    at.setX(std::clamp(at.x(), area.left(), area.right() + 1 - width));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() + 1 - height));
    move(at);
}

void DownloadsPopover::showBelow(QWidget* anchor) {
    anchor_ = anchor;
    // Rows are rebuilt at each opening, because update only rebuilds while the popup is visible.
    reload();
    resize();
    show();
    raise();
    activateWindow();
    // Focus on the first row lets Return act on it through the event filter at once.
    if (!rows.isEmpty())
        rows.first().view->setFocus();
}

void DownloadsPopover::reload() {
    // Deleting a row's view also deletes its child labels, bar and button, so every pointer in the
    // Row goes at once.
    for (Row& row : rows)
        delete row.view;
    rows.clear();
    for (auto& transfer : manager_.downloaders) {
        Row row;
        row.transfer = transfer.get();
        row.view = new QWidget(this);
        row.view->setFixedHeight(44);
        row.view->setFocusPolicy(Qt::StrongFocus);
        row.view->installEventFilter(this);
        auto* line = new QHBoxLayout(row.view);
        line->setContentsMargins(2, 0, 2, 0);
        row.imageViewIcon = new QLabel(row.view);
        // The icon is found from the saved name's extension alone, with a dummy base name; an
        // unknown type falls back to the style's generic file icon.
        const QString suffix = QFileInfo(transfer->saveName()).suffix();
        const QIcon icon = QIcon::fromTheme(
            QMimeDatabase().mimeTypeForFile("x." + suffix, QMimeDatabase::MatchExtension).iconName(),
            style()->standardIcon(QStyle::SP_FileIcon));
        row.imageViewIcon->setPixmap(icon.pixmap(28, 28));
        auto* texts = new QVBoxLayout();
        texts->setSpacing(0);
        row.labelText = new QLabel(row.view);
        row.labelText->setTextFormat(Qt::PlainText);
        row.labelDownloadInfo = new QLabel(row.view);
        row.labelDownloadInfo->setStyleSheet("color: gray; font-size: 11px;");
        row.progressIndicator = new QProgressBar(row.view);
        row.progressIndicator->setRange(0, 100);
        row.progressIndicator->setTextVisible(false);
        row.progressIndicator->setFixedHeight(4);
        texts->addWidget(row.labelText);
        texts->addWidget(row.progressIndicator);
        texts->addWidget(row.labelDownloadInfo);
        row.labelPercentage = new QLabel(row.view);
        row.button = new QPushButton(row.view);
        row.button->setFixedSize(28, 28);
        row.button->setStyleSheet("QPushButton { border-radius: 14px; }");
        // The row's position before append becomes its index in rows; the connection carrying it
        // is deleted with the button at the next reload.
        const int index = static_cast<int>(rows.size());
        connect(row.button, &QPushButton::clicked, this, [this, index] { didTapped(index); });
        line->addWidget(row.imageViewIcon);
        line->addLayout(texts, 1);
        line->addWidget(row.labelPercentage);
        line->addWidget(row.button);
        list_->addWidget(row.view);
        rows.append(row);
        fill(rows.back());
    }
}

void DownloadsPopover::fill(Row& row) {
    const DownloadManager::Downloder& d = *row.transfer;
    const QLocale locale;
    auto size = [&](const std::optional<qint64>& bytes) {
        // An unknown size shows as "0", so a transfer whose server sent no length reads 0 before
        // the slash.
        return bytes ? locale.formattedDataSize(*bytes) : QString("0");
    };
    row.labelText->setText(d.saveName());
    const QString percent = d.progressText();
    row.labelPercentage->setText(percent);
    // progressText ends in "%", so chopping one character leaves the number: "42%" sets the 0–100
    // bar to 42.
    row.progressIndicator->setValue(percent.chopped(1).toInt());
    const bool done = d.state == State::done;
    row.labelPercentage->setVisible(!done);
    row.progressIndicator->setVisible(!done);
    row.labelDownloadInfo->setText(done
                                       ? size(d.totalBytesExpectedToWrite) + " - Download Completed"
                                       : size(d.totalBytesExpectedToWrite) + "/" + size(d.totalBytesWritten));
    static const struct {
        QStyle::StandardPixmap icon;
        const char* name;
    } looks[] = {{QStyle::SP_MediaPause, "Pause"},
                 {QStyle::SP_MediaPlay, "Resume"},
                 {QStyle::SP_BrowserReload, "Retry"},
                 {QStyle::SP_DirOpenIcon, "Show in folder"}};
    // Indexed by the State value: started (0) shows Pause, paused (1) Resume, cancelled (2) Retry
    // and done (3) Show in folder, so the table's order must follow the enum's numbers.
    const auto& look = looks[static_cast<int>(d.state)];
    row.button->setIcon(style()->standardIcon(look.icon));
    row.button->setAccessibleName(QString(look.name) + " " + d.saveName());
    // Nothing is shown outside the exam browser: the folder stays closed.
    row.button->setEnabled(!done);
    row.view->setAccessibleName(d.saveName());
}

void DownloadsPopover::update(DownloadManager::Downloder* d) {
    for (Row& row : rows)
        if (row.transfer == d) {
            fill(row);
            // Each update of a listed transfer also writes its bare percentage to standard output.
            std::cout << "progress: " << d->progressText().chopped(1).toStdString() << std::endl;
            return;
        }
    // A transfer added while the list is shown.
    if (isVisible()) {
        reload();
        resize();
    }
}

void DownloadsPopover::didTapped(int index) {
    // The index was bound when the row was built, so it is checked against the current rows.
    if (index < 0 || index >= rows.size())
        return;
    DownloadManager::Downloder* d = rows[index].transfer;
    switch (d->state) {
    case State::paused:
    case State::cancelled:
        manager_.start(d);
        break;
    case State::started:
        manager_.pause(d);
        break;
    case State::done:
        return;
    }
    // The rows may have been rebuilt while start or pause ran, so the index is checked again
    // before refilling.
    if (index < rows.size())
        fill(rows[index]);
}

void DownloadsPopover::actionClear() {
    manager_.clear();
    // With nothing left the popup closes rather than show an empty list.
    if (manager_.downloaders.empty()) {
        close();
        return;
    }
    reload();
    resize();
}

void DownloadsPopover::didTappedCell(int index) {
    if (index < 0 || index >= rows.size())
        return;
    // The manager decides: an empty address means not finished, not a kind the browser shows, or
    // no longer a plain file.
    const QUrl file = manager_.allowViewing(rows[index].transfer);
    if (file.isEmpty())
        return; // not finished, or a kind only listed
    close();
    emit viewRequested(file);
}

bool DownloadsPopover::eventFilter(QObject* watched, QEvent* event) {
    // Return and the keypad's Enter both count; single clicks pass on untouched.
    const bool activated =
        event->type() == QEvent::MouseButtonDblClick ||
        (event->type() == QEvent::KeyPress && (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Return ||
                                               static_cast<QKeyEvent*>(event)->key() == Qt::Key_Enter));
    if (activated)
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].view == watched) {
                didTappedCell(i);
                // Returning true consumes the event so the row does not handle it again.
                return true;
            }
    return QFrame::eventFilter(watched, event);
}

} // namespace zelvan
