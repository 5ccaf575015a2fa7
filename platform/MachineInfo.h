#pragma once
// What the machine description says about this machine: its address, model, operating system and
// processor architecture.

#include <QString>
#include <optional>

namespace zelvan::platform {

struct MachineInfo {
    QString ip;                    // first IPv4 address of an interface that is up, not loopback; "NULL": none
    std::optional<QString> model;  // the DMI product name; absent when unreadable or blank
    QString os;                    // os-release's PRETTY_NAME, else Qt's name of the system
    QString cpu;                   // the kernel's machine architecture (uname); empty when unknown
};

// Where the description is read. The defaults are the running system's; tests point them at
// prepared files.
struct MachineFiles {
    QString osRelease = QStringLiteral("/etc/os-release");
    QString productName = QStringLiteral("/sys/class/dmi/id/product_name");
};

MachineInfo describeMachine(const MachineFiles& files = {});

}  // namespace zelvan::platform
