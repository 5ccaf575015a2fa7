/*
 * Keeps a disk journal of queued uploads so that those still unanswered when the process ends can
 * be sent again on the next start. record writes each queued route, with its body and the service
 * and event it belongs to, as one JSON file under <folder>/journal, and remove deletes that file
 * and the journal-owned files it names. Nothing is kept until open succeeds. At start, recover
 * drops unreadable and live-stream records, moves files out of the temporary exam root into
 * <folder>/spool and returns the rest; resend then hands them to Network::Que only when their
 * service matches the current one. mutex_ guards only the folder name; file operations run outside
 * it.
 */
#include "server/UploadJournal.h"

#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QMap>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <atomic>
#include <sys/stat.h>

namespace zelvan {

using nlohmann::json;

namespace {

std::string text(const QString& s) { return s.toStdString(); }
// Anything but a JSON string reads as an empty QString, so missing or mistyped members decode as
// empty text rather than throwing.
QString text(const json& v) {
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}
std::string base64(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }
// Non-string values decode to empty bytes.
QByteArray unbase64(const json& v) {
    return v.is_string() ? QByteArray::fromBase64(QByteArray::fromStdString(v.get<std::string>()))
                         : QByteArray();
}

// The trailing return covers a value outside the enum, recording it as multipart.
const char* kindName(HTTPBody::ContentType::Kind kind) {
    switch (kind) {
    case HTTPBody::ContentType::Kind::multipart: return "multipart";
    case HTTPBody::ContentType::Kind::urlEncoded: return "urlEncoded";
    case HTTPBody::ContentType::Kind::json: return "json";
    }
    return "multipart";
}

// Only the members the body actually has are written. Parameters are stored as [key, value] arrays
// so their order survives; file bytes are base64 text and a local file path is stored under
// "file".
json encodeBody(const HTTPBody& b) {
    json out = json::object();
    if (b.contentType)
        out["contentType"] = {{"kind", kindName(b.contentType->kind)},
                              {"boundary", text(b.contentType->boundary)}};
    if (b.parameters) {
        json list = json::array();
        for (const auto& [k, v] : *b.parameters) list.push_back({text(k), text(v)});
        out["parameters"] = list;
    }
    if (b.files) {
        json list = json::array();
        for (const HTTPBody::File& f : *b.files) {
            json file{{"key", text(f.key)}, {"fileName", text(f.fileName)}};
            if (f._data) file["data"] = base64(*f._data);
            if (f.url) file["file"] = text(*f.url);
            list.push_back(file);
        }
        out["files"] = list;
    }
    if (b.parametersExamMode) {
        json list = json::array();
        for (const auto& [k, v] : *b.parametersExamMode) list.push_back({text(k), v});
        out["parametersExamMode"] = list;
    }
    if (b.answersExamMode) out["answersExamMode"] = *b.answersExamMode;
    if (b.filesAnswers) {
        json list = json::array();
        for (const HTTPBody::AnswerFile& a : *b.filesAnswers)
            list.push_back(
                {{"formName", text(a.formName)}, {"fileName", text(a.fileName)}, {"data", base64(a.data)}});
        out["filesAnswers"] = list;
    }
    return out;
}

// An unknown content-type kind rejects the whole body, which makes decodeRoute reject the record.
// Malformed parameter pairs and non-object file entries are skipped silently instead.
std::optional<HTTPBody> decodeBody(const json& in) {
    if (!in.is_object()) return std::nullopt;
    HTTPBody b;
    if (auto it = in.find("contentType"); it != in.end() && it->is_object()) {
        const QString kind = text(it->value("kind", json()));
        const QString boundary = text(it->value("boundary", json()));
        if (kind == "urlEncoded") b.contentType = HTTPBody::ContentType::urlEncoded();
        else if (kind == "json") b.contentType = HTTPBody::ContentType::json();
        else if (kind == "multipart") b.contentType = HTTPBody::ContentType::multipart(boundary);
        else return std::nullopt;
    }
    if (auto it = in.find("parameters"); it != in.end() && it->is_array()) {
        HTTPBody::Parameters p;
        for (const json& pair : *it)
            if (pair.is_array() && pair.size() == 2) p.append({text(pair[0]), text(pair[1])});
        b.parameters = p;
    }
    if (auto it = in.find("files"); it != in.end() && it->is_array()) {
        QList<HTTPBody::File> files;
        for (const json& f : *it) {
            if (!f.is_object()) continue;
            HTTPBody::File file{text(f.value("key", json())), text(f.value("fileName", json())), std::nullopt,
                                std::nullopt};
            // A present but non-string "data" still sets _data, to empty bytes.
            if (f.contains("data")) file._data = unbase64(f["data"]);
            if (f.contains("file")) file.url = text(f["file"]);
            files.append(file);
        }
        b.files = files;
    }
    if (auto it = in.find("parametersExamMode"); it != in.end() && it->is_array()) {
        HTTPBody::JSONFields fields;
        for (const json& pair : *it)
            if (pair.is_array() && pair.size() == 2) fields.emplace_back(text(pair[0]), pair[1]);
        b.parametersExamMode = fields;
    }
    if (auto it = in.find("answersExamMode"); it != in.end() && it->is_array())
        b.answersExamMode = std::vector<json>(it->begin(), it->end());
    if (auto it = in.find("filesAnswers"); it != in.end() && it->is_array()) {
        QList<HTTPBody::AnswerFile> files;
        for (const json& a : *it)
            if (a.is_object())
                files.append({text(a.value("formName", json())), text(a.value("fileName", json())),
                              unbase64(a.value("data", json()))});
        b.filesAnswers = files;
    }
    return b;
}

// The trailing slash stops /a/bc from counting as inside /a/b. The folder itself is not inside
// itself, and an empty folder contains nothing.
bool isInside(const QString& path, const QString& folder) {
    if (folder.isEmpty()) return false;
    const QString base = QDir::cleanPath(folder) + '/';
    return QDir::cleanPath(path).startsWith(base);
}

// mkpath also succeeds when the folder already exists. The chmod result is not checked, so success
// here means only that the folder exists.
bool makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path)) return false;
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return true;
}

}  // namespace

