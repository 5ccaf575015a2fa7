/*
 * Creates the student's own files in the per-event folder and registers each one in Response's
 * userFiles. create copies a bundled template to a location picked by numberedFileURL and opens
 * it, keeping inProgress_ set for the whole call. makePDF renders each readable picture in a
 * folder as one page of an in-memory PDF, removes the folder, then saves the PDF with QSaveFile.
 * Both place files under studentFolder and finish through addToStudentFiles.
 */
#include "ExamDocuments.h"

#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "server/Response.h"
#include "ui/Window.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>
#include <iostream>
#include <memory>

namespace zelvan {

namespace {

void addToStudentFiles(const QString& location) {
    Response& response = Response::shared();
    // Appended before the refresh, so the refreshed list includes the new file.
    response.userFiles.append(location);
    response.refreshUserDocuments();
}

}  // namespace

bool ExamDocuments::openWithDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

QString ExamDocuments::studentFolder() {
    // The event name passes through sanitizePathPiece before it becomes a folder name under the
    // home exam root.
    return ensureDirectory(QDir(GlobalConstants::homeExamRoot())
                               .filePath(sanitizePathPiece(Response::shared().event().eventName)));
}

std::optional<QString> ExamDocuments::create(Kind kind, const Opener& open) {
    // Cleared on both the failure and the success path, so hasDocumentCreatingInProgress is true
    // exactly while the copy and the open run.
    inProgress_ = true;
    const QString extension = kind == Kind::word ? QStringLiteral("docx") : QStringLiteral("xlsx");
    const QString folder = studentFolder();
    const QString baseName = Response::shared().fileName(extension);
    const QString location = numberedFileURL(baseName, folder);
    // The folder itself comes back when it cannot be listed; the copy then fails below.
    const QString name = location == folder ? baseName : QFileInfo(location).fileName();
    const QString templatePath = GlobalConstants::resourcePath(QStringLiteral("TEMPLATE"), extension);

    QFile source(templatePath);
    // An empty templatePath means the resource was not found. QFile::copy also fails when location
    // already exists, since it never overwrites.
    if (templatePath.isEmpty() || !source.copy(location)) {
        const QString reason = templatePath.isEmpty()
                                   ? QStringLiteral("The template TEMPLATE.%1 is missing.").arg(extension)
                                   : source.errorString();
        ZLOG("Creating `" + name + "` is failed: " + reason);
        ui::showStandardAlert(nullptr, "Creating `" + name + "` is failed", reason);
        inProgress_ = false;
        return std::nullopt;
    }
    // The template is read-only once installed; the student's copy must be writable.
    QFile::setPermissions(location, QFile::ReadOwner | QFile::WriteOwner);
    addToStudentFiles(location);
    // The document application may come to the front now without counting as a forbidden program.
    GlobalConstants::setLastFileOpened(Scheduler::shared().now());
    const QUrl url = QUrl::fromLocalFile(location);
    // A failed open is only logged. The document still exists and its location is still returned.
    const bool opened = open(url);
    if (!opened) ZLOG("Unable to open the document: " + location);
    inProgress_ = false;
    return location;
}

std::optional<QString> ExamDocuments::makePDF(const QString& folder) {
    QDir dir(folder);
    // When the folder is missing, nothing is removed and no PDF is made.
    if (!dir.exists()) {
        ZLOG("Sending Scaned Images[Error]: The folder " + folder + " cannot be listed.");
        return std::nullopt;
    }
    // Hidden files (such as the archiver's own) are left out; the pages follow the names.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);

    QByteArray pdf;
    QBuffer buffer(&pdf);
    // The whole PDF is built in memory first, so the target file is touched only once at least one
    // page exists.
    buffer.open(QIODevice::WriteOnly);
    // The writer is created at the first readable picture, so the first page takes that picture's
    // size. With no pictures, no writer and no PDF bytes exist.
    std::unique_ptr<QPdfWriter> writer;
    QPainter painter;
    int pages = 0;
    for (const QFileInfo& entry : entries) {
        if (!entry.isFile()) continue;
        QImageReader reader(entry.filePath());
        // Applies the picture's orientation metadata, so photographed pages come out upright.
        reader.setAutoTransform(true);
        const QImage image = reader.read();
        if (image.isNull()) continue;
        // One page of the picture's own size (a point per pixel).
        const QPageSize size(QSizeF(image.size()), QPageSize::Point, QString(), QPageSize::ExactMatch);
        if (!writer) {
            writer = std::make_unique<QPdfWriter>(&buffer);
            // At 72 dpi one device pixel is one point, matching the page size given in points. A
            // 1200x1600 picture therefore fills a 1200x1600-point page exactly.
            writer->setResolution(72);
            writer->setPageSize(size);
            writer->setPageMargins(QMarginsF(0, 0, 0, 0));
            writer->setCreator(QStringLiteral("Zelvan"));
            painter.begin(writer.get());
        } else {
            // The size is set before newPage, so the new page takes this picture's size.
            writer->setPageSize(size);
            writer->newPage();
        }
        painter.drawImage(QRect(QPoint(0, 0), image.size()), image);
        ++pages;
    }
    // Ending the painter and then destroying the writer flush the last page into the buffer before
    // pdf is read.
    if (painter.isActive()) painter.end();
    writer.reset();

    // The folder is removed even when no page was made or the save below fails.
    if (!dir.removeRecursively())
        ZLOG("Sending Scaned Images[Error]: The folder " + folder + " could not be removed.");
    if (pages == 0) return std::nullopt;

    const QString location =
        numberedFileURL(Response::shared().fileName(QStringLiteral("pdf")), studentFolder());
    QSaveFile file(location);
    // A short write or a failed commit leaves no partial PDF at location.
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size() || !file.commit()) {
        ZLOG("Sending Scaned Images[Error]: " + file.errorString());
        return std::nullopt;
    }
    addToStudentFiles(location);
    std::cout << ("PDF written to url: " + location).toStdString() << std::endl;
    return location;
}

}  // namespace zelvan
