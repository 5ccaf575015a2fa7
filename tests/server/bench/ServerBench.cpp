// Speed and memory figures of the server API (Google Benchmark; not a test):
//  - encoding a multipart body around a 5 MB file (from disk and from memory);
//  - one upload's round trip to the local exam server over loopback, beside libcurl sending the
//    same bytes to the same server in the same run ("ratio_to_curl": ours / curl's time);
//  - 100 and 1000 uploads of 20 KB and 200 KB queued at once, beside libcurl's multi interface
//    sending the same requests over six connections; memory right after queueing and at the peak;
//  - the local exam server's resident memory after large form fields (its index keeps a bounded
//    prefix of each, so the figure should stay near the start value however much arrives).
// Peak memory is the process's peak resident set (getrusage), reported as a counter.
#include "ExamServerFixture.h"

#include "platform/Connectivity.h"
#include "server/HTTPBody.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <chrono>
#include <curl/curl.h>
#include <deque>
#include <sys/resource.h>

using namespace zelvan;

namespace {

// The process's peak resident set since the last resetPeak() (VmHWM; getrusage where /proc
// cannot say).
double peakRSSMiB() {
    QFile status("/proc/self/status");
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

// Starts the peak anew from the present size, so that one benchmark's peak is its own.
void resetPeak() {
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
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
    test::fresh<Response>();
    Response::Event e;
    e.eventCode = "5D2E7B0C41F3A98E6C07B2D";
    e.studentCode = 1001;
    e.studentName = "Bench";
    Response::shared()._event = e;
}

// Runs the event loop, sleeping while there is nothing to do (as the application's loop does),
// until done() holds: a busy loop would take the processor from the server on a small machine.
void waitUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer guard;
    guard.start();
    while (!done() && guard.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

long residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// libcurl sending a finished request of ours (same URL, headers and body bytes).
struct CurlUpload {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    QByteArray url, body, answer;
    explicit CurlUpload(const HTTPRequest& r) : url(r.url.toString(QUrl::FullyEncoded).toUtf8()), body(r.bodyBytes()) {
        for (const auto& [k, v] : r.headers) headers = curl_slist_append(headers, (k + ": " + v).constData());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_URL, url.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    }
    ~CurlUpload() {
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

// Mean seconds of one libcurl round trip of the request (connection kept alive, as ours).
double curlRoundTrip(const HTTPRequest& request, int rounds) {
    CurlUpload upload(request);
    curl_easy_perform(upload.easy);  // connect once
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) curl_easy_perform(upload.easy);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

// Seconds for libcurl's multi interface to send count copies of the request, at most six
// connections at a time (the number Qt's network access used per host).
double curlQueued(const HTTPRequest& request, int count) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    std::deque<CurlUpload> uploads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) curl_multi_add_handle(multi, uploads.emplace_back(request).easy);
    int running = 1;
    while (running) {
        curl_multi_perform(multi, &running);
        if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& u : uploads) curl_multi_remove_handle(multi, u.easy);
    curl_multi_cleanup(multi);
    return seconds;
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
    resetPeak();
    const double before = peakRSSMiB();
    const long residentBefore = residentKiB();
    long queuedGrowth = 0;
    double ours = 0;
    for (auto _ : state) {
        int answered = 0, accepted = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i)
            Network::Que::shared().que(Router::Notification::Upload::camera(file), [&](bool ok) {
                ++answered;
                accepted += ok;
            });
        queuedGrowth = residentKiB() - residentBefore;
        waitUntil([&] { return answered == count; }, 300000);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (accepted != count) state.SkipWithError("not every upload was accepted");
    }
    // Memory first: libcurl's run below holds every body in memory.
    state.counters["queued_rss_growth_MiB"] = double(queuedGrowth) / 1024.0;
    state.counters["peak_rss_MiB"] = peakRSSMiB();
    state.counters["rss_growth_MiB"] = peakRSSMiB() - before;
    const double curl = curlQueued(Network::request(Router::Notification::Upload::camera(file)), count);
    state.counters["uploads_per_s"] = benchmark::Counter(double(count) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["ratio_to_curl"] = ours / state.iterations() / curl;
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
    double ours = 0;
    for (auto _ : state) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        Network::Que::shared().que(Router::Notification::Upload::camera(file), [&](bool) { done = true; });
        waitUntil([&] { return done; }, 60000);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double curl = curlRoundTrip(Network::request(Router::Notification::Upload::camera(file)), 50);
    state.counters["curl_ms"] = curl * 1000;
    state.counters["ratio_to_curl"] = ours / state.iterations() / curl;
    qunsetenv("ZELVAN_SERVICE_URL");
}
BENCHMARK(BM_OneUploadRoundTrip)->Arg(20 * 1024)->Arg(200 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of a process in MiB (VmRSS of /proc/<pid>/status).
double residentMiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

void BM_ServerMemoryAfterLargeFields(benchmark::State& state) {
    test::ExamServerFixture server;
    if (!server.running()) {
        state.SkipWithError("the local exam server did not start");
        return;
    }
    const std::string field(std::size_t(state.range(0)), 'x');
    const double before = residentMiB(server.processId());
    for (auto _ : state) {
        auto answer = server.postForm("/external_notifications/upload_cam/", {{"code", "5D2E7B0C41F3A98E6C07B2D", "", ""},
                                                                              {"e_id", "1001", "", ""},
                                                                              {"note", field, "", ""},
                                                                              {"fimage", "x", "a.jpg", ""}});
        if (answer.status != 200) state.SkipWithError("the server refused the form");
    }
    state.counters["server_rss_MiB"] = residentMiB(server.processId());
    state.counters["server_rss_growth_MiB"] = residentMiB(server.processId()) - before;
}
BENCHMARK(BM_ServerMemoryAfterLargeFields)->Arg(64 << 20)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_QueuedUploads)
    ->Args({20 * 1024, 100})
    ->Args({200 * 1024, 100})
    ->Args({20 * 1024, 1000})
    ->Args({200 * 1024, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    platform::Connectivity::setProbe([] { return true; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
