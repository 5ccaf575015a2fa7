// A page's download: the address (first half of the bytes) and the file name the student saves
// it under (second half) become the name the save panel proposes and the place of the resume
// data, which must stay inside the event's folder whatever the address says.
#include "browser/DownloadManager.h"
#include "browser/DownloadPromptPanel.h"
#include "core/GlobalConstants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zelvan;

namespace {
QTemporaryDir* g_tmp = nullptr;
DownloadManager* g_manager = nullptr;
std::size_t g_runs = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_tmp = new QTemporaryDir();
    ::setenv("TMPDIR", QFile::encodeName(g_tmp->path()).constData(), 1);
    ::setenv("HOME", QFile::encodeName(g_tmp->path()).constData(), 1);
    new QCoreApplication(*argc, *argv);
    GlobalConstants::resetTempExamRootForTesting();
    g_manager = new DownloadManager(QStringLiteral("Fuzz Event"));
    std::atexit([] { delete g_tmp; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString address = QString::fromUtf8(bytes.left(bytes.size() / 2));
    const QString saved = QString::fromUtf8(bytes.mid(bytes.size() / 2));
    const QUrl url(address);
    (void)proposedFileName(url);

    DownloadManager::Downloder download;
    download.request = url;
    download.savePath = QDir(g_tmp->path()).filePath(saved);
    const QString folder = QDir(GlobalConstants::eventFolder(QStringLiteral("Fuzz Event"))).canonicalPath();
    const QString path = g_manager->resumeFilePath(download);
    const QString parent = QFileInfo(path).absoluteDir().canonicalPath();
    if (folder.isEmpty() || !(parent == folder || parent.startsWith(folder + "/")) ||
        QFileInfo(path).fileName().isEmpty() || QFileInfo(path).fileName() == QLatin1String(".."))
        std::abort();                                            // resume data outside the event's folder
    if (++g_runs % 5000 == 0) QDir(folder).removeRecursively();  // the folders made so far
    return 0;
}
