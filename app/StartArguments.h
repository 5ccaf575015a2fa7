#pragma once
// The process's arguments and environment as the application reads them, made safe before Qt
// (and Qt WebEngine) ever sees them:
//  - "zelvan:" links are taken out and their bytes wiped in place, because /proc/<pid>/cmdline
//    is readable by every local user for the life of the process and an LMS link carries the
//    student's auto-login key;
//  - the engine's remote-debugging switches are dropped from the arguments (also behind
//    "--webEngineArgs") and from QTWEBENGINE_CHROMIUM_FLAGS, and QTWEBENGINE_REMOTE_DEBUGGING
//    is unset: any of them would open a port that drives the exam tab from outside.
//
// Use (first thing in main):
//   StartArguments start(argc, argv);
//   QApplication app(start.argc, start.argv());
//   ... start.links, start.removedDebugging

#include <QByteArray>
#include <QByteArrayList>
#include <vector>

namespace zelvan {

class StartArguments {
public:
    StartArguments(int argc, char** argv);
    StartArguments(const StartArguments&) = delete;
    StartArguments& operator=(const StartArguments&) = delete;

    // What Qt gets: the program name and every argument that is neither a link nor a
    // remote-debugging switch. Stays valid for the life of this object.
    int argc = 0;
    char** argv() { return kept_.data(); }

    // The "zelvan:" links, as the raw bytes they were given in (in order).
    QByteArrayList links;
    // Whether any remote-debugging switch or variable was removed.
    bool removedDebugging = false;

    // "--remote-debugging-port[=N]" / "--remote-debugging-pipe[=...]", with one or two leading
    // dashes, in any letter case.
    static bool isRemoteDebuggingSwitch(const QByteArray& arg);
    // QTWEBENGINE_CHROMIUM_FLAGS without its remote-debugging switches, split and quoted the
    // way the engine reads the variable; `changed` tells whether anything was dropped.
    static QByteArray withoutRemoteDebugging(const QByteArray& flags, bool* changed);
    // Whether the argument is a launch link (scheme "zelvan:", any letter case).
    static bool isLink(const QByteArray& arg);

private:
    std::vector<char*> kept_; // pointers into the original argv, null-terminated
};

}  // namespace zelvan
