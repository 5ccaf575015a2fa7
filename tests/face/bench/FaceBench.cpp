// Speed of the face engine: detection at 320 x 320, one feature, one full match, and the
// full match against the bare network forwards it contains (the pipeline's overhead); the
// camera check's detection and match on a frame of the student video.
//
//   build-*/tests/face_bench [--benchmark_filter=...]

#include "../FaceTestSupport.h"
#include "face/OpenCV.h"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <QFile>
#include <QPainter>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>

using namespace zelvan;
using namespace zelvan::test;

namespace {

using Clock = std::chrono::steady_clock;

std::string path(const QString& p) {
    return QFile::encodeName(p).toStdString();
}

void ensureModels() {
    static const bool loaded = [] {
        QString error;
        if (!OpenCV::loadModels(yunetModel(), sfaceModel(), &error)) {
            std::cerr << "cannot load the models: " << error.toStdString() << std::endl;
            std::exit(1);
        }
        return true;
    }();
    (void)loaded;
}

QImage pictureAt(const char* file, QSize size) {
    const QImage image = facePicture(file);
    return size.isEmpty() ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The two networks on their own, fed exactly the blobs the engine builds.
struct BareNetworks {
    cv::dnn::Net detector = cv::dnn::readNetFromONNX(path(yunetModel()));
    cv::dnn::Net recogniser = cv::dnn::readNetFromONNX(path(sfaceModel()));
    std::vector<std::string> detectorOutputs{"cls_8",   "obj_8",  "bbox_8", "kps_8",  "cls_16",  "obj_16",
                                             "bbox_16", "kps_16", "cls_32", "obj_32", "bbox_32", "kps_32"};
    cv::Mat detectorBlob;
    cv::Mat recogniserBlob;

    BareNetworks() {
        for (auto* net : {&detector, &recogniser}) {
            net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        }
        const QImage face = facePicture("astronaut.png").convertToFormat(QImage::Format_RGB888);
        cv::Mat rgb(face.height(), face.width(), CV_8UC3, const_cast<uchar*>(face.constBits()),
                    face.bytesPerLine());
        cv::Mat bgr, squeezed, aligned;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        cv::resize(bgr, squeezed, cv::Size(320, 320));
        detectorBlob = cv::dnn::blobFromImage(squeezed);
        cv::resize(bgr, aligned, cv::Size(112, 112));
        recogniserBlob = cv::dnn::blobFromImage(aligned, 1.0, cv::Size(112, 112), cv::Scalar(), true, false);
    }
    void detect() {
        std::vector<cv::Mat> outs;
        detector.setInput(detectorBlob);
        detector.forward(outs, detectorOutputs);
        benchmark::DoNotOptimize(outs.data());
    }
    void feature() {
        recogniser.setInput(recogniserBlob);
        cv::Mat out = recogniser.forward();
        benchmark::DoNotOptimize(out.data);
    }
};

BareNetworks& bare() {
    static BareNetworks networks;
    return networks;
}

// Face count of a 320 x 320 picture through the engine (conversion, detection, decoding).
void BM_DetectFaceCount320(benchmark::State& state) {
    ensureModels();
    const QImage picture = pictureAt("astronaut.png", {320, 320});
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenCV::detectFaceCount(picture));
}
BENCHMARK(BM_DetectFaceCount320)->Unit(benchmark::kMillisecond);

// The detector network's forward alone at 320 x 320.
void BM_DetectorForward320(benchmark::State& state) {
    for (auto _ : state)
        bare().detect();
}
BENCHMARK(BM_DetectorForward320)->Unit(benchmark::kMillisecond);

// One feature: the recogniser's feature step on an aligned 112 x 112 face.
void BM_Feature(benchmark::State& state) {
    const QImage face = facePicture("astronaut.png").convertToFormat(QImage::Format_RGB888);
    cv::Mat rgb(face.height(), face.width(), CV_8UC3, const_cast<uchar*>(face.constBits()),
                face.bytesPerLine());
    cv::Mat bgr, aligned;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::resize(bgr, aligned, cv::Size(112, 112));
    auto recogniser = cv::FaceRecognizerSF::create(path(sfaceModel()), "", cv::dnn::DNN_BACKEND_OPENCV,
                                                   cv::dnn::DNN_TARGET_CPU);
    cv::Mat feature;
    for (auto _ : state) {
        recogniser->feature(aligned, feature);
        benchmark::DoNotOptimize(feature.data);
    }
}
BENCHMARK(BM_Feature)->Unit(benchmark::kMillisecond);

// The recogniser network's forward alone.
void BM_RecogniserForward(benchmark::State& state) {
    for (auto _ : state)
        bare().feature();
}
BENCHMARK(BM_RecogniserForward)->Unit(benchmark::kMillisecond);

// Face crops of a camera-sized frame (detection at the frame's own proportions).
void BM_DetectFacesFrame1280x720(benchmark::State& state) {
    ensureModels();
    const QImage frame = pictureAt("Cascade_Classifier_Tutorial_Result_Haar.jpg", {1280, 720});
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenCV::detectFaces(frame).size());
}
BENCHMARK(BM_DetectFacesFrame1280x720)->Unit(benchmark::kMillisecond);

