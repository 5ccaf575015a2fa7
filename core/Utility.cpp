#include "Utility.h"

#include "GlobalConstants.h"
#include "Logger.h"
#include "Scheduler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QImageWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTextStream>
#include <QUrl>
#include <cstring>
#include <iostream>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zelvan::Utility {

QString filterOutput(const QString& raw) {
    QStringList kept;
    for (const QString& line : raw.trimmed().split('\n')) {
        if (line.contains("ioctl")) continue;
        kept << line;
    }
    return kept.join('\n').trimmed();
}

std::optional<QString> run(const QStringList& arguments, const QString& program, std::function<void(bool)> completion) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProgram(program);
    p.setArguments(arguments);
    p.start();
    if (!p.waitForStarted(-1)) {
        if (completion) completion(false);
        return std::nullopt;
    }
    p.closeWriteChannel();
    p.waitForFinished(-1);
    QByteArray out = p.readAll();
    if (completion) completion(true);
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = dec(out);
    if (dec.hasError()) return std::nullopt;
    return filterOutput(text);
}

// ------------------------------------------------------------------------ unzip

static bool entriesSafe(const QString& archive) {
    // Names: reject absolute paths and ".." components.
    QProcess names;
    names.start("unzip", {"-Z1", archive});
    if (!names.waitForFinished(-1) || names.exitCode() != 0) return false;
    for (const QByteArray& raw : names.readAllStandardOutput().split('\n')) {
        QString n = QString::fromUtf8(raw);
        if (n.isEmpty()) continue;
        if (n.startsWith('/') || n.startsWith('\\')) return false;
        for (const QString& piece : n.split(QRegularExpression("[/\\\\]")))
            if (piece == "..") return false;
    }
    // Attributes: reject symlinks (zipinfo lists them with a leading "l").
    QProcess attrs;
    attrs.start("unzip", {"-Z", "-s", archive});
    if (!attrs.waitForFinished(-1) || attrs.exitCode() != 0) return false;
    for (const QByteArray& raw : attrs.readAllStandardOutput().split('\n'))
        if (raw.startsWith('l')) return false;
    return true;
}

std::optional<QString> unzipNow(const QString& archive) {
    QFileInfo info(archive);
    QString base = info.fileName();
    int dot = base.indexOf('.');
    if (dot >= 0) base = base.left(dot);
    QString dest = QDir(info.absolutePath()).filePath(base);
    if (!entriesSafe(archive)) {
        ZLOG("Refusing archive with unsafe entries: " + archive);
        return std::nullopt;
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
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
        if (fi.isSymLink() || !(fi.canonicalFilePath() + "/").startsWith(root)) {
            ZLOG("Refusing archive with unsafe entries: " + archive);
            return std::nullopt;
        }
    }
    QFile::remove(archive);  // a failed removal is ignored
    return dest;
}

void unzip(const QString& archive, std::function<void(std::optional<QString>)> completion) {
    std::thread([archive, completion = std::move(completion)]() {
        auto result = unzipNow(archive);
        Scheduler::shared().post([completion, result]() {
            if (completion) completion(result);
        });
    }).detach();
}

// ----------------------------------------------------------------- virtual machine

bool textNamesVirtualMachine(const QString& text) {
    const QString t = text.toLower();
    for (const char* word : {"qemu", "vmware", "virtualbox", "innotek", "kvm", "xen", "bochs", "parallels",
                             "virtual machine"})
        if (t.contains(QLatin1String(word))) return true;
    return false;
}

bool isVirtualMachine(const MachineProbes& probes) {
    // 1. systemd's detector (exit status 0 and a name other than "none").
    {
        QProcess p;
        p.start(probes.detector, {"--vm"});
        if (p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) {
            QString out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
            if (!out.isEmpty() && out != "none") return true;
        }
    }
    // 2. The CPUID hypervisor-present bit, which the kernel lists as the "hypervisor" CPU flag.
    {
        QFile cpuinfo(probes.cpuinfo);
        if (cpuinfo.open(QIODevice::ReadOnly)) {
            QTextStream in(&cpuinfo);
            while (!in.atEnd()) {
                const QString line = in.readLine();
                const int colon = line.indexOf(':');
                if (colon < 0 || line.left(colon).trimmed() != "flags")
                    continue;
                if (line.mid(colon + 1)
                        .split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)
                        .contains("hypervisor"))
                    return true;
                break; // every processor lists the same flags
            }
        }
    }
    // 3. DMI product and vendor words.
    for (const char* f : {"product_name", "sys_vendor", "board_vendor", "bios_vendor"}) {
        QFile file(QDir(probes.dmiFolder).filePath(QString::fromLatin1(f)));
        if (file.open(QIODevice::ReadOnly) && textNamesVirtualMachine(QString::fromUtf8(file.readAll())))
            return true;
    }
    return false;
}

// ------------------------------------------------------------------------ images

static std::mutex g_hookMutex;
static std::function<void(const QString&)> g_recompressHook;

void setRecompressHook(std::function<void(const QString&)> hook) {
    std::lock_guard lock(g_hookMutex);
    g_recompressHook = std::move(hook);
}

bool writeImageFile(const QImage& image, const QString& path, const char* format, int quality) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    QImageWriter writer(&file, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void saveImage(const QImage& image, const QString& path) {
    if (image.isNull()) {
        ZLOG("Failed to save image: no bitmap data");
        return;
    }
    if (!writeImageFile(image, path, "JPEG", 100)) {
        ZLOG("Failed to save image: cannot write " + path);
        return;
    }
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_recompressHook;
    }
    if (hook) hook(path);
}

// ------------------------------------------------------------------ connectivity

static std::mutex g_probeMutex;
static std::function<bool()> g_probe;

void setConnectivityProbe(std::function<bool()> probe) {
    std::lock_guard lock(g_probeMutex);
    g_probe = std::move(probe);
}

static bool interfaceUp(const QString& name) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct ifreq ifr {};
    QByteArray n = name.toLatin1();
    std::strncpy(ifr.ifr_name, n.constData(), IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    ::close(fd);
    return up;
}

bool defaultRouteUp(const MachineProbes& probes) {
    // IPv4: /proc/net/route, destination 00000000 with the RTF_UP flag.
    QFile v4(probes.ipv4Routes);
    if (v4.open(QIODevice::ReadOnly)) {
        QTextStream in(&v4);
        in.readLine();
        while (!in.atEnd()) {
            QStringList f = in.readLine().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (f.size() < 4) continue;
            bool ok = false;
            uint flags = f[3].toUInt(&ok, 16);
            if (f[1] == "00000000" && ok && (flags & 0x1) && interfaceUp(f[0])) return true;
        }
    }
    // IPv6: /proc/net/ipv6_route, ::/0 on an interface other than lo.
    QFile v6(probes.ipv6Routes);
    if (v6.open(QIODevice::ReadOnly)) {
        QTextStream in(&v6);
        while (!in.atEnd()) {
            QStringList f = in.readLine().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (f.size() < 10) continue;
            if (f[0] == QString(32, '0') && f[1] == "00" && f[9] != "lo" && (f[8].toUInt(nullptr, 16) & 0x1) &&
                interfaceUp(f[9]))
                return true;
        }
    }
    return false;
}

bool checkConnectivity() {
    {
        std::lock_guard lock(g_probeMutex);
        if (g_probe) return g_probe();
    }
    // A service on this machine needs no route.
    QHostAddress host(QUrl(Settings::serviceURL()).host());
    if (host.isLoopback() || QUrl(Settings::serviceURL()).host() == "localhost") return true;
    return defaultRouteUp();
}

}  // namespace zelvan::Utility
