#include "core/Scheduler.h"
#include "core/Utility.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <random>
#include <sys/resource.h>

using namespace zelvan;

TEST(Utility, RunUsesNoShellAndFiltersIoctlLines) {
    // A shell would expand the variable; an argument list passes it through untouched.
    auto out = Utility::run({"$HOME;echo hi"}, "/bin/echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "$HOME;echo hi");
    EXPECT_EQ(Utility::filterOutput("  ioctl one\nioctl two\n"), "");
    EXPECT_EQ(Utility::filterOutput("a\nbad ioctl\n b \n"), "a\n b");
    bool launched = true;
    EXPECT_FALSE(Utility::run({}, "/nonexistent/program", [&](bool ok) { launched = ok; }));
    EXPECT_FALSE(launched);
}

static QString makeZip(const QString& dir, const QString& name, const QStringList& zipArgs) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("zip", QStringList{"-q", "-r", name} + zipArgs);
    p.waitForFinished();
    return QDir(dir).filePath(name);
}

TEST(Utility, UnzipExtractsBesideTheArchiveAndRefusesEscapingEntries) {
    QTemporaryDir dir;
    test::writeFile(dir.filePath("src/brand/logo.txt"), "hello");
    QString good = makeZip(dir.filePath("src"), "brand.v2.zip", {"brand"});
    auto dest = Utility::unzipNow(good);
    ASSERT_TRUE(dest);
    EXPECT_EQ(*dest, dir.filePath("src/brand"));
    EXPECT_EQ(test::readFile(dir.filePath("src/brand/brand/logo.txt")), "hello");
    EXPECT_FALSE(QFile::exists(good));  // archive removed on success

    // An entry with ".." is refused before anything is written.
    QDir().mkpath(dir.filePath("evil/a"));
    test::writeFile(dir.filePath("evil/outside.txt"), "x");
    QString bad = makeZip(dir.filePath("evil/a"), "bad.zip", {"../outside.txt"});
    EXPECT_FALSE(Utility::unzipNow(bad));
    // A symlink entry is refused too.
    QDir().mkpath(dir.filePath("ln"));
    QFile::link("/etc", dir.filePath("ln/etc-link"));
    QString link = makeZip(dir.filePath("ln"), "link.zip", {"-y", "etc-link"});
    EXPECT_FALSE(Utility::unzipNow(link));
    EXPECT_FALSE(Utility::unzipNow(dir.filePath("missing.zip")));
}

TEST(Utility, VirtualMachineWordsAndImages) {
    EXPECT_TRUE(Utility::textNamesVirtualMachine("QEMU Standard PC (i440FX + PIIX, 1996)"));
    EXPECT_TRUE(Utility::textNamesVirtualMachine("innotek GmbH"));
    EXPECT_FALSE(Utility::textNamesVirtualMachine("ThinkPad X1 Carbon"));

    test::TempHome home;
    QTemporaryDir dir;
    QString recompressed;
    Utility::setRecompressHook([&](const QString& p) { recompressed = p; });
    Utility::saveImage(QImage(), dir.filePath("none.jpg"));
    EXPECT_TRUE(recompressed.isEmpty());
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(Qt::red);
    Utility::saveImage(img, dir.filePath("a.jpg"));
    EXPECT_EQ(recompressed, dir.filePath("a.jpg"));
    EXPECT_FALSE(QImage(dir.filePath("a.jpg")).isNull());
    Utility::setRecompressHook(nullptr);
}

// A picture write cut short (here by a file size limit, as a full disk or a crash would cut it)
// leaves nothing under the picture's name: a partly written picture would go out as evidence.
TEST(Utility, PictureWriteCutShortLeavesNoPartialFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("img1.jpg");
    QImage noise(800, 600, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, random());

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = Utility::writeImageFile(noise, path, "JPG");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList())
        << "no partial picture and no temporary file are left";

    ASSERT_TRUE(Utility::writeImageFile(noise, path, "JPG"));
    EXPECT_EQ(QImage(path).size(), noise.size());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"img1.jpg"});
}

