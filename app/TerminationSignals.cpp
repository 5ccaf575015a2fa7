#include "TerminationSignals.h"

#include "platform/X11Display.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelvan {

namespace {

// The write end is all the handler touches (write(2) is async-signal-safe).
int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void handler(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

// The lost display travels through the same pipe as the signals, as the number 0.
constexpr unsigned char kDisplayLost = 0;
std::function<void()> g_onDisplayLost;
QThread* g_mainThread = nullptr;
QtMessageHandler g_previousMessages = nullptr;
std::atomic<bool> g_lostAnnounced{false};
bool g_endingForLostDisplay = false;  // main thread only

void endForLostDisplay() {
    if (g_endingForLostDisplay || !g_onDisplayLost) return;  // a report of the ending itself
    g_endingForLostDisplay = true;
    g_onDisplayLost();
}

// Qt reports a broken X connection ("The X11 connection broke ...") just before it ends the
// process. Every report is checked against the connection itself, whatever its text.
void messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_previousMessages) g_previousMessages(type, context, text);
    if (!platform::applicationDisplayLost()) return;
    if (QThread::currentThread() == g_mainThread) return endForLostDisplay();
    // Another thread met the broken connection: the main thread ends the program; this thread
    // must not return to Qt, which would end the process under it.
    if (!g_lostAnnounced.exchange(true) && g_pipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &kDisplayLost, 1);
    }
    for (;;) ::pause();
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal, std::function<void()> onDisplayLost,
                                       QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    if (g_pipe[0] >= 0) return;  // one set of handlers per process
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(g_pipe[0], &number, 1) == 1) {
            if (number == kDisplayLost) endForLostDisplay();
            else if (onSignal_) onSignal_(number);
        }
    });
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    if (onDisplayLost) {
        g_onDisplayLost = std::move(onDisplayLost);
        g_mainThread = thread();
        g_endingForLostDisplay = false;
        g_lostAnnounced = false;
        platform::watchApplicationDisplay();
        g_previousMessages = qInstallMessageHandler(messages);
    }
}

TerminationSignals::~TerminationSignals() {
    if (!notifier_) return;
    if (g_onDisplayLost) {
        qInstallMessageHandler(g_previousMessages);
        g_previousMessages = nullptr;
        g_onDisplayLost = nullptr;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) ::sigaction(s, &action, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace zelvan
