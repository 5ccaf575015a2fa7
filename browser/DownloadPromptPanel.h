#pragma once
// The questions before a download: a repeat of a listed download is confirmed first, then the
// student chooses where to save; the shared download manager takes it from there.

#include <QUrl>

class QWidget;

namespace zelvan {

class DownloadManager;

// Window-modal on window (the tab's window), or application-modal without one.
void askToDownload(const QUrl& url, QWidget* window, DownloadManager& manager);

// The name proposed for saving: the address's last path component, "Untitled" when it has none.
QString proposedFileName(const QUrl& url);

} // namespace zelvan