// A frame of the student video (640 x 480) as the camera delivers it.
QImage studentFrame() {
    static const QImage frame = [] {
        cv::VideoCapture video(path(testMedia("camera/student.mp4")), cv::CAP_FFMPEG);
        cv::Mat bgr;
        if (!video.read(bgr)) {
            std::cerr << "cannot read the student video" << std::endl;
            std::exit(1);
        }
        QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
        cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.bits(), std::size_t(image.bytesPerLine()));
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        return image;
    }();
    return frame;
}

// The camera check's detection on a frame of the student: 0 = once at 640 x 480, 1 = small
// first (320 x 240, the student is found there).
void BM_CameraFrameDetection(benchmark::State& state) {
    ensureModels();
    const QImage frame = studentFrame();
    const auto detection = state.range(0) == 0 ? OpenCV::Detection::fullSize : OpenCV::Detection::smallFirst;
    for (auto _ : state)
        benchmark::DoNotOptimize(OpenCV::detectFaces(frame, detection).size());
}
BENCHMARK(BM_CameraFrameDetection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The student twice as far from the camera (a face of about 45 x 54 pixels).
QImage studentFartherFrame() {
    static const QImage frame = [] {
        QImage farther(studentFrame().size(), QImage::Format_RGB32);
        farther.fill(Qt::gray);
        QPainter(&farther).drawImage(QRect(QPoint(160, 120), studentFrame().size() / 2), studentFrame());
        return farther;
    }();
    return frame;
}

// The camera check's match: 0 = the face's crop matched as a picture (squeezed to 320 x 320 and
// detected again), 1 = the face matched on the frame with the landmarks it was found with;
// 2, 3 = the same for the student twice as far (whose landmarks the match takes from a second
// detection on the face's part of the frame).
void BM_CameraFrameMatch(benchmark::State& state) {
    ensureModels();
    const QImage frame = state.range(0) < 2 ? studentFrame() : studentFartherFrame();
    const QImage reference = facePicture("astronaut.png");
    const QList<OpenCV::Face> faces = OpenCV::detectFaces(frame, OpenCV::Detection::smallFirst);
    if (faces.size() != 1) {
        state.SkipWithError("the student is not found");
        return;
    }
    const QImage crop = frame.copy(faces[0].box.adjusted(-faces[0].box.width() / 5, -faces[0].box.height() / 5,
                                                         faces[0].box.width() / 5, faces[0].box.height() / 5)
                                       .toAlignedRect());
    for (auto _ : state) {
        if (state.range(0) % 2 == 0)
            benchmark::DoNotOptimize(OpenCV::matchFaces(reference, crop));
        else
            benchmark::DoNotOptimize(OpenCV::matchFace(reference, frame, faces[0]));
    }
}
BENCHMARK(BM_CameraFrameMatch)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One full match, and its ratio to the four bare forwards inside it (two detections, two
// features), measured in alternation so that both see the same machine load: "ratio" on
// wall-clock time, "ratio_cpu" on the process's CPU time (steadier on a busy machine).
// Argument: 0 = the test pictures as they are (512 x 512, 512 x 600), 1 = 1280 x 720 frames.
void BM_FullMatch(benchmark::State& state) {
    ensureModels();
    const QSize size = state.range(0) == 0 ? QSize() : QSize(1280, 720);
    const QImage reference = pictureAt("astronaut.png", size);
    const QImage candidate = pictureAt("grace_hopper.jpg", size);
    BareNetworks& networks = bare();
    double matchSeconds = 0, forwardSeconds = 0, matchCpu = 0, forwardCpu = 0;
    for (auto _ : state) {
        const double c0 = processCpuSeconds();
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(OpenCV::matchFaces(reference, candidate));
        const auto t1 = Clock::now();
        const double c1 = processCpuSeconds();
        networks.detect();
        networks.feature();
        networks.detect();
        networks.feature();
        const auto t2 = Clock::now();
        const double c2 = processCpuSeconds();
        matchSeconds += std::chrono::duration<double>(t1 - t0).count();
        forwardSeconds += std::chrono::duration<double>(t2 - t1).count();
        matchCpu += c1 - c0;
        forwardCpu += c2 - c1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["match_ms"] = benchmark::Counter(matchSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["forwards_ms"] =
        benchmark::Counter(forwardSeconds * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = forwardSeconds > 0 ? matchSeconds / forwardSeconds : 0;
    state.counters["match_cpu_ms"] = benchmark::Counter(matchCpu * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio_cpu"] = forwardCpu > 0 ? matchCpu / forwardCpu : 0;
}
BENCHMARK(BM_FullMatch)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
