// Every test program runs in a world of its own, set up before main: a fresh HOME with its XDG
// folders, TMPDIR and XDG_RUNTIME_DIR, and a private session bus that can start no service of
// the machine (no desktop portal, no sound server, no accessibility bus of the user). ctest runs
// one case a process, so each case gets its own. Children of the test inherit the same world
// (ZELVAN_TEST_ISOLATED tells a test program started by a test not to make another).
#include "SessionBus.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool listingOnly() {
    // gtest_discover_tests lists the cases at build time: no world needed for that.
    std::ifstream cmdline("/proc/self/cmdline");
    std::string arg;
    while (std::getline(cmdline, arg, '\0'))
        if (arg == "--gtest_list_tests") return true;
    return false;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

class Isolation {
public:
    Isolation() {
        if (std::getenv("ZELVAN_TEST_ISOLATED") || listingOnly()) return;
        const char* tmp = std::getenv("TMPDIR");
        // A short name: sockets are made in folders below it (a socket's path has at most 107 bytes).
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zt-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(stderr, "test isolation: no temporary folder under %s: %s\n", pattern.c_str(),
                         std::strerror(errno));
            std::exit(1);
        }
        root_ = pattern;
        owner_ = ::getpid();
        // GStreamer's list of plugins is a cache of what is installed, the same for every test: kept
        // where the user's is, or every process using media would scan all plugins again.
        if (!std::getenv("GST_REGISTRY") && !std::getenv("GST_REGISTRY_1_0")) {
            const char* cache = std::getenv("XDG_CACHE_HOME");
            const char* userHome = std::getenv("HOME");
            if ((cache && *cache) || (userHome && *userHome)) {
                const std::string folder = cache && *cache ? std::string(cache) : std::string(userHome) + "/.cache";
                ::setenv("GST_REGISTRY_1_0", (folder + "/gstreamer-1.0/registry-zelvan-tests.bin").c_str(), 1);
            }
        }
        const std::string home = root_ + "/home", run = root_ + "/run", services = root_ + "/dbus-services";
        for (const std::string& dir : {home, home + "/.config", home + "/.local", home + "/.local/share",
                                       home + "/.local/state", home + "/.cache", root_ + "/tmp", run, services})
            ::mkdir(dir.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // Nothing of the user's desktop session: its compositor, sound servers and accessibility bus.
        for (const char* name : {"WAYLAND_DISPLAY", "PULSE_SERVER", "PIPEWIRE_REMOTE", "AT_SPI_BUS_ADDRESS",
                                 "DBUS_SESSION_BUS_PID", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                                 "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"})
            ::unsetenv(name);
        ::setenv("ZELVAN_TEST_ISOLATED", "1", 1);
        startBus(run, services);
    }

    ~Isolation() {
        if (::getpid() != owner_) return;  // a forked child of the test leaves the world alone
        if (bus_ > 0) {
            ::kill(bus_, SIGTERM);
            ::waitpid(bus_, nullptr, 0);
        }
        if (!root_.empty()) ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    void startBus(const std::string& run, const std::string& services) {
        const std::string config = root_ + "/session-bus.conf";
        std::ofstream(config) << zelvan::test::sessionBusConfigText(run, services);
        // Until the bus answers, an address that reaches nothing: never the machine's bus, and no
        // bus started through the X display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + run + "/no-bus").c_str(), 1);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return fail("no pipe");
        const pid_t parent = ::getpid();
        bus_ = ::fork();
        if (bus_ < 0) return fail("cannot fork");
        if (bus_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the bus ends with the test, whatever way it ends
            if (::getppid() != parent) ::_exit(0);
            ::dup2(out[1], 3);  // dup2 clears close-on-exec on the copy
            const std::string configArg = "--config-file=" + config;
            ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
                     "--print-address=3", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        if (address.empty()) return fail("dbus-daemon did not start (package dbus)");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }

    void fail(const char* what) {
        std::fprintf(stderr, "test isolation: no private session bus: %s\n", what);
        if (std::getenv("ZELVAN_REQUIRE_SERVICES")) std::exit(1);
    }

    std::string root_;
    pid_t bus_ = -1;
    pid_t owner_ = -1;
};

Isolation isolation;

}  // namespace
