/*
 * Downloads files into the exam event's folder and can resume a transfer that was paused or broke
 * off. Each Downloder holds one address; add() stores it and calls start(), which opens a partial
 * file at resumeFilePath() and may send a range request guarded by a validator. The reply's
 * signals feed received(), which writes the bytes, and finished(), which either keeps the partial
 * file with a ".json" note for resuming, removes it, or moves it to savePath. Every state change
 * emits updated(). A shared instance is made on first use, and allowViewing()/takeViewing() grant
 * a one-time right to open one finished file in the browser.
 */
#include "browser/DownloadManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkCookieJar>
#include <QNetworkRequest>

#include "browser/BrowserEvent.h"
#include "browser/BrowserProfile.h"
#include "browser/NavigationRules.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"

namespace zelvan {

namespace {

// The pages' cookie store, for the manager's requests (the store itself belongs to the process,
// not to one network manager).
class PageCookies : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    // Requests made here carry the pages' cookies, and cookies set by download answers reach the
    // pages.
    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override {
        return BrowserCookies::shared().cookiesForUrl(url);
    }
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override {
        return BrowserCookies::shared().setCookiesFromUrl(cookies, url);
    }
};

struct ResumeInfo {
    QString url;
    QString validator;
};

// The note sits beside the partial file with ".json" appended; no file, an unreadable one or an
// empty object gives nothing, and a missing key reads as an empty string, which start() refuses as
// a validator.
std::optional<ResumeInfo> readResumeInfo(const QString& path) {
    QFile f(path + ".json");
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
    if (o.isEmpty())
        return std::nullopt;
    return ResumeInfo{o.value("url").toString(), o.value("validator").toString()};
}

// ETag is preferred and Last-Modified used otherwise; with neither the result is empty, and such a
// download is not resumed later.
QString validatorOf(QNetworkReply* reply) {
    const QByteArray etag = reply->rawHeader("ETag");
    return QString::fromLatin1(etag.isEmpty() ? reply->rawHeader("Last-Modified") : etag);
}

} // namespace

QString DownloadManager::Downloder::progressText() const {
    // Without a known positive total the text is "0%"; otherwise the ratio is cut, not rounded:
    // 999 of 1000 bytes gives "99%".
    if (!totalBytesWritten || !totalBytesExpectedToWrite || *totalBytesExpectedToWrite <= 0)
        return "0%";
    return QString::number(static_cast<qint64>(static_cast<double>(*totalBytesWritten) /
                                               static_cast<double>(*totalBytesExpectedToWrite) * 100)) +
           "%";
}

QString DownloadManager::Downloder::saveName() const {
    return QFileInfo(savePath).fileName();
}

DownloadManager::DownloadManager(std::optional<QString> eventName, QObject* parent)
    : QObject(parent), eventName_(std::move(eventName)) {}

DownloadManager::~DownloadManager() {
    for (auto& d : downloaders)
        if (d->task) {
            // Disconnecting first keeps the abort from reaching finished() while the downloaders
            // are being destroyed.
            d->task->disconnect(this);
            d->task->abort();
        }
}

namespace {
DownloadManager* g_shared = nullptr;
}

DownloadManager& DownloadManager::shared() {
    // Made on first use with the current event's name; setShared only swaps the pointer and does
    // not delete the earlier manager.
    if (!g_shared)
        g_shared = new DownloadManager(BrowserEvent::current().eventName);
    return *g_shared;
}

void DownloadManager::setShared(DownloadManager* manager) {
    g_shared = manager;
}

const QString& DownloadManager::eventName() const {
    // Resolved from the current event once and cached for every later path.
    if (!eventName_)
        eventName_ = BrowserEvent::current().eventName;
    return *eventName_;
}

void DownloadManager::pauseDownloads() {
    // Does nothing when no shared manager was made, so it never creates one.
    if (g_shared)
        g_shared->pauseAll();
}

