// Links as they reach the running application: the same text once as a desktop launch link and
// once as a watch-service callback, then half a second of (virtual) time so that a launch link
// reaches the parser hook.
#include "app/AppDelegate.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "tests/support/FreshServices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace zelvan;

namespace {
VirtualScheduler* g_clock = nullptr;
QTemporaryDir* g_home = nullptr;
std::size_t g_runs = 0;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The log goes to a private home that the program throws away at the end.
    g_home = new QTemporaryDir();
    const QByteArray home = QFile::encodeName(g_home->path());
    ::setenv("HOME", home.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").constData(), 1);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    QDir().mkpath(g_home->path() + "/Documents");
    new QApplication(*argc, *argv);
    g_clock = new VirtualScheduler();
    Scheduler::setShared(g_clock);
    std::atexit([] { delete g_home; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    // The link the delegate would hand on, kept instead of opened.
    struct Host : AppDelegate::Host {
        QString received;
        void openLaunchLink(const QString& link) override { received = link; }
    };
    static Host host;
    static AppDelegate& delegate = []() -> AppDelegate& {
        auto* d = new AppDelegate(host);
        AppDelegate::setShared(d);
        return *d;
    }();
    delegate.didFinishedLaunch = true;
    QString& received = host.received;
    received.clear();
    delegate.openURLs({text}, UrlSource::desktop);
    delegate.openURLs({text}, UrlSource::watchService);
    g_clock->advance(std::chrono::seconds(1));
    (void)received.size();
    if (++g_runs % 20000 == 0) {  // keep the log file small over long runs
        QFile::remove(Logger::shared().path());
        test::fresh<Logger>();
    }
    return 0;
}
