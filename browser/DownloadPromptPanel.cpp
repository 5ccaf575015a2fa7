/*
 * Asks the student before a download starts. askToDownload looks the address up in the manager's
 * list. When a transfer for it already exists, it shows a warning box whose Download button leads
 * on to the save dialog; otherwise it goes straight to that dialog. chooseSaveFile opens a
 * non-native save dialog in the Downloads folder with the proposed name and hands only a non-empty
 * chosen path to the manager's add. Both dialogs open without blocking, delete themselves on
 * close, and reach the manager and window through QPointer, so a manager or window gone by the
 * time of the click is not touched.
 */
#include "browser/DownloadPromptPanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>

#include "browser/DownloadManager.h"
#include "ui/Window.h"

namespace zelvan {

namespace {
void chooseSaveFile(const QUrl& url, QWidget* window, DownloadManager& manager) {
    auto* panel = new QFileDialog(window);
    panel->setObjectName("downloadSavePanel");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAcceptMode(QFileDialog::AcceptSave);
    panel->setFileMode(QFileDialog::AnyFile);
    panel->setLabelText(QFileDialog::FileName, "File name");
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    panel->selectFile(proposedFileName(url));
    QPointer<DownloadManager> target(&manager);
    QObject::connect(panel, &QFileDialog::fileSelected, panel, [url, target](const QString& path) {
        if (target && !path.isEmpty())
            target->add(url, path);
    });
    panel->open();
}
} // namespace

QString proposedFileName(const QUrl& url) {
    const QString name = url.fileName();
    return name.isEmpty() ? QString("Untitled") : name;
}

void askToDownload(const QUrl& url, QWidget* window, DownloadManager& manager) {
    // Dialogs are parented to the tab's top-level window so that window modality blocks that
    // window; a null window leaves them without a parent.
    window = window ? window->window() : nullptr;
    const DownloadManager::Downloder* existing = manager.find(url);
    if (!existing) {
        chooseSaveFile(url, window, manager);
        return;
    }
    auto* box = new QMessageBox(window);
    box->setObjectName("existingDownloadQuestion");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    const QPixmap logo = ui::appImage("logo");
    if (!logo.isNull())
        box->setIconPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    box->setTextFormat(Qt::PlainText);
    box->setText("Found existing Downloads");
    box->setInformativeText("You have an existing download for this file `" + existing->saveName() +
                            "`. Are you sure to download the file?");
    // The file name comes from the page: plain text, never markup.
    if (auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
        info->setTextFormat(Qt::PlainText);
    QPushButton* download = box->addButton("Download", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QPointer<QWidget> parent(window);
    QPointer<DownloadManager> target(&manager);
    // The capture copies url, the Download button pointer, parent and target; Cancel, or closing
    // the box, runs nothing.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [=](QAbstractButton* clicked) {
        if (clicked == download && target)
            chooseSaveFile(url, parent, *target);
    });
    box->open();
}

} // namespace zelvan