QNetworkAccessManager* DownloadManager::network() {
    if (!network_) {
        network_ = new QNetworkAccessManager(this);
        network_->setCookieJar(new PageCookies(network_));
    }
    return network_;
}

DownloadManager::Downloder* DownloadManager::find(const QUrl& request) const {
    // The first entry with an equal address wins; add() does not refuse duplicates.
    for (const auto& d : downloaders)
        if (d->request == request)
            return d.get();
    return nullptr;
}

DownloadManager::Downloder* DownloadManager::add(const QUrl& request, const QString& savePath) {
    auto d = std::make_unique<Downloder>();
    d->request = request;
    d->savePath = savePath;
    Downloder* added = d.get();
    downloaders.push_back(std::move(d));
    start(added);
    return added;
}

QString DownloadManager::resumeFilePath(const Downloder& d) const {
    QString folder = GlobalConstants::eventFolder(eventName());
    const QString root = QDir(folder).canonicalPath();
    if (!d.request.host().isEmpty()) {
        QStringList pieces{d.request.host()};
        pieces += d.request.path().split('/', Qt::SkipEmptyParts);
        for (const QString& piece : pieces) {
            if (piece == "." || piece == "..")
                continue;
            folder += "/" + sanitizePathPiece(piece);
        }
    }
    QDir().mkpath(folder);
    const QString canonical = QDir(folder).canonicalPath();
    // Everything stays inside the event folder, whatever the address says.
    if (root.isEmpty() || canonical.isEmpty() || !(canonical == root || canonical.startsWith(root + "/")))
        folder = GlobalConstants::eventFolder(eventName());
    return folder + "/" + sanitizePathPiece(d.saveName());
}

void DownloadManager::setState(Downloder* d, State s) {
    // State changes go through here so that each one is announced; pause() alone sets the state
    // directly and leaves the signal to finished().
    d->state = s;
    emit updated(d);
}

void DownloadManager::start(Downloder* d) {
    // A running download is left alone; a paused or cancelled one can be started again and resumes
    // if its note allows.
    if (!d || d->task)
        return;
    const QString path = resumeFilePath(*d);
    const auto info = readResumeInfo(path);
    const qint64 have = QFileInfo(path).size();
    // Resume data serves only the address it was written for, and only while the server still
    // names the same file version.
    const bool resume = info && info->url == d->request.toString(QUrl::FullyEncoded) &&
                        !info->validator.isEmpty() && have > 0;
    d->partial = std::make_unique<QFile>(path);
    // Unbuffered: every write reaches the file at once, so a full disk shows at the write that
    // meets it.
    const QIODevice::OpenMode mode = resume ? QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!d->partial->open(mode | QIODevice::Unbuffered)) {
        ZLOG("Download of " + d->saveName() + " failed: " + d->partial->errorString());
        d->partial.reset();
        setState(d, State::cancelled);
        return;
    }
    // offset counts the bytes already on disk; the range, the check of Content-Range and the
    // progress totals all add it.
    d->offset = resume ? have : 0;
    d->validator = resume ? info->validator : QString();
    d->restarted = false;
    d->writeError.clear();
    // A fresh start drops any note of an earlier version so it cannot pair with the new bytes.
    if (!resume)
        QFile::remove(path + ".json");

    QNetworkRequest request(d->request);
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromLatin1(browserUserAgent));
    request.setRawHeader("platform", "macOS");
    // The file's own bytes: sizes, ranges and resume offsets then all count the same bytes.
    request.setRawHeader("Accept-Encoding", "identity");
    if (resume) {
        // With 1000 bytes on disk the header is "bytes=1000-"; If-Range makes the server send the
        // whole file instead when the validator no longer matches.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(d->offset) + "-");
        request.setRawHeader("If-Range", d->validator.toLatin1());
    }
    QNetworkReply* reply = network()->get(request);
    d->task = reply;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, d, reply] {
        // Signals from a reply of an earlier start of the same download are ignored.
        if (d->task != reply)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400)
            return; // ends cancelled; nothing of the error page is kept
        if (status == 206) {
            const QByteArray range = reply->rawHeader("Content-Range");
            // With an offset of 1000 the answer must begin "bytes 1000-"; any other part would
            // corrupt the file.
            if (!range.startsWith("bytes " + QByteArray::number(d->offset) + "-")) {
                reply->abort(); // a part that does not continue the file
                return;
            }
        } else if (d->offset > 0) {
            // The whole file again (the version changed): start over.
            d->partial->resize(0);
            d->partial->seek(0);
            d->offset = 0;
            d->restarted = true;
        }
        // The validator is refreshed from every non-error answer so a later resume asks for the
        // version now on disk.
        d->validator = validatorOf(reply);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, d, reply] {
        if (d->task == reply)
            received(d);
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, d, reply](qint64 got, qint64 total) {
        if (d->task != reply)
            return;
        // With 1000 bytes on disk and 500 of 3000 received, progress reads 1500 of 4000.
        d->totalBytesWritten = d->offset + got;
        if (total > 0)
            d->totalBytesExpectedToWrite = d->offset + total;
        emit updated(d);
    });
    connect(reply, &QNetworkReply::finished, this, [this, d, reply] { finished(d, reply); });
    setState(d, State::started);
}

