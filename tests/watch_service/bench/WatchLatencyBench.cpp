// Figures of the watch service, not a test: how long after a screen grab starts, and after it
// ends, the service's report reaches the application (real time: the service checks once a
// second). Runs the built service against ffmpeg x11grab on an Xvfb of its own, in a process
// namespace of its own like the tests.
//
//   build/tests/watch_service_bench [rounds]     (5 rounds by default)
#include "../OwnProcessNamespace.h"
#include "core/GlobalConstants.h"
#include "platform/CaptureWatch.h"
#include "platform/SingleInstance.h"
#include "platform/WatchServiceControl.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelvan;
using zelvan::test::waitFor;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;

    QProcess xvfb;
    xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
    if (!xvfb.waitForReadyRead(10000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    const QString display = ":" + QString::fromUtf8(xvfb.readLine()).trimmed();

    QElapsedTimer clock;
    clock.start();
    std::vector<std::pair<QString, qint64>> reports;
    SingleInstance listener;
    if (!listener.listen()) return 1;
    listener.onURL = [&](const QString& url, bool) { reports.push_back({url, clock.elapsed()}); };
    if (const auto error = WatchServiceControl::startWatchService(GlobalConstants::watchServicePath())) {
        std::fprintf(stderr, "%s\n", qPrintable(*error));
        return 1;
    }

    std::vector<qint64> starts, ends;
    for (int i = 0; i < rounds; ++i) {
        const size_t before = reports.size();
        QProcess grab;
        grab.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-video_size", "320x240",
                              "-framerate", "5", "-i", display, "-f", "null", "-"});
        if (!grab.waitForStarted(5000)) return 1;
        const qint64 started = clock.elapsed();
        if (!waitFor([&] { return reports.size() > before; })) return 1;
        starts.push_back(reports[before].second - started);
        grab.kill();
        grab.waitForFinished(5000);
        const qint64 ended = clock.elapsed();
        if (!waitFor([&] { return reports.size() > before + 1; })) return 1;
        ends.push_back(reports[before + 1].second - ended);
    }
    WatchServiceControl::stopWatchService();
    xvfb.kill();
    xvfb.waitForFinished(5000);

    auto line = [](const char* what, std::vector<qint64> v) {
        std::sort(v.begin(), v.end());
        std::printf("[figures] %s: median %lld ms, longest %lld ms over %zu rounds\n", what,
                    (long long)v[v.size() / 2], (long long)v.back(), v.size());
    };
    line("screen grab reported after its start", starts);
    line("end of the grab reported after it", ends);
    return 0;
}
