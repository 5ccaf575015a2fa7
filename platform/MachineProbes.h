#pragma once
// Whether this machine is a virtual one.

#include <QString>

namespace zelvan::platform {

// Where the machine checks look. The defaults are the running system's; tests point them at a
// prepared folder so that every answer of the rules can be shown on any machine.
struct MachineProbes {
    QString detector = QStringLiteral("systemd-detect-virt"); // run with --vm
    QString cpuinfo = QStringLiteral("/proc/cpuinfo");        // CPUID hypervisor bit: flag "hypervisor"
    QString dmiFolder = QStringLiteral("/sys/class/dmi/id");  // product_name, sys_vendor, ...
};

// systemd-detect-virt --vm, the CPUID hypervisor bit (as the kernel reports it in the CPU
// flags), DMI product/vendor words.
bool isVirtualMachine(const MachineProbes& probes = {});
// Pure part: whether a DMI or detector text names a virtual machine.
bool textNamesVirtualMachine(const QString& text);

}  // namespace zelvan::platform
