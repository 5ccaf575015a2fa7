// Speed and memory figures of the server API (Google Benchmark; not a test):
//  - encoding a multipart body around a 5 MB file (from disk and from memory);
//  - 1000 (and 100) uploads queued at once to the local exam server over loopback.
// Peak memory is the process's peak resident set (getrusage), reported as a counter.
#include "ExamServerFixture.h"

#include "core/Utility.h"
#include "server/HTTPBody.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

using namespace zelvan;

namespace {

double peakRSSMiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

QByteArray pseudoRandom(int size) {
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

void BM_MultipartEncode5MBFromDisk(benchmark::State& state) {
    QTemporaryDir dir;
    const QString path = dir.filePath("recording.mp4");
    test::writeFile(path, pseudoRandom(5 * 1024 * 1024));
    HTTPBody::File file{"report", "recording.mp4", std::nullopt, path};
    HTTPBody body = HTTPBody::fileForm(file, {{"code", "EV"}, {"s_name", "Ann"}});
    for (auto _ : state) {
        auto data = body.data();
        benchmark::DoNotOptimize(data->constData());
    }
    state.SetBytesProcessed(state.iterations() * 5 * 1024 * 1024);
    state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_MultipartEncode5MBFromDisk)->Unit(benchmark::kMillisecond);

void BM_MultipartEncode5MBFromMemory(benchmark::State& state) {
    HTTPBody::File file{"report", "report.bin", pseudoRandom(5 * 1024 * 1024), std::nullopt};
    HTTPBody body = HTTPBody::fileForm(file, {{"code", "EV"}, {"s_name", "Ann"}});
    for (auto _ : state) {
        auto data = body.data();
        benchmark::DoNotOptimize(data->constData());
    }
    state.SetBytesProcessed(state.iterations() * 5 * 1024 * 1024);
    state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_MultipartEncode5MBFromMemory)->Unit(benchmark::kMillisecond);

// Points the client at the server and makes the trial event current.
void useServerWithTrialEvent(test::ExamServerFixture& server) {
    server.useAsService();
    Response::resetForTesting();
    Response::Event e;
    e.eventCode = "5D2E7B0C41F3A98E6C07B2D";
    e.studentCode = 1001;
    e.studentName = "Bench";
    Response::shared()._event = e;
}

void BM_QueuedUploads(benchmark::State& state) {
    const int count = int(state.range(1));
    const int size = int(state.range(0));
    test::ExamServerFixture server;
    if (!server.running()) {
        state.SkipWithError("the local exam server did not start");
        return;
    }
    useServerWithTrialEvent(server);
    QTemporaryDir dir;
    const QString file = dir.filePath("img1.jpg");
    test::writeFile(file, pseudoRandom(size));
    const double before = peakRSSMiB();
    for (auto _ : state) {
        int answered = 0, accepted = 0;
        for (int i = 0; i < count; ++i)
            Network::Que::shared().que(Router::Notification::Upload::camera(file), [&](bool ok) {
                ++answered;
                accepted += ok;
            });
        QElapsedTimer guard;
        guard.start();
        while (answered < count && guard.elapsed() < 300000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (accepted != count) state.SkipWithError("not every upload was accepted");
    }
    state.counters["uploads_per_s"] = benchmark::Counter(double(count) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["peak_rss_MiB"] = peakRSSMiB();
    state.counters["rss_growth_MiB"] = peakRSSMiB() - before;
    qunsetenv("ZELVAN_SERVICE_URL");
}
// One upload at a time: the round trip of a single evidence upload over loopback.
void BM_OneUploadRoundTrip(benchmark::State& state) {
    test::ExamServerFixture server;
    if (!server.running()) {
        state.SkipWithError("the local exam server did not start");
        return;
    }
    useServerWithTrialEvent(server);
    QTemporaryDir dir;
    const QString file = dir.filePath("img1.jpg");
    test::writeFile(file, pseudoRandom(int(state.range(0))));
    for (auto _ : state) {
        bool done = false;
        Network::Que::shared().que(Router::Notification::Upload::camera(file), [&](bool) { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    qunsetenv("ZELVAN_SERVICE_URL");
}
BENCHMARK(BM_OneUploadRoundTrip)->Arg(20 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_QueuedUploads)->Args({20 * 1024, 1000})->Args({200 * 1024, 1000})->Args({20 * 1024, 100})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Utility::setConnectivityProbe([] { return true; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
