#pragma once
// The downloads list: one row per transfer with its icon, name, sizes, progress and a button
// that pauses, resumes or retries it. Opens as a popup under the toolbar's Downloads button,
// inside the screen of that button, and closes when the student clicks elsewhere.
// The list lives in the exam browser, so it never opens anything outside it: a finished file of a
// kind the browser shows (PDF, pictures, text, ...) opens in a tab of the exam browser on a double
// click (or Return on its row); other files are only listed, and the "Show in folder" button of a
// finished row stays disabled.

#include <QFrame>
#include <QList>
#include <QPointer>

#include "browser/DownloadManager.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvan {

class DownloadsPopover : public QFrame {
    Q_OBJECT
public:
    explicit DownloadsPopover(DownloadManager& manager, QWidget* parent = nullptr);

    struct Row {
        DownloadManager::Downloder* transfer = nullptr;
        QWidget* view = nullptr;
        QLabel* imageViewIcon = nullptr;
        QLabel* labelText = nullptr;
        QLabel* labelPercentage = nullptr;
        QLabel* labelDownloadInfo = nullptr;
        QProgressBar* progressIndicator = nullptr;
        QPushButton* button = nullptr;
    };
    QList<Row> rows;
    QPushButton* buttonClear = nullptr;

    // Shows the list below anchor (the toolbar button), 400 wide, 45 per transfer + 44, at most
    // 600, moved and shrunk as needed to lie inside the available area of the anchor's screen
    // (above the anchor when there is no room below).
    void showBelow(QWidget* anchor);
    // The row button: resume or retry, or pause. A finished row's button does nothing.
    void didTapped(int row);
    // Double click on a row: a finished file the browser shows is asked for as a tab (the list
    // closes); any other file stays where it is.
    void didTappedCell(int row);
    // Removes the finished transfers; closes when none is left.
    void actionClear();
    void reload();

signals:
    // A finished download to be shown in a tab of the exam browser (its file address, allowed
    // for that one tab by the manager).
    void viewRequested(const QUrl& file);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update(DownloadManager::Downloder* d);
    void fill(Row& row);
    void resize();
    DownloadManager& manager_;
    QVBoxLayout* list_ = nullptr;
    QPointer<QWidget> anchor_;
};

} // namespace zelvan
