#pragma once
// The student's own exam files: new Word and Excel documents made from the bundled templates and
// opened in the desktop's default application, and the PDF of scanned pages that the companion
// phone sends. Both land in the home exam root's event folder and join the event's userFiles.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace zelvan {

class ExamDocuments {
public:
    enum class Kind { word, excel };

    // How a document is opened: true when the desktop took the request.
    using Opener = std::function<bool(const QUrl&)>;
    // The desktop's default application for the document (QDesktopServices).
    static bool openWithDesktop(const QUrl& url);

    // Copies the template "TEMPLATE.docx" / "TEMPLATE.xlsx" to a numbered file of the event's
    // file name, adds it to the student's files, records the moment for the program monitor and
    // opens it with open. A failed copy shows "Creating `<name>` is failed" with the reason. The
    // new document's location, or nothing.
    static std::optional<QString> create(Kind kind, const Opener& open = openWithDesktop);
    static bool hasDocumentCreatingInProgress() { return inProgress_; }

    // Turns the pictures of folder (hidden files skipped, name order, entries that are no
    // picture skipped) into one PDF page each and removes the folder. With at least one page the
    // PDF is written as a numbered file of the event's file name, added to the student's files
    // and its location returned ("PDF written to url: " on standard output).
    static std::optional<QString> makePDF(const QString& folder);

    // Home exam root + event name (made when missing).
    static QString studentFolder();

private:
    static inline bool inProgress_ = false;
};

}  // namespace zelvan
