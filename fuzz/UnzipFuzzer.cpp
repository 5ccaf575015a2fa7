// Archives given to the unpacker: the bytes are written as an archive three folders deep in a
// private folder and unpacked. Whatever the entries say, nothing may appear outside the
// unpacked folder, and nothing inside it may be a link.
#include "core/Utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace zelvan;

namespace {
QTemporaryDir* g_tmp = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_tmp = new QTemporaryDir();
    new QCoreApplication(*argc, *argv);
    std::atexit([] { delete g_tmp; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString root = g_tmp->path() + "/run";
    QDir(root).removeRecursively();
    QDir().mkpath(root + "/a/b/c");
    const QString archive = root + "/a/b/c/brand.zip";
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly)) std::abort();
    file.write(reinterpret_cast<const char*>(data), qint64(size));
    file.close();

    const auto folder = Utility::unzipNow(archive);
    const QString dest = root + "/a/b/c/brand";
    if (folder) {
        if (*folder != dest) std::abort();
        QDirIterator it(dest, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            if (QFileInfo(it.next()).isSymLink()) std::abort();  // a link among the unpacked files
    }
    // Refused archives may leave a partial folder, but never anything beside it.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == archive || path == dest || path.startsWith(dest + "/")) continue;
        if (path == root + "/a" || path == root + "/a/b" || path == root + "/a/b/c") continue;
        std::fprintf(stderr, "unpacked outside its folder: %s\n", qPrintable(path));
        std::abort();
    }
    // Escapes above the private folder would land beside it.
    if (QDir(g_tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() != 1)
        std::abort();
    return 0;
}