void DownloadManager::received(Downloder* d) {
    // The reply is drained in every case, so nothing of an error page, or of an answer after a
    // failed write, stays buffered.
    QNetworkReply* reply = d->task;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    if (status >= 400 || !d->partial || !d->writeError.isEmpty())
        return;
    if (d->partial->write(data) != data.size()) {
        // A full disk (or a file size limit): nothing more of this answer can be kept.
        d->writeError = d->partial->errorString();
        reply->abort(); // finishes the transfer (failed) before it returns
    }
}

// An empty result means the file is complete or its size cannot be checked: with offset 1000,
// Content-Length 3000 and 3500 bytes saved it reads "3500 of 4000 bytes arrived".
QString DownloadManager::incompleteReason(const Downloder& d, QNetworkReply* reply, qint64 saved) {
    // An encoded answer announces the size of its encoded bytes, not of the file.
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return {};
    bool known = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
    if (!known || length < 0)
        return {};
    const qint64 expected = d.offset + length;
    if (saved == expected)
        return {};
    return QString("%1 of %2 bytes arrived").arg(saved).arg(expected);
}

void DownloadManager::writeResumeInfo(const Downloder& d) {
    const QString path = resumeFilePath(d);
    QFile f(path + ".json");
    const QJsonObject o{{"url", d.request.toString(QUrl::FullyEncoded)}, {"validator", d.validator}};
    const QByteArray text = QJsonDocument(o).toJson();
    // A failure is only logged; the partial file itself is kept.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size() || !f.flush())
        ZLOG("Download of " + d.saveName() + ": its resume data could not be kept: " + f.errorString());
}

void DownloadManager::pause(Downloder* d) {
    if (!d || d->state != State::started || !d->task)
        return;
    // The state is set before the abort, so finished(), reached through it, takes the paused
    // branch rather than reporting a failure.
    d->state = State::paused;
    d->task->abort();
}

void DownloadManager::pauseAll() {
    for (auto& d : downloaders)
        if (d->state == State::started)
            pause(d.get());
}

void DownloadManager::clear() {
    // Removed entries are destroyed, so Downloder pointers to them must not be used afterwards.
    std::erase_if(downloaders, [](const auto& d) { return d->state == State::done; });
}

