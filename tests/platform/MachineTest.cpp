// The machine's own facts: whether it is a virtual one, whether it has a route out, and its
// description, each read from prepared files as the kernel and the system would write them.
#include "platform/Connectivity.h"
#include "platform/MachineInfo.h"
#include "platform/MachineProbes.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QSysInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <vector>

using namespace zelvan;
using namespace zelvan::platform;

// Free text of the kind found in DMI files: a QEMU machine name and the vendor string "innotek
// GmbH" must count as naming a virtual machine, and an ordinary laptop model must not.
TEST(MachineProbes, WordsThatNameAVirtualMachine) {
    EXPECT_TRUE(textNamesVirtualMachine("QEMU Standard PC (i440FX + PIIX, 1996)"));
    EXPECT_TRUE(textNamesVirtualMachine("innotek GmbH"));
    EXPECT_FALSE(textNamesVirtualMachine("ThinkPad X1 Carbon"));
}

namespace {
// A prepared machine: a stand-in for systemd-detect-virt, a cpuinfo file, a DMI folder and the
// kernel's route tables.
struct Machine {
    // The temporary folder holds every prepared file, and it is removed with its contents when the
    // Machine goes out of scope, so each case starts from an empty folder.
    QTemporaryDir dir;
    MachineProbes probes;
    RouteTables routes;
    // Only paths are set here; no file exists until a case writes it, which is how the "no
    // detector", "no cpuinfo" and "no route tables" cases are built.
    Machine() {
        probes.detector = dir.filePath("detect-virt");
        probes.cpuinfo = dir.filePath("cpuinfo");
        probes.dmiFolder = dir.filePath("dmi");
        routes.ipv4 = dir.filePath("route");
        routes.ipv6 = dir.filePath("ipv6_route");
    }
    // The detector prints its answer and ends with systemd-detect-virt's status (1 for "none").
    void detector(const QByteArray& answer, int status) {
        // Writes a shell script that prints the answer and exits with the given status; for
        // example detector("kvm", 0) gives a script that prints kvm and exits 0.
        test::writeFile(probes.detector,
                        "#!/bin/sh\necho '" + answer + "'\nexit " + QByteArray::number(status) + "\n");
        // Without the owner's execute bit the script could not be run as the detector; the call
        // also leaves group and others with no access.
        QFile::setPermissions(probes.detector, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// A flags line without the word "hypervisor", shared by the bare and guest cpuinfo texts so that
// the two differ only in the words appended to the guest's flags.
const QByteArray kBareFlags = "fpu vme de pse tsc msr pae mce cx8 apic sep sse sse2 ht syscall nx lm";
} // namespace

TEST(MachineProbes, VirtualMachineRulesOnAPreparedMachine) {
    struct Case {
        const char* name;
        QByteArray detectorAnswer; // empty: no detector installed
        int detectorStatus;
        QByteArray cpuinfo; // empty: no cpuinfo file
        std::map<QString, QByteArray> dmi;
        // What isVirtualMachine must return for the prepared machine of this case.
        bool expected;
    };
    // DMI files of a physical desktop; every case except "nothing readable" starts from these four
    // files.
    const std::map<QString, QByteArray> desktop{{"product_name", "OptiPlex 7090\n"},
                                                {"sys_vendor", "Dell Inc.\n"},
                                                {"board_vendor", "Dell Inc.\n"},
                                                {"bios_vendor", "Dell Inc.\n"}};
    // Copies the desktop map and replaces one file's text, so each vendor case changes a single
    // DMI file; with("sys_vendor", "QEMU\n") keeps the other three Dell entries.
    auto with = [&](const QString& file, const QByteArray& text) {
        auto m = desktop;
        m[file] = text;
        return m;
    };
    const QByteArray bare =
        "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5\nflags\t\t: " + kBareFlags + "\n\n";
    // The same flags plus "hypervisor", the flag a CPU reports when it runs under one.
    const QByteArray guest = "processor\t: 0\nflags\t\t: " + kBareFlags + " hypervisor lahf_lm\n\n";
    // Taken together: a detector that names a hypervisor counts; "none" never counts, even with
    // status 0; "hypervisor" counts only in the flags line and not in the model name; and any one
    // DMI file naming a known vendor is enough.
    const Case cases[] = {
        {"a desktop", "none", 1, bare, desktop, false},
        {"the detector names a hypervisor", "kvm", 0, bare, desktop, true},
        {"the detector says none even with status 0", "none", 0, bare, desktop, false},
        {"no detector installed", "", 0, bare, desktop, false},
        {"the CPU reports a hypervisor", "none", 1, guest, desktop, true},
        {"the word elsewhere than in the flags", "none", 1,
         "model name\t: hypervisor-ready CPU\nflags\t\t: " + kBareFlags + "\n", desktop, false},
        {"QEMU vendor", "none", 1, bare, with("sys_vendor", "QEMU\n"), true},
        {"VirtualBox product", "none", 1, bare, with("product_name", "VirtualBox\n"), true},
        {"innotek board", "none", 1, bare, with("board_vendor", "innotek GmbH\n"), true},
        {"VMware BIOS", "none", 1, bare, with("bios_vendor", "VMware, Inc.\n"), true},
        {"Xen product", "none", 1, bare, with("product_name", "HVM domU (Xen)\n"), true},
        {"nothing readable", "", 0, "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Machine for every case, so files written for one case never reach the next.
        Machine m;
        // An empty answer installs no script at all, so the probe must give a result when the
        // detector cannot be run.
        if (!c.detectorAnswer.isEmpty())
            m.detector(c.detectorAnswer, c.detectorStatus);
        if (!c.cpuinfo.isEmpty())
            test::writeFile(m.probes.cpuinfo, c.cpuinfo);
        for (const auto& [file, text] : c.dmi)
            test::writeFile(m.probes.dmiFolder + "/" + file, text);
        EXPECT_EQ(isVirtualMachine(m.probes), c.expected);
    }
}

TEST(Connectivity, DefaultRouteRuleOnPreparedRouteTables) {
    // The column header of an IPv4 route table in the /proc/net/route layout; the case "a header
    // and nothing else" checks that it is not taken for a route.
    const QByteArray header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The header plus one IPv4 row; only interface, destination and flags vary, and a destination
    // of 00000000 marks the default route.
    auto v4 = [&](const char* iface, const char* destination, const char* flags) {
        return header + QByteArray(iface) + "\t" + destination + "\t010200C0\t" + flags +
               "\t0\t0\t0\t00000000\t0\t0\t0\n";
    };
    // One row in the kernel's ipv6_route layout, which has no header: destination, its prefix
    // length, source, its prefix length, next hop, metric, reference count, use count, flags and
    // interface.
    auto v6 = [](const char* destination, const char* length, const char* flags, const char* iface) {
        return QByteArray(destination) + " " + length + " " + QByteArray(32, '0') + " 00 " +
               QByteArray(32, '0') + " 00000400 00000001 00000000 " + flags + " " + iface + "\n";
    };
    // With prefix length 00, this destination is the IPv6 default route.
    const char* anyV6 = "00000000000000000000000000000000";
    // "lo" is up on every machine; the default route of a real network interface is judged the same way.
    QString upInterface;
    // Keeps the last interface that is up, running and not loopback; the positive IPv6 cases need
    // such a real name, because an IPv6 default route over "lo" is refused.
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        if (!(i.flags() & QNetworkInterface::IsLoopBack) && (i.flags() & QNetworkInterface::IsUp) &&
            (i.flags() & QNetworkInterface::IsRunning))
            upInterface = i.name();

    struct Case {
        const char* name;
        QByteArray ipv4, ipv6; // file contents; a null array: no file
        bool expected;
    };
    // The IPv4 cases use "lo" as an interface that is up, while the IPv6 cases show loopback does
    // not count there; an interface name that does not exist, such as "zv-gone0", fails in both
    // tables.
    std::vector<Case> cases = {
        {"default route on an interface that is up", v4("lo", "00000000", "0003"), {}, true},
        {"default route without RTF_UP", v4("lo", "00000000", "0002"), {}, false},
        {"default route on an interface that does not exist", v4("zv-gone0", "00000000", "0003"), {}, false},
        {"only a network route", v4("lo", "000200C0", "0001"), {}, false},
        {"a header and nothing else", header, "", false},
        {"no route tables at all", {}, {}, false},
        {"IPv6 default route over loopback does not count", header, v6(anyV6, "00", "00000003", "lo"), false},
        {"IPv6 default route on an interface that does not exist", header,
         v6(anyV6, "00", "00000003", "zv-gone0"), false},
        {"IPv6 route that is not the default", header,
         v6("fd000000000000000000000000000000", "40", "00000001", "lo"), false},
    };
    // Without such an interface these two cases are left out, so the test still runs on a machine
    // that has only loopback.
    if (!upInterface.isEmpty()) {
        // Held in a named array so the pointer from constData() stays valid while v6 builds the
        // row.
        const QByteArray name = upInterface.toLatin1();
        cases.push_back({"IPv6 default route on a network interface", header,
                         v6(anyV6, "00", "00000003", name.constData()), true});
        cases.push_back({"IPv6 default route that is not up", header,
                         v6(anyV6, "00", "00000002", name.constData()), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        // isNull rather than isEmpty: "" writes an empty ipv6 file in "a header and nothing else",
        // while {} writes no file.
        if (!c.ipv4.isNull())
            test::writeFile(m.routes.ipv4, c.ipv4);
        if (!c.ipv6.isNull())
            test::writeFile(m.routes.ipv6, c.ipv6);
        EXPECT_EQ(Connectivity::defaultRouteUp(m.routes), c.expected);
    }
}

TEST(Connectivity, ProbeCanBeReplaced) {
    // The replacement probe decides isOnline alone; returning false makes the machine offline
    // whatever its routes.
    Connectivity::setProbe([] { return false; });
    EXPECT_FALSE(Connectivity::isOnline());
    // A null probe restores the built-in check.
    Connectivity::setProbe(nullptr);
    ::setenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/", 1);
    EXPECT_TRUE(Connectivity::isOnline());  // a loopback service needs no route
    ::unsetenv("ZELVAN_SERVICE_URL");
}

// Covers both quoting styles of PRETTY_NAME and none; a product name with trailing spaces, newline
// and a control byte cut away; a blank product file, which gives no model; and no PRETTY_NAME at
// all, which falls back to the system's name even when NAME is present.
TEST(MachineInfo, OperatingSystemAndModelFromPreparedFiles) {
    struct Case {
        const char* name;
        QByteArray osRelease, product; // file contents; a null array: no file
        QString os;
        std::optional<QString> model;
    };
    // The fallback expected whenever os-release gives no usable PRETTY_NAME.
    const QString system = QSysInfo::prettyProductName();
    const Case cases[] = {
        {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "OptiPlex 7090\n", "Debian GNU/Linux 12 (bookworm)", "OptiPlex 7090"},
        {"single quotes", "PRETTY_NAME='Arch Linux'\n", "ThinkPad X1 Carbon Gen 9 \n\x01", "Arch Linux",
         "ThinkPad X1 Carbon Gen 9"},
        {"no quotes", "ID=fedora\nPRETTY_NAME=Fedora Linux 39\n", "   \n", "Fedora Linux 39", std::nullopt},
        {"a commented line does not count", "# PRETTY_NAME=\"Old\"\nNAME=Plain\n", {}, system, std::nullopt},
        {"no files at all", {}, {}, system, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        MachineFiles files;
        files.osRelease = dir.filePath("os-release");
        files.productName = dir.filePath("product_name");
        // Only a null array leaves the file absent; every case with text writes its file.
        if (!c.osRelease.isNull())
            test::writeFile(files.osRelease, c.osRelease);
        if (!c.product.isNull())
            test::writeFile(files.productName, c.product);
        const MachineInfo machine = describeMachine(files);
        EXPECT_EQ(machine.os, c.os);
        EXPECT_EQ(machine.model, c.model);
    }
}

TEST(MachineInfo, AddressIsTheFirstUpNonLoopbackIPv4) {
    // What Qt sees of the same interfaces: the address is one of theirs, and "NULL" only when
    // there is none.
    QStringList candidates;
    // The same rule the test expects describeMachine to follow: skip loopback and interfaces that
    // are down, and collect every IPv4 address of the rest.
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if ((i.flags() & QNetworkInterface::IsLoopBack) || !(i.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
                candidates << e.ip().toString();
    }
    // With no argument describeMachine reads the real machine, so the result is checked against
    // what Qt reports rather than against a fixed value.
    const MachineInfo machine = describeMachine();
    // The text "NULL", not an empty string, stands for no address.
    if (candidates.isEmpty())
        EXPECT_EQ(machine.ip, "NULL");
    else
        EXPECT_TRUE(candidates.contains(machine.ip)) << machine.ip.toStdString();
    // Whatever the machine, the CPU description must not come back empty.
    EXPECT_FALSE(machine.cpu.isEmpty());
}
