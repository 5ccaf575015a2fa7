// Cost of one watch-service tick: the /proc scan and the rule over each process.
#include "platform/CaptureWatch.h"
#include "platform/ProcessCapture.h"

#include <benchmark/benchmark.h>

using namespace zelvan;

// Times one call to the layer's isCapturing() per iteration; the processes counter comes from a
// separate listProcesses() call after the timed loop, so it reports the process count but is not
// part of the timing.
static void BM_ProcessScan(benchmark::State& state) {
    ProcessCapture::Layer layer;
    for (auto _ : state) benchmark::DoNotOptimize(layer.isCapturing());
    state.counters["processes"] = double(ProcessCapture::listProcesses().size());
}
BENCHMARK(BM_ProcessScan)->Unit(benchmark::kMillisecond);

// Times only the rule, on one fixed ffmpeg encode command line, without reading /proc, so
// comparing it with BM_ProcessScan separates the rule's cost from the scan's.
static void BM_RuleOnly(benchmark::State& state) {
    const QStringList argv{"ffmpeg", "-i", "in.mp4", "-c:v", "libx264", "-preset", "veryfast", "out.mp4"};
    for (auto _ : state) benchmark::DoNotOptimize(ProcessCapture::isScreenCapture("/usr/bin/ffmpeg", argv));
}
BENCHMARK(BM_RuleOnly);

BENCHMARK_MAIN();
