#pragma once
// Screen capture seen in the process table: a known screen recorder, or a general tool
// (ffmpeg, gst-launch-1.0, vlc) started with a screen-grabbing source.

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace zelvan::ProcessCapture {

// Pure rule: whether a process with this executable name (basename, may be empty) and these
// arguments (argv[0] first) captures the screen. Script recorders run by an interpreter are
// recognised by the script's name. identity is the listed program the executable was recognised
// as by its file (RecorderIdentities below), empty when none: a recorder copied or linked under
// another name is judged as the recorder it is.
bool isScreenCapture(const QString& exeName, const QStringList& argv, const QString& identity = {});

// Which file an executable is: what stat() says of it.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    qint64 mtimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;
    QString exePath;   // /proc/<pid>/exe, empty when it cannot be read
    QStringList argv;  // /proc/<pid>/cmdline
    FileIdentity exe;  // stat of /proc/<pid>/exe (size -1 when it cannot be read)
};

// The installed programs of the listed recorders (and of ffmpeg, gst-launch-1.0 and vlc), found
// once, so that a running executable that is one of them under another name is recognised: the
// same file (device and inode: a hard link, or the program itself) or a copy of it (same size and
// content). Contents are hashed only for an executable whose size equals an installed recorder's,
// and each such executable only once for as long as it keeps its device, inode, size and time.
class RecorderIdentities {
public:
    // Looks in searchDirs (defaultSearchDirs() when empty) for the programs by their own names;
    // only ELF files whose real (link-resolved) name is the program's count, so a launcher or
    // wrapper under a recorder's name never marks the program it starts.
    explicit RecorderIdentities(const QStringList& searchDirs = {});
    // $PATH and the usual program folders.
    static QStringList defaultSearchDirs();

    // The listed program (lower case, as the rules know it) that the file is, or empty. path is
    // where its content can be read (/proc/<pid>/exe for a running program).
    QString recognise(const FileIdentity& file, const QString& path);
    // Forgets cached contents of files not asked about since the last call.
    void prune();
    // How many contents were hashed so far (the per-second scan must not hash again).
    int hashesComputed() const { return hashes_; }
    bool isEmpty() const { return byInode_.isEmpty(); }

private:
    struct Known {
        QString name;
        QByteArray hash;
        off_t size;
    };
    static QByteArray hashOf(const QString& path);
    QHash<QPair<quint64, quint64>, QString> byInode_;
    std::vector<Known> copies_;
    struct Cached {
        FileIdentity file;
        QString name;
        bool seen = true;
    };
    QHash<QPair<quint64, quint64>, Cached> cache_;
    int hashes_ = 0;
};

// Every process of the system with a command line (kernel threads are left out).
std::vector<ProcessEntry> listProcesses();

// Basename of an executable path; a " (deleted)" suffix from /proc is dropped.
QString exeBaseName(const QString& exePath);

// One scan of /proc with the rule above. The installed recorders are identified at the first scan.
class Layer {
public:
    bool isCapturing();
    RecorderIdentities& identities();

private:
    std::unique_ptr<RecorderIdentities> identities_;
};

}  // namespace zelvan::ProcessCapture
