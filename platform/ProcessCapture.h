#pragma once
// Screen capture seen in the process table: a known screen recorder, or a general tool
// (ffmpeg, gst-launch-1.0, vlc) started with a screen-grabbing source.

#include <QString>
#include <QStringList>
#include <sys/types.h>
#include <vector>

namespace zelvan::ProcessCapture {

// Pure rule: whether a process with this executable name (basename, may be empty) and these
// arguments (argv[0] first) captures the screen. Script recorders run by an interpreter are
// recognised by the script's name.
bool isScreenCapture(const QString& exeName, const QStringList& argv);

struct ProcessEntry {
    pid_t pid = 0;
    uid_t uid = 0;
    QString exePath;   // /proc/<pid>/exe, empty when it cannot be read
    QStringList argv;  // /proc/<pid>/cmdline
};

// Every process of the system with a command line (kernel threads are left out).
std::vector<ProcessEntry> listProcesses();

// Basename of an executable path; a " (deleted)" suffix from /proc is dropped.
QString exeBaseName(const QString& exePath);

// One scan of /proc with the rule above.
class Layer {
public:
    bool isCapturing() const;
};

}  // namespace zelvan::ProcessCapture