// Event fields are read only when an event is known, because Response::event() is fatal otherwise;
// without one, only the service is filled in.
UploadJournal::Owner UploadJournal::Owner::current() {
    Owner o;
    o.service = Settings::serviceURL();
    const Response& r = Response::shared();
    if (r.hasEvent()) {
        o.eventCode = r.event().eventCode;
        o.studentCode = r.event().studentCode;
        o.eventName = r.event().eventName;
    }
    return o;
}

json UploadJournal::Owner::toJSON() const {
    return {{"service", text(service)},
            {"event", {{"code", text(eventCode)}, {"student", studentCode}, {"name", text(eventName)}}}};
}

UploadJournal::Owner UploadJournal::Owner::fromJSON(const json& value) {
    Owner o;
    if (!value.is_object()) return o;
    o.service = text(value.value("service", json()));
    if (auto it = value.find("event"); it != value.end() && it->is_object()) {
        o.eventCode = text(it->value("code", json()));
        const json student = it->value("student", json());
        // Only an integer JSON value is taken; anything else leaves studentCode at its default.
        if (student.is_number_integer()) o.studentCode = student.get<qint64>();
        o.eventName = text(it->value("name", json()));
    }
    return o;
}

// User info, query and fragment are stripped before the address is logged.
QString UploadJournal::Owner::serviceForLog() const {
    if (service.isEmpty()) return QStringLiteral("an unknown service");
    return QUrl(service).toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

bool UploadJournal::sameService(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) return false;
    auto norm = [](const QString& s) {
        QUrl u(s);
        if (!u.isValid()) return QString();
        const QString scheme = u.scheme().toLower();
        const int port = u.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
        QString path = QDir::cleanPath(u.path().isEmpty() ? QStringLiteral("/") : u.path());
        if (!path.endsWith('/')) path += '/';
        return scheme + "://" + u.userName() + "@" + u.host().toLower() + ":" + QString::number(port) + path;
    };
    const QString x = norm(a);
    return !x.isEmpty() && x == norm(b);
}

static std::atomic<UploadJournal*> g_installedJournal{nullptr};

