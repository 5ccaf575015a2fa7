/*
 * Creates folders, removes items without following symlinks, counts files by extension, builds
 * numbered file names that avoid existing names, and turns outside text into one path piece. Each
 * helper reports failure by a printed or logged line, an optional error text or a fallback value,
 * not by an exception.
 */
#include "Files.h"

#include "Logger.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvan {

QString ensureDirectory(const QString& folder) {
    QFileInfo info(folder);
    if (info.isDir()) return folder;
    if (!QDir().mkpath(folder)) {
        QString reason = info.exists() ? QStringLiteral("a file is in the way at ") + folder
                                       : QStringLiteral("cannot create ") + folder;
        std::cout << "Error while creating log files directory: " << reason.toStdString() << std::endl;
    }
    // The path comes back even when creation failed, so a caller must not take it as proof that
    // the folder exists.
    return folder;
}

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    // A nonzero return stops nftw, which then returns that same value, carrying this entry's
    // errno.
    return ::remove(path) == 0 ? 0 : errno;
}
}  // namespace

void removeIfExists(const QString& path) {
    if (auto error = removeItem(path)) ZLOG("Unable to delete: " + *error);
}

std::optional<QString> removeItem(const QString& path) {
    QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (::lstat(p.constData(), &st) != 0) return std::nullopt;  // nothing there
    int rc = 0;
    // lstat looks at a link itself, so a link to a folder is unlinked as a link instead of being
    // walked.
    if (S_ISDIR(st.st_mode)) {
        // FTW_PHYS: symlinks are removed as links, never followed; FTW_DEPTH: children first.
        rc = ::nftw(p.constData(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
        // nftw returns either the callback's errno or -1 with errno already set, so copying a
        // positive value into errno lets the strerror below describe both cases.
        if (rc > 0) errno = rc;
    } else {
        rc = ::unlink(p.constData());
    }
    if (rc != 0) return QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

int countFiles(const QString& ext, const QString& folder) {
    QDir dir(folder);
    if (!dir.exists()) return 0;
    int n = 0;
    for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (fi.fileName().startsWith('.')) continue;
        if (fi.suffix() == ext && fi.fileName().contains('.')) ++n;
    }
    return n;
}

QString numberedFileURL(const QString& name, const QString& folder) {
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable()) return folder;
    const QString lowerName = name.toLower();
    const int dot = lowerName.lastIndexOf('.');
    const QString ext = dot >= 0 ? lowerName.mid(dot + 1) : QString();
    int n = 0;
    // Hidden entries count here, unlike in countFiles. Example: a folder holding 000_shot.png and
    // 001_shot.png with name Shot.png gives ext png and n = 2, so the result is
    // <folder>/002_Shot.png unless that name is already taken.
    for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString fn = fi.fileName().toLower();
        const int d = fn.lastIndexOf('.');
        const QString e = d >= 0 ? fn.mid(d + 1) : QString();
        if (e == ext && fn.contains(lowerName)) ++n;
    }
    // After a gap in the numbers the computed name may already exist: never overwrite it.
    QString candidate;
    for (;;) {
        candidate = dir.filePath(QString::number(n).rightJustified(3, '0') + "_" + name);
        if (!QFileInfo::exists(candidate) && !QFileInfo(candidate).isSymLink()) break;
        ++n;
    }
    return candidate;
}

QString sanitizePathPiece(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        const ushort u = c.unicode();
        if (c == '/' || c == '\\' || c == '%' || u < 0x20 || u == 0x7f)
            out += '_';
        else
            out += c;
    }
    // Example: "a/b%c" becomes "a_b_c", and ".." alone becomes "_", so the piece cannot climb out
    // of its folder.
    if (out.isEmpty() || out == "." || out == "..") return "_";
    return out;
}

}  // namespace zelvan
