#pragma once
// Included by one source file of a program that starts the watch service: before anything else
// (the test world of HOME, runtime folder and bus is made afterwards, in the namespace), the
// program runs itself again as the first process of a new process-ID and mount namespace with
// /proc mounted for it. Every process it starts lives and ends in there, and the service sees
// only those: a screen grab or a service copy of anything else on the machine changes nothing.
// A user without root does it in a user namespace of its own, mapped to the same user.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zelvan::test {

__attribute__((constructor(101))) static void runInOwnProcessNamespace() {
    if (std::getenv("ZELVAN_WATCH_TEST_NAMESPACE")) return;
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    for (const std::string& arg : args)
        if (arg == "--gtest_list_tests") return;  // listing the cases starts no process
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0 || args.empty()) {
        std::fprintf(stderr, "cannot find the program's own file\n");
        std::_Exit(1);
    }
    exe[n] = '\0';
    ::setenv("ZELVAN_WATCH_TEST_NAMESPACE", "1", 1);
    std::vector<const char*> argv{"unshare"};
    if (::getuid() != 0) argv.insert(argv.end(), {"--user", "--map-current-user"});
    argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc", "--kill-child", "--", exe});
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execvp("unshare", const_cast<char* const*>(argv.data()));
    std::fprintf(stderr, "cannot run unshare (util-linux) for a process namespace: %s\n", std::strerror(errno));
    std::_Exit(1);
}

}  // namespace zelvan::test