// An installed instance wins. The fallback is allocated once and never deleted, so senders running
// during shutdown still reach a live object.
UploadJournal& UploadJournal::shared() {
    if (UploadJournal* installed = g_installedJournal.load()) return *installed;
    static UploadJournal* journal = new UploadJournal();  // used by senders until the very end
    return *journal;
}

void UploadJournal::setShared(UploadJournal* instance) { g_installedJournal = instance; }

QString UploadJournal::defaultFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath("Zelvan/Uploads");
}

// All three folders must be made; on any failure the journal stays closed, and every later call
// sees it as closed.
bool UploadJournal::open(const QString& folder) {
    std::lock_guard lock(mutex_);
    if (!makePrivateFolder(folder) || !makePrivateFolder(folder + "/journal") ||
        !makePrivateFolder(folder + "/spool")) {
        ZLOG("Upload journal: cannot make the folder " + folder);
        folder_.clear();
        return false;
    }
    folder_ = folder;
    return true;
}

void UploadJournal::close() {
    std::lock_guard lock(mutex_);
    folder_.clear();
}

bool UploadJournal::isOpen() const {
    std::lock_guard lock(mutex_);
    return !folder_.isEmpty();
}

QString UploadJournal::folder() const {
    std::lock_guard lock(mutex_);
    return folder_;
}

// While closed, folder() is empty, so these give "/journal" and "/spool"; callers check isOpen
// first.
QString UploadJournal::journalFolder() const { return folder() + "/journal"; }
QString UploadJournal::spoolFolder() const { return folder() + "/spool"; }

json UploadJournal::encodeRoute(const Router::Route& route) {
    json record{{"path", text(route.path)}, {"method", route.method == Router::Method::GET ? "GET" : "POST"}};
    if (route.body) record["body"] = encodeBody(*route.body);
    return record;
}

std::optional<Router::Route> UploadJournal::decodeRoute(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const QString method = text(record.value("method", json()));
    const QString path = text(record.value("path", json()));
    // Only GET or POST with a non-empty path is accepted; a body that is present but does not
    // decode rejects the whole record.
    if ((method != "GET" && method != "POST") || path.isEmpty()) return std::nullopt;
    std::optional<HTTPBody> body;
    if (auto it = record.find("body"); it != record.end()) {
        body = decodeBody(*it);
        if (!body) return std::nullopt;
    }
    return Router::Route(path, method == "GET" ? Router::Method::GET : Router::Method::POST, body);
}

// The owner's service and event are stored at the top level of the record, next to path, method
// and body.
json UploadJournal::encode(List list, const Router::Route& route, const Owner& owner) {
    json record = encodeRoute(route);
    record["list"] = list == List::que ? "que" : "liveStream";
    const json who = owner.toJSON();
    record["service"] = who["service"];
    record["event"] = who["event"];
    return record;
}

std::optional<UploadJournal::Entry> UploadJournal::decode(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const QString list = text(record.value("list", json()));
    if (list != "que" && list != "liveStream") return std::nullopt;
    std::optional<Router::Route> route = decodeRoute(record);
    if (!route) return std::nullopt;
    Entry e;
    e.list = list == "que" ? List::que : List::liveStream;
    e.route = std::move(*route);
    // A record without a service (an older journal) matches no service: it is kept, never sent
    // to a service it may not belong to.
    e.owner = Owner::fromJSON(record);
    return e;
}

// QSaveFile writes to a temporary file and replaces the record only on commit, which fails if any
// write failed, so a crash never leaves a half-written record.
bool UploadJournal::write(const QString& id, const json& record) const {
    QSaveFile file(QDir(journalFolder()).filePath(id + ".json"));
    if (!file.open(QIODevice::WriteOnly)) return false;
    const std::string bytes = record.dump();
    file.write(bytes.data(), qint64(bytes.size()));
    return file.commit();
}

QString UploadJournal::record(List list, const Router::Route& route) {
    // Live pictures are worth something only while they are live.
    if (list == List::liveStream || !isOpen()) return {};
    // A closed journal returns an empty id, and callers treat that as nothing to remove later.
    return record(route, Owner::current());
}