void DownloadManager::finished(Downloder* d, QNetworkReply* reply) {
    // The reply is released even when it belongs to an earlier start.
    reply->deleteLater();
    if (d->task != reply)
        return;
    // Bytes still buffered are written before the file is closed and measured.
    if (reply->bytesAvailable() > 0)
        received(d);
    d->task = nullptr;
    const bool paused = d->state == State::paused;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString path = d->partial ? d->partial->fileName() : QString();
    if (d->partial) {
        d->partial->close();
        d->partial.reset();
    }
    // The size is taken after closing, so it counts every byte written.
    const qint64 saved = path.isEmpty() ? 0 : QFileInfo(path).size();
    const bool writeFailed = !d->writeError.isEmpty();
    QString failure;
    // The first cause found wins: a write error, then a network error, then an HTTP error status,
    // then a length mismatch.
    if (writeFailed)
        failure = "the file could not be written: " + d->writeError;
    else if (reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    else if (status >= 400)
        failure = QString("the server answered %1").arg(status);
    else
        failure = incompleteReason(*d, reply, saved);
    d->writeError.clear();

    if (paused || !failure.isEmpty()) {
        // Keep what arrived for a later start, when the server named the file's version; not
        // after a failed write: the disk is full, and its space goes back to the exam's files.
        if (!writeFailed && saved > 0 && !d->validator.isEmpty()) {
            writeResumeInfo(*d);
        } else if (!path.isEmpty()) {
            QFile::remove(path);
            QFile::remove(path + ".json");
        }
        // A paused download keeps its paused state and is only announced.
        if (paused) {
            emit updated(d);
            return;
        }
        ZLOG("Download of " + d->saveName() + " failed: " + failure);
        setState(d, State::cancelled);
        return;
    }

    // On success the note goes, and a file already at savePath is replaced by the new one.
    QFile::remove(path + ".json");
    if (QFileInfo::exists(d->savePath) && !QFile::remove(d->savePath)) {
        ZLOG("Download of " + d->saveName() + " failed: the earlier file in its place could not be removed");
        setState(d, State::cancelled);
        return;
    }
    // Across file systems the move is a copy, which a full disk can refuse as well (the copy is
    // then removed).
    QFile partial(path);
    if (!partial.rename(d->savePath)) {
        ZLOG("Download of " + d->saveName() + " failed: it could not be moved to its place: " +
             partial.errorString());
        setState(d, State::cancelled);
        return;
    }
    setState(d, State::done);
}

namespace {
// A finished download is shown only while it is still the plain file that was saved: not a link
// put in its place, not a folder.
bool isPlainSavedFile(const QString& path) {
    const QFileInfo info(path);
    // The canonical path differs from the cleaned absolute one when a folder on the way is a link.
    return info.exists() && info.isFile() && !info.isSymLink() &&
           info.canonicalFilePath() == QDir::cleanPath(info.absoluteFilePath());
}
} // namespace

bool DownloadManager::opensInBrowser(const QString& fileName) {
    static const QStringList pages{"htm", "html", "khtml", "asp", "asax", "jsp", "php", "php4"};
    // "notes.TXT" passes as "txt"; "index.html" is refused even where the browser's list would
    // show it.
    const QString ext = QFileInfo(fileName).suffix().toLower();
    // Plain text files are as harmless to show as the ".text" the browser's own list names.
    return (NavigationRules::isViewableExtension(ext) || ext == "txt") && !pages.contains(ext);
}

QUrl DownloadManager::allowViewing(const Downloder* d) {
    if (!d || d->state != State::done || !opensInBrowser(d->saveName()) || !isPlainSavedFile(d->savePath))
        return {};
    // Only one file is allowed at a time; a new call replaces the earlier permission.
    viewing_ = QDir::cleanPath(QFileInfo(d->savePath).absoluteFilePath());
    return QUrl::fromLocalFile(viewing_);
}

bool DownloadManager::takeViewing(const QUrl& url) {
    // The permission is used up on a matching path whatever follows, and holds only while that
    // download is still done and its file is still a plain one.
    if (viewing_.isEmpty() || !url.isLocalFile() || url.hasQuery() || url.hasFragment())
        return false;
    if (QDir::cleanPath(url.toLocalFile()) != viewing_)
        return false;
    const QString path = viewing_;
    viewing_.clear();
    for (const auto& d : downloaders)
        if (d->state == State::done && QDir::cleanPath(QFileInfo(d->savePath).absoluteFilePath()) == path)
            return isPlainSavedFile(path);
    return false;
}

} // namespace zelvan
