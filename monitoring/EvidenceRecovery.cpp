/*
 * Keeps evidence through a crash. note writes a JSON note into an evidence folder naming the
 * upload route, its owner and whether pictures must be composed. collect moves each noted folder
 * from the temporary exam root into its own pieces/<id> folder with the note one level up, and
 * composeAndSend rebuilds each piece's route from that note, composes or picks the file and passes
 * it to finish. finish records the upload in the journal before the note goes, so notes, journal
 * records and piece folders are the state the steps share.
 */
#include "EvidenceRecovery.h"

#include "FFMPEG.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "server/UploadJournal.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUuid>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvan::EvidenceRecovery {

using nlohmann::json;

namespace {

std::string text(const QString& s) { return s.toStdString(); }
// Any non-string value, including a missing key read as null, gives an empty text.
QString text(const json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }

QString notePath(const QString& folder) { return QDir(folder).filePath(kNoteName); }

bool writeJSON(const QString& path, const json& value) {
    // Written through a temporary file and renamed on commit, so a reader never sees half a note.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const std::string bytes = value.dump();
    file.write(bytes.data(), qint64(bytes.size()));
    return file.commit();
}

std::optional<json> readJSON(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    try {
        // A missing, unreadable or malformed note reads as absent rather than throwing.
        return json::parse(file.readAll().toStdString());
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

void note(const QString& folder, const Router::Route& upload, bool compose, const QString& file) {
    if (folder.isEmpty() || !UploadJournal::shared().isOpen()) return;
    const QString path = notePath(folder);
    // The first note of a folder wins; later calls for the same folder change nothing.
    if (QFileInfo::exists(path)) return;
    json value = UploadJournal::Owner::current().toJSON();
    value["upload"] = UploadJournal::encodeRoute(upload);
    value["compose"] = compose;
    if (!file.isEmpty()) value["file"] = text(file);
    if (!writeJSON(path, value)) ZLOG("Evidence recovery: cannot note the evidence folder " + folder);
}

// A folder of ours: a real folder (never a link) owned by this user.
bool ownFolder(const QString& path) {
    struct stat st;
    // lstat does not follow links, so a link to a folder is refused as well as a folder of another
    // user.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool makePrivateFolder(const QString& path) {
    if (!QDir().mkpath(path)) return false;
    ::chmod(QFile::encodeName(path).constData(), 0700);
    return true;
}

// Moves a folder of regular files and folders; across file systems it is copied (links are left
// out) and the source removed once the copy is whole.
bool moveTree(const QString& source, const QString& target) {
    // A rename within one file system moves everything at once; the copy below is the fallback.
    if (QDir().rename(source, target)) return true;
    if (!makePrivateFolder(target)) return false;
    QDirIterator it(source, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir from(source);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) continue;
        const QString to = QDir(target).filePath(from.relativeFilePath(info.filePath()));
        // A failed copy stops the move with the source still whole and a partial target left
        // behind.
        if (info.isDir() ? !makePrivateFolder(to) : !QFile::copy(info.filePath(), to)) return false;
    }
    // The source goes only once every entry was copied.
    QDir(source).removeRecursively();
    return true;
}

// The upload a piece becomes, naming its file.
struct Piece {
    QString folder;  // pieces/<id>
    Router::Route route;
    UploadJournal::Owner owner;
};

// Records the upload and sends it or keeps it; the note goes once the record is written (a crash
// in between sends it twice, which the server recognises, rather than never).
void finish(const Piece& piece, const QString& file) {
    Router::Route route = piece.route;
    // A route without files has nothing to point at the file, and nothing is recorded.
    if (!route.body || !route.body->files || route.body->files->isEmpty()) return;
    (*route.body->files)[0].url = file;
    (*route.body->files)[0]._data.reset();
    const QString id = UploadJournal::shared().record(route, piece.owner);
    if (id.isEmpty()) {
        ZLOG("Evidence recovery: cannot record " + file + "; it waits for the next start");
        return;
    }
    // The note is removed only after the journal holds the record, so a crash before this line
    // leaves the note for another try.
    QFile::remove(notePath(piece.folder));
    UploadJournal::sendOrKeep(id, route, piece.owner);
}

}  // namespace

void notePiece(const QString& folder, const QString& uploadName) {
    if (!UploadJournal::shared().isOpen()) return;
    // The route's single file is at FFMPEG::videoLocation of the folder, and compose is set so
    // recovery composes the pictures first.
    note(folder, Router::Notification::Upload::singleFile(FFMPEG::videoLocation(folder), uploadName), true, {});
}

void noteFile(const QString& file, const Router::Route& upload) {
    note(QFileInfo(file).absolutePath(), upload, false, QFileInfo(file).fileName());
}

void forget(const QString& folder) { QFile::remove(notePath(folder)); }

int collect() {
    const QString pieces = UploadJournal::shared().piecesFolder();
    const QString root = QDir::cleanPath(GlobalConstants::tempExamRootPath());
    // Without a pieces folder, or with a root that is a link or another user's folder, nothing is
    // moved.
    if (pieces.isEmpty() || !ownFolder(root)) return 0;
    QStringList folders;
    QDirIterator it(root, {kNoteName}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) folders << QFileInfo(it.next()).absolutePath();
    int moved = 0;
    for (const QString& folder : folders) {
        std::optional<json> value = readJSON(notePath(folder));
        if (!value || !value->is_object()) {
            ZLOG("Evidence recovery: unreadable note in " + folder);
            continue;
        }
        const QString name = QFileInfo(folder).fileName();
        // A fresh id per folder keeps two evidence folders with the same name apart.
        const QString target = QDir(pieces).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
        if (!makePrivateFolder(target) || !moveTree(folder, QDir(target).filePath(name))) {
            ZLOG("Evidence recovery: cannot move " + folder + " out of the temporary exam root");
            continue;
        }
        (*value)["folder"] = text(name);
        // The note carried along inside the content is removed; the note now lives one level up,
        // in pieces/<id>.
        QFile::remove(notePath(QDir(target).filePath(name)));
        if (!writeJSON(notePath(target), *value)) {
            ZLOG("Evidence recovery: cannot note " + target);
            continue;
        }
        ++moved;
    }
    if (moved > 0)
        ZLOG(QStringLiteral("Evidence recovery: %1 evidence folder(s) of an earlier run kept").arg(moved));
    return moved;
}

int composeAndSend() {
    const QString pieces = UploadJournal::shared().piecesFolder();
    if (pieces.isEmpty()) return 0;
    int taken = 0;
    for (const QFileInfo& entry : QDir(pieces).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (entry.isSymLink()) continue;
        const QString dir = entry.absoluteFilePath();
        // Without a note the folder holds an upload the journal has recorded already.
        if (!QFileInfo::exists(notePath(dir))) continue;
        const std::optional<json> value = readJSON(notePath(dir));
        std::optional<Router::Route> route =
            value && value->is_object() ? UploadJournal::decodeRoute(value->value("upload", json())) : std::nullopt;
        const QString name = value ? text(value->value("folder", json())) : QString();
        // A name holding a slash is refused, so the content stays directly under the piece folder.
        if (!route || !route->body || !route->body->files || route->body->files->isEmpty() || name.isEmpty() ||
            name.contains('/')) {
            ZLOG("Evidence recovery: unreadable note in " + dir + "; kept");
            continue;
        }
        const Piece piece{dir, *route, UploadJournal::Owner::fromJSON(*value)};
        const QString content = QDir(dir).filePath(name);
        // Counted before the outcome is known, so folders removed below also count.
        ++taken;
        if (value->value("compose", false)) {
            const QString video = FFMPEG::videoLocation(content);
            if (countFiles("jpg", content) > 0) {
                // A video beside its pictures is a composition the crash cut short.
                QFile::remove(video);
                // The video keeps the upload's file name, the first file of the route.
                const QString uploadName = route->body->files->first().fileName;
                FFMPEG(content).makeVideo(
                    uploadName,
                    [content](std::optional<QString> made) {
                        // finish is not reached on failure, so the note stays and the next start
                        // tries again.
                        if (!made) ZLOG("Evidence recovery: the pictures of " + content + " wait for the next start");
                    },
                    [piece](const QString& made) { finish(piece, made); });
            } else if (QFileInfo::exists(video)) {
                finish(piece, video);
            } else {
                QDir(dir).removeRecursively();  // an attempt folder that got no picture
            }
        } else {
            const QString fileName = text(value->value("file", json()));
            const QString file = QDir(content).filePath(fileName);
            // The file must be a plain name, a regular file and not a link inside the content
            // folder; otherwise the whole piece folder is removed.
            if (!fileName.isEmpty() && !fileName.contains('/') && fileName != ".." && QFileInfo(file).isFile() &&
                !QFileInfo(file).isSymLink())
                finish(piece, file);
            else
                QDir(dir).removeRecursively();
        }
    }
    return taken;
}

}  // namespace zelvan::EvidenceRecovery