QString UploadJournal::record(const Router::Route& route, const Owner& owner) {
    if (!isOpen()) return {};
    // Time and a running number first, so that the records sort in the order the uploads were
    // queued.
    static std::atomic<quint64> counter{0};
    // Zero-padding makes name order equal queue order: 1234 ms and the first upload give
    // "0000000001234-00000001-<uuid>". The counter orders records made within the same
    // millisecond, and the UUID keeps ids from different runs apart.
    const QString id = QStringLiteral("%1-%2-%3")
                           .arg(QDateTime::currentMSecsSinceEpoch(), 13, 10, QLatin1Char('0'))
                           .arg(++counter, 8, 10, QLatin1Char('0'))
                           .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!write(id, encode(List::que, route, owner))) {
        ZLOG("Upload journal: cannot record an upload of " + route.path);
        return {};
    }
    return id;
}

QString UploadJournal::piecesFolder() const {
    const QString f = folder();
    return f.isEmpty() ? QString() : f + "/pieces";
}

// When the record cannot be read, only the record file is removed and the files it named stay
// where they are.
void UploadJournal::remove(const QString& id) {
    if (id.isEmpty() || !isOpen()) return;
    const QString path = QDir(journalFolder()).filePath(id + ".json");
    QFile file(path);
    std::optional<Entry> entry;
    if (file.open(QIODevice::ReadOnly)) {
        try {
            entry = decode(json::parse(file.readAll().toStdString()));
        } catch (const json::exception&) {
        }
        file.close();
    }
    // The journal's own files (spooled, or composed from an earlier run's pieces) first: a crash
    // in between leaves a record whose files are gone, which the next start drops, rather than
    // files no record names any more.
    if (entry && entry->route.body && entry->route.body->files) {
        const QString root = folder();
        const QStringList keep{QDir::cleanPath(spoolFolder()), QDir::cleanPath(piecesFolder()),
                               QDir::cleanPath(journalFolder())};
        for (const HTTPBody::File& f : *entry->route.body->files) {
            // Only files under the journal folder are deleted; the student's own documents named
            // by a record are left alone.
            if (!f.url || !isInside(*f.url, root)) continue;
            QFile::remove(*f.url);
            // The upload's own folders, once empty.
            for (QString dir = QFileInfo(*f.url).absolutePath(); isInside(dir, root) && !keep.contains(QDir::cleanPath(dir));
                 dir = QFileInfo(dir).absolutePath())
                if (!QDir().rmdir(dir)) break;
        }
    }
    QFile::remove(path);
}

// Unlike recover, this changes nothing on disk: unreadable records are skipped, not deleted. The
// id is the file name without ".json".
QList<UploadJournal::Entry> UploadJournal::entries() const {
    QList<Entry> out;
    if (!isOpen()) return out;
    const QDir dir(journalFolder());
    for (const QString& name : dir.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        std::optional<Entry> e;
        try {
            e = decode(json::parse(file.readAll().toStdString()));
        } catch (const json::exception&) {
        }
        if (!e) continue;
        e->id = name.chopped(5);
        out.append(*e);
    }
    return out;
}

