#pragma once
// Uploads of the upload lists that have not been answered yet, kept on disk so that a crash of
// the application loses none of them. Each upload is one record (route, fields, file parts) in
// "<folder>/journal"; the record goes when the server has answered. At the next start, before
// the temporary exam root (where the evidence files lie) is removed, the files of the records
// left over are moved to "<folder>/spool" and the uploads are sent again.
//
// Nothing is recorded until open() is called: only the application journals, tests opt in.

#include "server/Router.h"

#include <QList>
#include <QString>
#include <mutex>
#include <optional>

namespace zelvan {

class UploadJournal {
public:
    // Which upload list an upload belongs to (the upload lists' own names).
    enum class List { que, liveStream };

    struct Entry {
        QString id;
        List list = List::que;
        Router::Route route;
    };

    static UploadJournal& shared();

    // <user data folder>/Zelvan/Uploads.
    static QString defaultFolder();

    // Starts recording into folder (made with mode 0700). False when the folder cannot be made.
    bool open(const QString& folder);
    void close();
    bool isOpen() const;
    QString folder() const;

    // Records an upload before it is sent; its id, or empty when the journal is closed or the
    // record could not be written (the upload is then sent unrecorded, as before).
    QString record(List list, const Router::Route& route);
    // The upload was answered: its record goes, with its files when they lie in the spool.
    void remove(const QString& id);
    // The record goes; its files stay (they belong to a newer record of the same upload).
    void forget(const QString& id);

    // Reads what is left over from an earlier run and moves the files of its uploads into the
    // spool, each record rewritten to name the moved files. A record whose files are all gone
    // (or that cannot be read) is dropped with one log line. Call before the temporary exam
    // root is removed.
    QList<Entry> recover();
    // Sends the recovered uploads again on their lists; each one's old record goes as soon as
    // the new one is written, and the spooled files go when the server has answered.
    static void resend(const QList<Entry>& entries);

    // The records now on disk (tests and diagnostics).
    QList<Entry> entries() const;

    // Encoding of a route as a record's JSON and back (nullopt when the JSON is no route).
    static nlohmann::json encode(List list, const Router::Route& route);
    static std::optional<Entry> decode(const nlohmann::json& record);

private:
    QString journalFolder() const;
    QString spoolFolder() const;
    bool write(const QString& id, const nlohmann::json& record) const;

    mutable std::mutex mutex_;
    QString folder_;
};

}  // namespace zelvan
