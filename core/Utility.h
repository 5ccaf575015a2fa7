#pragma once
// Process, archive, machine and image helpers.

#include <QImage>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zelvan::Utility {

// Starts program with the argument list (never through a shell), stdout and stderr in one pipe,
// waits for the end. Output decoded as UTF-8, trimmed, lines containing "ioctl" dropped, joined by
// "\n" and trimmed again; absent when the output is not UTF-8 or the program cannot start.
// completion(true) when the program ended, completion(false) when it could not be launched.
std::optional<QString> run(const QStringList& arguments, const QString& program,
                           std::function<void(bool)> completion = nullptr);

// Pure part of run(): the output filter.
QString filterOutput(const QString& raw);

// Extracts archive into <its folder>/<its name up to the first ".">, removes the archive on
// success and hands the folder to completion on the main queue; std::nullopt on any failure.
// Archives with absolute, ".." or symlink entries are refused.
void unzip(const QString& archive, std::function<void(std::optional<QString>)> completion);
// The same, synchronously (used by unzip on its worker thread, and by tests).
std::optional<QString> unzipNow(const QString& archive);

// Where the machine checks look. The defaults are the running system's; tests point them at a
// prepared folder so that every answer of the rules can be shown on any machine.
struct MachineProbes {
    QString detector = QStringLiteral("systemd-detect-virt"); // run with --vm
    QString cpuinfo = QStringLiteral("/proc/cpuinfo");        // CPUID hypervisor bit: flag "hypervisor"
    QString dmiFolder = QStringLiteral("/sys/class/dmi/id");  // product_name, sys_vendor, ...
    QString ipv4Routes = QStringLiteral("/proc/net/route");
    QString ipv6Routes = QStringLiteral("/proc/net/ipv6_route");
};

// systemd-detect-virt --vm, the CPUID hypervisor bit (as the kernel reports it in the CPU
// flags), DMI product/vendor words.
bool isVirtualMachine(const MachineProbes& probes = {});
// Pure part: whether a DMI or detector text names a virtual machine.
bool textNamesVirtualMachine(const QString& text);

// Writes a picture file whole or not at all: the bytes go to a temporary file beside it, which
// takes the name only once complete, so a crash or a full disk never leaves a partly written
// picture under the name (evidence is sent as found). quality -1 is the format's default.
bool writeImageFile(const QImage& image, const QString& path, const char* format, int quality = -1);

// Writes the picture as JPEG (quality 100) and hands the path to the recompression hook.
// A picture without bitmap data logs "Failed to save image: no bitmap data" and stops.
void saveImage(const QImage& image, const QString& path);
void setRecompressHook(std::function<void(const QString&)> hook);

// Reachability: a default route on an interface that is up, or a service on loopback.
bool checkConnectivity();
// The route part of it: an IPv4 default route with RTF_UP, or an IPv6 ::/0 route off loopback,
// on an interface that is up and running.
bool defaultRouteUp(const MachineProbes& probes = {});
// Tests replace the probe; nullptr restores the real one.
void setConnectivityProbe(std::function<bool()> probe);

}  // namespace zelvan::Utility
