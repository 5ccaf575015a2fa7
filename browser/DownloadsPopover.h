#pragma once
// The downloads list: one row per transfer with its icon, name, sizes, progress and a button
// that pauses, resumes, retries or shows the saved file in its folder. Opens as a popup under
// the toolbar's Downloads button and closes when the student clicks elsewhere.

#include <QFrame>
#include <QList>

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

    // Shows the list below anchor (the toolbar button), 400 wide, 45 per transfer + 44, at most 600.
    void showBelow(QWidget* anchor);
    // The row button: resume or retry, pause, or show the saved file in its folder.
    void didTapped(int row);
    // Removes the finished transfers; closes when none is left.
    void actionClear();
    void reload();

    // Shows path selected in the desktop's file manager, else opens its folder.
    static void revealInFileManager(const QString& path);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update(DownloadManager::Downloder* d);
    void fill(Row& row);
    void resize();
    DownloadManager& manager_;
    QVBoxLayout* list_ = nullptr;
};

} // namespace zelvan
