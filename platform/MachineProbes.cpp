#include "platform/MachineProbes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>

namespace zelvan::platform {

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

}  // namespace zelvan::platform
