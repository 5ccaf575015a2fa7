// One camera checking tick against the bare face-engine calls it forwards to.
//
//   build-*/tests/camera_tick_bench [--benchmark_repetitions=5]
//
// Both run on the same frame of the student video with the student's reference photo: the
// tick finds the faces (cameraFaces: the small size first) and, every second tick, matches the
// one face on the frame with the landmarks of that detection; the bare version makes exactly
// those engine calls and nothing else. The tick's outcome arrives on the (virtual) main
// queue, which the benchmark drains each time. The CPU column is the camera tick's cost.
#include "core/Scheduler.h"
#include "face/FaceMatcher.h"
#include "face/FaceModels.h"
#include "face/OpenCV.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "platform/Camera.h"
#include "server/Response.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

using namespace zelvan;

namespace {

VirtualScheduler* clock_ = nullptr;
QImage frame;

void BM_CameraCheckingTick(benchmark::State& state) {
    auto& camera = Monitor::Camera::shared();
    for (auto _ : state) {
        camera.checkingTick();
        clock_->runPending();
    }
    if (camera.isCheatRecordStarted)
        state.SkipWithError("the student opened an attempt");
}

void BM_BareEngineForwards(benchmark::State& state) {
    const QImage reference = *Response::shared().faceImage();
    int n = 0;
    for (auto _ : state) {
        const QList<OpenCV::Face> faces = cameraFaces(frame);
        if (faces.size() == 1 && (++n % 2) == 0)
            benchmark::DoNotOptimize(OpenCV::matchFace(reference, frame, faces[0]));
    }
}

BENCHMARK(BM_CameraCheckingTick)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_BareEngineForwards)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    ::setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    ::setenv("TMPDIR", QFile::encodeName(home.path()).constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:9/", 1);
    QApplication app(argc, argv);
    const QString shared = QStringLiteral(ZELVAN_SHARED_DIR);
    if (!loadFaceModels(shared + "/models/face_detection_yunet_2023mar.onnx",
                        shared + "/models/fr_feature_sfin.onnx"))
        return 1;
    VirtualScheduler clock;
    clock_ = &clock;
    Scheduler::setShared(&clock);
    Response::Event event;
    event.eventName = "Bench";
    event.eventCode = "BENCH";
    event.studentCode = 1;
    Response::shared()._event = event;
    Response::shared().setProfileImage(QImage(shared + "/test-media/faces/astronaut.png"));

    // The camera plays the student; one frame is taken for the bare calls.
    platform::sharedCamera()->replaceSource(
        std::make_unique<platform::FileCamera>(shared + "/test-media/camera/student.mp4", true));
    Exam::shared().isRunning = true;
    Monitor::Camera camera;
    Monitor::Camera::setShared(&camera);
    camera.turnOn(nullptr);
    clock.advance(Millis(1500));
    frame = *platform::sharedCamera()->latest();

    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    camera.stop();
    Monitor::Camera::setShared(nullptr);
    platform::sharedCamera()->replaceSource(nullptr);
    Scheduler::setShared(nullptr);
    return 0;
}
