/*
 * Keeps a monitor's cheating attempts: each attempt gets a folder named by evidence kind and
 * attempt number, holding pictures numbered from 24. startCheating opens an attempt or advances
 * the picture number. splitCheating closes the current piece by moving its pictures aside and
 * composing them into a video. endCheating splits and then appends the attempt's report row, so an
 * attempt must be opened before it can be split or ended.
 */
#include "Cheating.h"

#include "EvidenceRecovery.h"
#include "FFMPEG.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelvan::Monitor {

using CheatingType = Exam::Report::CheatingType;

static CheatingType typeOf(Cheating::EvidenceKind kind) {
    switch (kind) {
    case Cheating::EvidenceKind::program: return CheatingType::program;
    case Cheating::EvidenceKind::audio: return CheatingType::audio;
    case Cheating::EvidenceKind::visual: return CheatingType::visual;
    }
    // Reached only by a kind outside the three listed.
    return CheatingType::program;
}

Cheating::Cheating(EvidenceKind kind, QObject* parent) : QObject(parent), type(typeOf(kind)), kind_(kind) {}
Cheating::~Cheating() = default;

QString Cheating::folderKind(EvidenceKind kind) {
    switch (kind) {
    case EvidenceKind::program: return QStringLiteral("system");
    case EvidenceKind::audio: return QStringLiteral("mic");
    case EvidenceKind::visual: return QStringLiteral("face");
    }
    return QString();
}

// Creates the folder when needed, e.g. "face3" under the event's recordings folder for visual
// attempt 3.
QString Cheating::folder() const {
    const QString recordings = GlobalConstants::recordingsFolder(Response::shared().event().eventName);
    const QString f =
        ensureDirectory(QDir(recordings).filePath(folderKind(kind_) + QString::number(currentCheatingAttempt)));
    // The pictures of the open piece become its video even when the program dies before the piece
    // ends (sound pieces are noted one by one by the microphone).
    if (kind_ != EvidenceKind::audio)
        EvidenceRecovery::notePiece(f, pieceName(type, Response::shared().event().studentCode, currentCheatingFileName));
    return f;
}

QString Cheating::currentImagePath() const {
    return QDir(folder()).filePath(QStringLiteral("img%1.jpg").arg(currentCheatingImageCount));
}

void Cheating::pictureNotStored(bool opened, const QString& path) {
    // A picture that failed to store is deleted. If the attempt was already open, startCheating
    // advanced the number for it, so the number steps back and the next picture reuses it. The
    // count never goes below 24.
    if (!path.isEmpty()) QFile::remove(path);
    if (!opened && currentCheatingImageCount > 24) --currentCheatingImageCount;
}

// Example: visual, student 1234, piece 7 gives "Face_cheat_1234_0007.mp4". The internet and
// companion names carry no student code.
QString Cheating::pieceName(CheatingType type, std::int64_t studentCode, std::int64_t number) {
    QString prefix;
    const QString student = QString::number(studentCode);
    switch (type) {
    case CheatingType::program: prefix = "Program_cheat_" + student + "_"; break;
    case CheatingType::audio: prefix = "Audio_cheat_" + student + "_"; break;
    case CheatingType::visual: prefix = "Face_cheat_" + student + "_"; break;
    case CheatingType::internet: prefix = QStringLiteral("Internet_"); break;
    case CheatingType::mobileCompanionConnection: prefix = QStringLiteral("Mobile_Companion_Connection_"); break;
    }
    return prefix + QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0')) + ".mp4";
}

bool Cheating::startCheating() {
    // On an open attempt, only the next picture's number advances, and false tells the caller
    // nothing new was opened.
    if (isCheatRecordStarted) {
        ++currentCheatingImageCount;
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    cheatingStartedAt = now;
    splitStartedAt = now;
    ++currentCheatingAttempt;
    isCheatRecordStarted = true;
    // The first picture of a new attempt is img24.
    currentCheatingImageCount = 24;
    return true;
}

QString Cheating::setPieceAside(const QString& attemptFolder, std::int64_t piece) {
    QDir dir(attemptFolder);
    // An empty folder is not moved and is returned as is.
    if (dir.entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty()) return attemptFolder;
    QFileInfo info(QDir::cleanPath(attemptFolder));
    const QString base = info.fileName() + QStringLiteral("-%1").arg(piece, 4, 10, QLatin1Char('0'));
    QString target = QDir(info.absolutePath()).filePath(base);
    // Example: attempt folder face3, piece 2 goes to face3-0002, or face3-0002-2, -3 and so on
    // while that name (or a symlink with it) already exists.
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
        target = QDir(info.absolutePath()).filePath(base + "-" + QString::number(n));
    if (!QDir().rename(info.absoluteFilePath(), target)) {
        ZLOG("Unable to set the piece's pictures aside: " + attemptFolder);
        // If the rename fails, the video is composed from the folder in place.
        return attemptFolder;
    }
    return target;
}

bool Cheating::splitCheating() {
    // Without an open attempt there is no piece to close, and endCheating then adds no row.
    if (!isCheatRecordStarted) return false;
    if (type != CheatingType::audio) {
        const QString name = pieceName(type, Response::shared().event().studentCode, currentCheatingFileName);
        // The monitor writes the next piece's pictures into the attempt folder at once, while this
        // piece is composed in the background and its folder deleted afterwards: the piece's
        // pictures move to a folder of their own first, which also gives its video its own file.
        const QString attempt = folder();
        const QString piece = setPieceAside(attempt, currentCheatingFileName);
        // A folder left in place without pictures is noted again for the next piece's name.
        if (piece == attempt && countFiles("jpg", attempt) == 0) EvidenceRecovery::forget(attempt);
        FFMPEG(piece).makeVideo(name, nullptr);
    }
    // Each piece numbers its pictures from 24 again, and the next piece gets the next file number.
    currentCheatingImageCount = 24;
    splitStartedAt = QDateTime::currentDateTime();
    ++currentCheatingFileName;
    return true;
}

bool Cheating::endCheating(const std::optional<QString>& desc) {
    // The split closes the last piece first, so the row is appended only for an attempt that was
    // open.
    if (!splitCheating()) return false;
    isCheatRecordStarted = false;
    Exam::shared().report.excel.append(Exam::Report::Excel::make(type, currentCheatingAttempt,
                                                                 cheatingStartedAt.value_or(QDateTime::currentDateTime()),
                                                                 std::nullopt, desc));
    return true;
}

}  // namespace zelvan::Monitor
