/*
 * Runs external programs and returns their decoded, filtered output, extracts zip archives with
 * the unzip tool, and writes images whole or not at all. run and unzipNow block the calling thread
 * until the child process ends. unzip moves that wait to a detached thread and posts the result
 * through the Scheduler's shared queue. An archive is checked twice: its entry listing before
 * unzip runs, and the extracted tree afterwards. The archive is deleted only when both checks
 * pass.
 */
#include "Utility.h"

#include "Logger.h"
#include "Scheduler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <iostream>
#include <thread>

namespace zelvan::Utility {

QString filterOutput(const QString& raw) {
    QStringList kept;
    // Trimming first drops blank edges. For example "\nok\nioctl x\n" splits into "ok" and "ioctl
    // x", and the result is "ok".
    for (const QString& line : raw.trimmed().split('\n')) {
        if (line.contains("ioctl")) continue;
        kept << line;
    }
    // Trimmed again because a dropped line can expose blank lines that sat next to it, as in
    // "ioctl\n\nok" giving "ok".
    return kept.join('\n').trimmed();
}

std::optional<QString> run(const QStringList& arguments, const QString& program, std::function<void(bool)> completion) {
    QProcess p;
    // With merged channels, stderr lands in the same buffer that readAll reads, so error text is
    // part of the returned output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProgram(program);
    p.setArguments(arguments);
    p.start();
    // -1 waits with no timeout. completion(false) and an absent result together mean the program
    // never launched.
    if (!p.waitForStarted(-1)) {
        if (completion) completion(false);
        return std::nullopt;
    }
    // Closing stdin gives the child end-of-file at once, so a program that reads input does not
    // block waiting for it.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    QByteArray out = p.readAll();
    // True only means the child ended; its exit code is not looked at.
    if (completion) completion(true);
    // The whole buffer is decoded in one stateless pass. Any invalid UTF-8 sets hasError, and the
    // result is absent even though the program ran.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = dec(out);
    if (dec.hasError()) return std::nullopt;
    return filterOutput(text);
}

// ------------------------------------------------------------------------ unzip

static bool entriesSafe(const QString& archive) {
    // Names: reject absolute paths and ".." components.
    QProcess names;
    // -Z1 is zipinfo mode, which prints one entry name per line.
    names.start("unzip", {"-Z1", archive});
    // A listing that fails or exits nonzero counts as unsafe.
    if (!names.waitForFinished(-1) || names.exitCode() != 0) return false;
    for (const QByteArray& raw : names.readAllStandardOutput().split('\n')) {
        QString n = QString::fromUtf8(raw);
        if (n.isEmpty()) continue;
        if (n.startsWith('/') || n.startsWith('\\')) return false;
        // Both slash kinds split pieces, so "a\..\b" is refused just like "a/../b".
        for (const QString& piece : n.split(QRegularExpression("[/\\\\]")))
            if (piece == "..") return false;
    }
    // Attributes: reject symlinks (zipinfo lists them with a leading "l").
    QProcess attrs;
    // The short zipinfo listing starts each entry with its permission string, which the loop below
    // tests.
    attrs.start("unzip", {"-Z", "-s", archive});
    if (!attrs.waitForFinished(-1) || attrs.exitCode() != 0) return false;
    for (const QByteArray& raw : attrs.readAllStandardOutput().split('\n'))
        if (raw.startsWith('l')) return false;
    return true;
}

std::optional<QString> unzipNow(const QString& archive) {
    QFileInfo info(archive);
    QString base = info.fileName();
    // The name is cut at its first dot, so "exam.photos.zip" extracts into a folder "exam" beside
    // the archive.
    int dot = base.indexOf('.');
    if (dot >= 0) base = base.left(dot);
    QString dest = QDir(info.absolutePath()).filePath(base);
    // The check runs before extraction, so nothing from a refused archive is written.
    if (!entriesSafe(archive)) {
        ZLOG("Refusing archive with unsafe entries: " + archive);
        return std::nullopt;
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -o overwrites existing files without a prompt, so extracting again into the same folder does
    // not stall.
    p.start("/usr/bin/unzip", {"-o", archive, "-d", dest});
    if (!p.waitForStarted(-1)) {
        std::cout << "Command Error: " << p.errorString().toStdString() << std::endl;
        return std::nullopt;
    }
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    // Every extracted file must lie inside the destination.
    const QString root = QFileInfo(dest).canonicalFilePath() + "/";
    QDirIterator it(dest, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFileInfo fi(it.next());
        // Links are refused outright. Canonical paths catch any other entry that resolved outside
        // root.
        if (fi.isSymLink() || !(fi.canonicalFilePath() + "/").startsWith(root)) {
            ZLOG("Refusing archive with unsafe entries: " + archive);
            return std::nullopt;
        }
    }
    // Reached only after both checks pass, so a refused archive stays on disk.
    QFile::remove(archive);  // a failed removal is ignored
    return dest;
}

void unzip(const QString& archive, std::function<void(std::optional<QString>)> completion) {
    // The archive path is copied and the completion is moved into the thread, which is detached
    // and outlives the caller.
    std::thread([archive, completion = std::move(completion)]() {
        auto result = unzipNow(archive);
        // Posting moves the completion off the worker thread onto the thread that drains the
        // Scheduler queue.
        Scheduler::shared().post([completion, result]() {
            if (completion) completion(result);
        });
    }).detach();
}

// ------------------------------------------------------------------------ images

bool writeImageFile(const QImage& image, const QString& path, const char* format, int quality) {
    // QSaveFile writes to a temporary file and puts it at path only in commit.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QImageWriter writer(&file, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        // After cancelWriting, commit cannot replace the target, so a failed encode leaves any
        // existing file at path as it was.
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool saveImage(const QImage& image, const QString& path) {
    if (image.isNull()) {
        ZLOG("Failed to save image: no bitmap data");
        return false;
    }
    if (!writeImageFile(image, path, "JPEG", 100)) {
        ZLOG("Failed to save image: cannot write " + path);
        return false;
    }
    return true;
}

}  // namespace zelvan::Utility
