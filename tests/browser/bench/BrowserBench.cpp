// Figures of the lockdown browser on real Chromium: time from openTab to the first painted
// frame of a new tab, and the resident memory of all browser processes with the exam page open.
// Run: QTWEBENGINE_DISABLE_SANDBOX=1 QT_QPA_PLATFORM=offscreen build-*/tests/browser_bench
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/Handoffs.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <httplib.h>
#include <map>
#include <thread>
#include <unistd.h>

using namespace zelvan;

// Runs Qt's events in slices of at most 5 ms with 0.5 ms sleeps until the predicate holds or ms
// milliseconds pass; with a predicate that is always false it is a plain wait that keeps the
// engine processes served.
static void spinUntil(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
}

// Resident set of this process and every process below it, in KiB.
static long treeRssKiB(pid_t root) {
    // Two maps are filled from /proc: each process's parent from its PPid line and its resident
    // size from its VmRSS line; non-numeric entries and status files that cannot be opened are
    // skipped.
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, long> rss;
    for (const QString& d : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const pid_t pid = d.toInt(&ok);
        if (!ok)
            continue;
        QFile status("/proc/" + d + "/status");
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:"))
                parent[pid] = line.mid(5).trimmed().toInt();
            if (line.startsWith("VmRSS:"))
                rss[pid] = line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    long total = 0;
    for (auto& [pid, kib] : rss) {
        // Walks up the parent chain from each process and counts its size once if root is met on
        // the way; the walk starts at the process itself, so root counts too, and it ends at pid 1
        // or at a parent that is not in the map (taken as 0).
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) {
                total += kib;
                break;
            }
    }
    return total;
}

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test::TempHome home;

    httplib::Server server;
    // Every path gets the same page with title "t" and a green background, so loading is seen
    // through the title and painting through the pixel colour.
    server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<html><head><title>t</title></head><body style='background:rgb(0,160,80);margin:0'>"
                        "<h1>Page " +
                            req.path + "</h1></body></html>",
                        "text/html");
    });
    // Binds to a free port on loopback and serves on its own thread; stop and join at the end shut
    // it down in that order.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const QString base = QString("http://127.0.0.1:%1").arg(port);

    Response::Event e;
    // An event with a URL makes the exam browser open this served page in its first window.
    e.url = QUrl(base + "/exam.html");
    e.withURL = true;
    e.proctorMethod = 1;
    Response::shared()._event = e;

    BrowserService& s = BrowserService::shared();
    s.presentExamBrowser(nullptr);
    BrowserVC* first = s.initialWindowController->contentViewController();
    // The first window counts as loaded when its page title reads "t"; the extra 1.5 s lets
    // start-up work settle before the tabs are timed.
    spinUntil([&] { return first->webView && first->webView->title() == "t"; }, 20000);
    spinUntil([] { return false; }, 1500);

    // Samples a 4 by 4 patch at the widget's centre and expects the page's rgb(0,160,80) there
    // (green above 140, red below 40); a widget under 10 px wide is taken as not laid out yet.
    auto painted = [](QWidget* w) {
        if (!w || w->width() < 10)
            return false;
        const QImage img = w->grab(QRect(w->width() / 2, w->height() / 2, 4, 4)).toImage();
        const QColor c = img.pixelColor(1, 1);
        return c.green() > 140 && c.red() < 40;
    };

    std::vector<double> times;
    // Eight tabs, each with its own URL; the new tab's controller is the last entry of
    // managedWindows right after openTab.
    for (int i = 0; i < 8; ++i) {
        QElapsedTimer t;
        t.start();
        s.initialWindowController->openTab(QUrl(base + "/tab" + QString::number(i) + ".html"));
        BrowserVC* vc = s.managedWindows.back().windowController->contentViewController();
        spinUntil([&] { return vc->webView && painted(vc->webView); }, 20000);
        // nsecsElapsed divided by 1e6 gives milliseconds with their fraction, finer than elapsed's
        // whole milliseconds.
        times.push_back(t.nsecsElapsed() / 1e6);
        // Each tab is closed, with 200 ms to let it go, so the next timing starts with only the
        // first window open.
        vc->browserWindow()->close();
        spinUntil([] { return false; }, 200);
    }
    // After sorting, the middle index gives the median, the front the minimum and the back the
    // maximum.
    std::sort(times.begin(), times.end());
    std::printf("new tab to first paint: median %.1f ms, min %.1f ms, max %.1f ms (%zu runs)\n",
                times[times.size() / 2], times.front(), times.back(), times.size());

    // Memory with the exam page open (the in-application exam page in the first tab).
    BrowserService::closeService();
    spinUntil([] { return false; }, 500);
    // Clearing the URL and withURL makes the next presentation open the in-application exam page
    // rather than a served one.
    e.url.reset();
    e.withURL = false;
    Response::shared()._event = e;
    BrowserService::shared().presentExamBrowser(nullptr);
    // Four seconds let the exam page and the engine's helper processes start before memory is
    // read.
    spinUntil([] { return false; }, 4000);
    const long all = treeRssKiB(getpid());
    // The application's own size is read the same way from /proc/self/status and stays 0 if that
    // file cannot be opened.
    long own = 0;
    QFile status("/proc/self/status");
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                own = line.mid(6).trimmed().split(' ').first().toLong();
    std::printf("RSS of all browser processes with the exam page open: %.1f MiB (application %.1f MiB, "
                "engine helper processes %.1f MiB)\n",
                all / 1024.0, own / 1024.0, (all - own) / 1024.0);
    BrowserService::closeService();
    spinUntil([] { return false; }, 300);
    // The server stops only after the browser service is closed, so no page is still loading from
    // it; join then waits for the serving thread to return.
    server.stop();
    serving.join();
    return 0;
}