namespace {
// A prepared machine: a stand-in for systemd-detect-virt, a cpuinfo file and a DMI folder.
struct Machine {
    QTemporaryDir dir;
    Utility::MachineProbes probes;
    Machine() {
        probes.detector = dir.filePath("detect-virt");
        probes.cpuinfo = dir.filePath("cpuinfo");
        probes.dmiFolder = dir.filePath("dmi");
        probes.ipv4Routes = dir.filePath("route");
        probes.ipv6Routes = dir.filePath("ipv6_route");
    }
    // The detector prints its answer and ends with systemd-detect-virt's status (1 for "none").
    void detector(const QByteArray& answer, int status) {
        test::writeFile(probes.detector,
                        "#!/bin/sh\necho '" + answer + "'\nexit " + QByteArray::number(status) + "\n");
        QFile::setPermissions(probes.detector, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

const QByteArray kBareFlags = "fpu vme de pse tsc msr pae mce cx8 apic sep sse sse2 ht syscall nx lm";
} // namespace

TEST(Utility, VirtualMachineRulesOnAPreparedMachine) {
    struct Case {
        const char* name;
        QByteArray detectorAnswer; // empty: no detector installed
        int detectorStatus;
        QByteArray cpuinfo; // empty: no cpuinfo file
        std::map<QString, QByteArray> dmi;
        bool expected;
    };
    const std::map<QString, QByteArray> desktop{{"product_name", "OptiPlex 7090\n"},
                                                {"sys_vendor", "Dell Inc.\n"},
                                                {"board_vendor", "Dell Inc.\n"},
                                                {"bios_vendor", "Dell Inc.\n"}};
    auto with = [&](const QString& file, const QByteArray& text) {
        auto m = desktop;
        m[file] = text;
        return m;
    };
    const QByteArray bare =
        "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5\nflags\t\t: " + kBareFlags + "\n\n";
    const QByteArray guest = "processor\t: 0\nflags\t\t: " + kBareFlags + " hypervisor lahf_lm\n\n";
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
        Machine m;
        if (!c.detectorAnswer.isEmpty())
            m.detector(c.detectorAnswer, c.detectorStatus);
        if (!c.cpuinfo.isEmpty())
            test::writeFile(m.probes.cpuinfo, c.cpuinfo);
        for (const auto& [file, text] : c.dmi)
            test::writeFile(m.probes.dmiFolder + "/" + file, text);
        EXPECT_EQ(Utility::isVirtualMachine(m.probes), c.expected);
    }
}

TEST(Utility, DefaultRouteRuleOnPreparedRouteTables) {
    const QByteArray header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    auto v4 = [&](const char* iface, const char* destination, const char* flags) {
        return header + QByteArray(iface) + "\t" + destination + "\t010200C0\t" + flags +
               "\t0\t0\t0\t00000000\t0\t0\t0\n";
    };
    auto v6 = [](const char* destination, const char* length, const char* flags, const char* iface) {
        return QByteArray(destination) + " " + length + " " + QByteArray(32, '0') + " 00 " +
               QByteArray(32, '0') + " 00000400 00000001 00000000 " + flags + " " + iface + "\n";
    };
    const char* anyV6 = "00000000000000000000000000000000";
    // "lo" is up on every machine; the default route of a real network interface is judged the same way.
    QString upInterface;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        if (!(i.flags() & QNetworkInterface::IsLoopBack) && (i.flags() & QNetworkInterface::IsUp) &&
            (i.flags() & QNetworkInterface::IsRunning))
            upInterface = i.name();

    struct Case {
        const char* name;
        QByteArray ipv4, ipv6; // file contents; a null array: no file
        bool expected;
    };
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
    if (!upInterface.isEmpty()) {
        const QByteArray name = upInterface.toLatin1();
        cases.push_back({"IPv6 default route on a network interface", header,
                         v6(anyV6, "00", "00000003", name.constData()), true});
        cases.push_back({"IPv6 default route that is not up", header,
                         v6(anyV6, "00", "00000002", name.constData()), false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        if (!c.ipv4.isNull())
            test::writeFile(m.probes.ipv4Routes, c.ipv4);
        if (!c.ipv6.isNull())
            test::writeFile(m.probes.ipv6Routes, c.ipv6);
        EXPECT_EQ(Utility::defaultRouteUp(m.probes), c.expected);
    }
}

TEST(Utility, ConnectivityProbeCanBeReplaced) {
    Utility::setConnectivityProbe([] { return false; });
    EXPECT_FALSE(Utility::checkConnectivity());
    Utility::setConnectivityProbe(nullptr);
    ::setenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/", 1);
    EXPECT_TRUE(Utility::checkConnectivity());  // a loopback service needs no route
    ::unsetenv("ZELVAN_SERVICE_URL");
}
