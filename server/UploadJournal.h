#pragma once
// Uploads of the evidence list that have not been answered yet, kept on disk so that a crash of
// the application loses none of them. Each upload is one record (route, fields, file parts, and
// the service and event it belongs to) in "<folder>/journal"; the record goes when the server
// has answered. At the next start, before the temporary exam root (where the evidence files lie)
// is removed, the files of the records left over are moved to "<folder>/spool"; the uploads for
// the service this run talks to are sent again, the others stay until a run against their own
// service sends them. Evidence not yet composed (pictures of an open attempt, sound pieces not
// yet queued) waits in "<folder>/pieces" (see monitoring/EvidenceRecovery).
//
// Live pictures (the monitor mosaic) are never journaled: a stale live picture is worthless.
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

    // Whom an upload belongs to: the service it was made for (its base URL) and the event and
    // student whose evidence it is. The upload's own fields name the event to that service.
    struct Owner {
        QString service;
        QString eventCode;
        qint64 studentCode = 0;
        QString eventName;
        // The service this run talks to and the current event (none before a login).
        static Owner current();
        nlohmann::json toJSON() const;
        static Owner fromJSON(const nlohmann::json& value);
        // The service for the log: scheme, host, port and path (never user information).
        QString serviceForLog() const;
    };
    // Whether two service base URLs name the same service.
    static bool sameService(const QString& a, const QString& b);

    struct Entry {
        QString id;
        List list = List::que;
        Router::Route route;
        Owner owner;
    };

    static UploadJournal& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(UploadJournal* instance);

    // <user data folder>/Zelvan/Uploads.
    static QString defaultFolder();

    // Starts recording into folder (made with mode 0700). False when the folder cannot be made.
    bool open(const QString& folder);
    void close();
    bool isOpen() const;
    QString folder() const;

    // Records an upload of the evidence list before it is sent, for the current service and
    // event; its id, or empty when the journal is closed, the upload is a live picture (never
    // journaled) or the record could not be written (the upload is then sent unrecorded).
    QString record(List list, const Router::Route& route);
    // Records an upload of the evidence list for the given owner (evidence of an earlier run).
    QString record(const Router::Route& route, const Owner& owner);
    // The upload was answered: its record goes, with its files when they lie in the spool.
    void remove(const QString& id);

    // Reads what is left over from an earlier run and moves the files of its uploads into the
    // spool, each record rewritten to name the moved files. A record whose files are all gone
    // (or that cannot be read) is dropped with one log line, and so is a live picture of an
    // older journal. Call before the temporary exam root is removed.
    QList<Entry> recover();
    // Sends the recovered uploads of the service this run talks to again on the evidence list,
    // each under its own record (its spooled files go when the server has answered). The others
    // stay as they are, named once per service in the log, until a run against their service.
    // The number of uploads sent again.
    static int resend(const QList<Entry>& entries);
    // Sends one recorded upload of the given owner now, or keeps it (another service).
    static bool sendOrKeep(const QString& id, const Router::Route& route, const Owner& owner);

    // The records now on disk (tests and diagnostics).
    QList<Entry> entries() const;
    // Where evidence of an earlier run waits to be composed ("<folder>/pieces"); empty when closed.
    QString piecesFolder() const;

    // Encoding of a route as a record's JSON and back (nullopt when the JSON is no route).
    static nlohmann::json encode(List list, const Router::Route& route, const Owner& owner = Owner::current());
    static std::optional<Entry> decode(const nlohmann::json& record);
    // A route alone (no list, no owner) and back.
    static nlohmann::json encodeRoute(const Router::Route& route);
    static std::optional<Router::Route> decodeRoute(const nlohmann::json& value);

private:
    QString journalFolder() const;
    QString spoolFolder() const;
    bool write(const QString& id, const nlohmann::json& record) const;

    mutable std::mutex mutex_;
    QString folder_;
};

}  // namespace zelvan
