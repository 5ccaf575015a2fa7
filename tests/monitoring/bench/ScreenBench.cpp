// The screen recorder's cost on the X display of ZELVAN_TEST_DISPLAY (or DISPLAY):
//  - the bare MIT-SHM grab of the screen;
//  - one recording tick: grab, scale to 900, camera corner, date text, JPEG write;
//  (CPU is the whole process's: Qt's painting spreads large draws over helper threads)
//  - one program-monitor scan step with an allowed program in front (front window, process
//    facts and window names).
//
//   build/tests/monitoring_screen_bench [--benchmark_repetitions=5]
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/ScreenService.h"
#include "monitoring/SystemMonitor.h"
#include "platform/FrontApplication.h"
#include "platform/ScreenGrabber.h"
#include "server/Response.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace zelvan;

namespace {

QString display() {
    const QString d = qEnvironmentVariable("ZELVAN_TEST_DISPLAY");
    return d.isEmpty() ? qEnvironmentVariable("DISPLAY") : d;
}

void BM_BareSharedMemoryGrab(benchmark::State& state) {
    platform::X11ScreenGrabber grabber(display());
    if (!grabber.unavailableReason().isEmpty()) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(grabber.grab());
}
BENCHMARK(BM_BareSharedMemoryGrab)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_RecordingTick(benchmark::State& state) {
    auto grabber = std::make_shared<platform::X11ScreenGrabber>(display());
    if (!grabber->unavailableReason().isEmpty()) {
        state.SkipWithError("no X display");
        return;
    }
    ScreenService::shared().setGrabber(grabber);
    auto& screen = Monitor::Screen::shared();
    QImage camera(640, 480, QImage::Format_RGB32);
    camera.fill(Qt::darkGreen);
    screen.cameraFrame = [camera] { return camera; };
    screen.currentImageIndex = 25;
    for (auto _ : state) {
        if (auto error = screen.storeRecordingImage()) state.SkipWithError(error->toUtf8().constData());
    }
    ScreenService::shared().setGrabber(nullptr);
}
BENCHMARK(BM_RecordingTick)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ProgramScanJudgement(benchmark::State& state) {
    auto source = std::make_shared<platform::X11FrontApplicationSource>(display());
    if (!source->unavailableReason().isEmpty()) {
        state.SkipWithError("no X display");
        return;
    }
    Monitor::System monitor;
    monitor.setFrontApplicationSource(source);
    for (auto _ : state) benchmark::DoNotOptimize(monitor.forbiddenFrontProgram());
}
BENCHMARK(BM_ProgramScanJudgement)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir root;
    ::setenv("TMPDIR", QFile::encodeName(root.path()).constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Response::Event e;
    e.eventName = "Bench";
    Response::shared()._event = e;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