QList<UploadJournal::Entry> UploadJournal::recover() {
    QList<Entry> recovered;
    if (!isOpen()) return recovered;
    const QDir dir(journalFolder());
    const QString spool = spoolFolder();
    // Files inside the temporary exam root are removed at start: those move to the spool. Files
    // elsewhere (the student's own documents) stay where they are and are never removed here.
    const QString tempRoot = GlobalConstants::tempExamRootPath();
    int stale = 0;
    for (const QString& name : dir.entryList({"*.json"}, QDir::Files, QDir::Name)) {
        const QString id = name.chopped(5);
        QFile file(dir.filePath(name));
        std::optional<Entry> entry;
        if (file.open(QIODevice::ReadOnly)) {
            try {
                entry = decode(json::parse(file.readAll().toStdString()));
            } catch (const json::exception&) {
            }
            file.close();
        }
        if (!entry) {
            ZLOG("Upload journal: unreadable record dropped: " + name);
            QFile::remove(dir.filePath(name));
            continue;
        }
        // Live pictures are never recorded now, so any found here were written by an older
        // journal.
        if (entry->list == List::liveStream) {
            // An older journal's live picture: stale now, and misleading.
            ++stale;
            remove(id);
            continue;
        }
        entry->id = id;
        HTTPBody* body = entry->route.body ? &*entry->route.body : nullptr;
        if (body && body->files && !body->files->isEmpty()) {
            int present = 0, n = 0;
            // n numbers every file part from 1, so two parts with the same file name get different
            // spool names, such as 1_a.png and 2_a.png.
            for (HTTPBody::File& f : *body->files) {
                ++n;
                if (!f.url) {
                    // A part whose bytes are stored in the record itself is present by definition.
                    ++present;  // bytes kept in the record itself
                    continue;
                }
                const QString source = *f.url;
                if (!QFileInfo(source).isFile()) continue;
                ++present;
                // Files already in the spool, and files outside the temporary exam root, are
                // counted but not moved.
                if (isInside(source, spool) || !isInside(source, tempRoot)) continue;
                const QString folder = QDir(spool).filePath(id);
                makePrivateFolder(folder);
                const QString target = QDir(folder).filePath(QString::number(n) + "_" +
                                                             sanitizePathPiece(QFileInfo(source).fileName()));
                // QFile::rename fails when the target exists, so a file left over from an earlier,
                // interrupted recovery is removed first.
                QFile::remove(target);
                // When the move fails, the record keeps the old path, and the file may vanish with
                // the temporary exam root.
                if (QFile::rename(source, target)) f.url = target;
                else ZLOG("Upload journal: cannot move " + source + " to the spool");
            }
            // The record is dropped only when none of its parts are left. With some parts present,
            // the missing ones stay in the record as they are.
            if (present == 0) {
                ZLOG("Upload journal: the files of an upload of " + entry->route.path +
                     " are gone; record dropped");
                QFile::remove(dir.filePath(name));
                continue;
            }
            // Rewritten so the record names the new spool paths; records without file parts were
            // not changed and are not rewritten.
            json record = encode(entry->list, entry->route, entry->owner);
            if (!write(id, record)) ZLOG("Upload journal: cannot rewrite the record " + name);
        }
        // Records without files, or without a body, are returned unchanged.
        recovered.append(*entry);
    }
    if (stale > 0) ZLOG(QStringLiteral("Upload journal: %1 live picture(s) of an earlier run dropped").arg(stale));
    if (!recovered.isEmpty())
        ZLOG(QStringLiteral("Upload journal: %1 unanswered upload(s) of an earlier run recovered")
                 .arg(recovered.size()));
    return recovered;
}

namespace {

// The journal id goes with the route, and the callback only logs the outcome. The path is copied
// because the route may not outlive the answer.
void sendRecorded(const QString& id, const Router::Route& route) {
    const QString path = route.path;
    Network::Que::shared().enqueueRecorded(route, id, [path](bool ok) {
        ZLOG("Upload journal: recovered upload of " + path + " answered" +
             (ok ? QString() : QStringLiteral(" (not accepted)")));
    });
}

void logKept(const QMap<QString, int>& kept) {
    for (auto it = kept.begin(); it != kept.end(); ++it)
        ZLOG(QStringLiteral("Upload journal: %1 upload(s) for %2 kept until a run against that service")
                 .arg(it.value())
                 .arg(it.key()));
}

}  // namespace

// Uploads for another service are not sent and not deleted; they are counted per logged address
// and stay in the journal for a later run against that service. Returns how many were handed to
// the queue.
int UploadJournal::resend(const QList<Entry>& entries) {
    const QString here = Settings::serviceURL();
    QMap<QString, int> kept;
    int sent = 0;
    for (const Entry& e : entries) {
        if (sameService(e.owner.service, here)) {
            sendRecorded(e.id, e.route);
            ++sent;
        } else {
            ++kept[e.owner.serviceForLog()];
        }
    }
    logKept(kept);
    return sent;
}

// Returns true only when the upload was handed to the queue; otherwise the record stays on disk.
bool UploadJournal::sendOrKeep(const QString& id, const Router::Route& route, const Owner& owner) {
    if (sameService(owner.service, Settings::serviceURL())) {
        sendRecorded(id, route);
        return true;
    }
    logKept({{owner.serviceForLog(), 1}});
    return false;
}

}  // namespace zelvan
