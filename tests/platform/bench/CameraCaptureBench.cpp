// What the camera capture costs at 1280 x 720 Motion-JPEG, 30 frames a second, as a share of
// one core over the stream's time.
//
//   build/tests/bench/camera_capture_bench [seconds=10]
//
// A recorded MJPEG stream (the student video at 1280 x 720 and 30 frames a second, written by
// ffmpeg) goes through the capture path of a V4L2 camera: each buffer through V4L2::frameFrom (the
// copy out of the driver's buffer) into the shared capture, as the capture thread hands it on;
// the stream's clock is virtual, the cost is the process's CPU time. The ioctl round trip of a
// real device (a few microseconds a frame) is not part of it. Three ways of reading it:
//   monitors   no answer is filmed: the monitors read one full frame a second (the face check)
//              and one 200 pixels wide (the monitor view);
//   filmed     an answer is filmed: a session with a sink, every frame decoded, plus the above;
//   former     the former capture: every frame decoded as it came, by OpenCV (imdecode and the
//              conversion to a 32-bit picture), whether anyone looked or not.
// Printed: each share, the monitors' share against the goal of 1 % of a core, and against the
// former capture.
#include "core/Scheduler.h"
#include "platform/Camera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace zelvan;
using namespace zelvan::platform;

namespace {

constexpr int fps = 30;
const QSize hd(1280, 720);

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A camera that plays back recorded driver buffers when told to.
class ReplayCamera final : public CameraSource {
public:
    std::optional<QString> start(Sink sink) override {
        sink_ = std::move(sink);
        return std::nullopt;
    }
    void stop() override { sink_ = nullptr; }
    QString describe() const override { return QStringLiteral("recorded MJPEG stream"); }
    // What the capture thread does with a dequeued buffer.
    void feed(const QByteArray& buffer) {
        const auto frame = V4L2::frameFrom(V4L2_PIX_FMT_MJPEG, hd, 0, buffer.constData(), std::size_t(buffer.size()));
        if (frame && sink_)
            sink_(*frame);
    }

private:
    Sink sink_;
};

std::vector<QByteArray> recordStream(int seconds, const QString& dir) {
    const QString video = QStringLiteral(ZELVAN_SHARED_DIR "/test-media/camera/student.mp4");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-nostdin", "-loglevel", "error", "-stream_loop", "-1", "-i", video, "-t", QString::number(seconds),
                  "-vf", QString("scale=1280:720,fps=%1").arg(fps), "-q:v", "4", "-f", "image2",
                  QDir(dir).filePath("%05d.jpg")});
    std::vector<QByteArray> frames;
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0)
        return frames;
    const QStringList files = QDir(dir).entryList({"*.jpg"}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(QDir(dir).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            frames.push_back(file.readAll());
    }
    return frames;
}

// The stream through the capture; reads once a second. The share of a core it took.
double runCapture(const std::vector<QByteArray>& stream, VirtualScheduler& clock, bool filmed) {
    auto camera = std::make_unique<ReplayCamera>();
    ReplayCamera* replay = camera.get();
    auto capture = std::make_shared<CameraCapture>(std::move(camera));
    auto monitor = CameraCapture::makeSession(capture);
    auto recorder = CameraCapture::makeSession(capture);
    std::size_t filmedFrames = 0;
    monitor->start();
    if (filmed)
        recorder->start([&](const QImage& picture) { filmedFrames += picture.isNull() ? 0 : 1; });
    std::size_t read = 0;
    const double start = cpuSeconds();
    for (std::size_t i = 0; i < stream.size(); ++i) {
        clock.advance(Millis(1000 / fps));
        replay->feed(stream[i]);
        if ((i + 1) % fps == 0) {
            read += capture->fresh(cameraFrameMaxAge).has_value();
            read += capture->fresh(cameraFrameMaxAge, 200).has_value();
        }
    }
    const double used = cpuSeconds() - start;
    if (read != 2 * (stream.size() / fps) || (filmed && filmedFrames != stream.size()))
        std::fprintf(stderr, "the capture lost frames: %zu reads, %zu filmed\n", read, filmedFrames);
    return used / (double(stream.size()) / fps);
}

// The former capture: every frame decoded by OpenCV and turned into a 32-bit picture.
double runFormer(const std::vector<QByteArray>& stream) {
    const double start = cpuSeconds();
    std::size_t pictures = 0;
    for (const QByteArray& buffer : stream) {
        const cv::Mat bytes(1, int(buffer.size()), CV_8U, const_cast<char*>(buffer.constData()));
        const cv::Mat frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
        QImage image(frame.cols, frame.rows, QImage::Format_RGB32);
        cv::Mat target(frame.rows, frame.cols, CV_8UC4, image.bits(), std::size_t(image.bytesPerLine()));
        cv::cvtColor(frame, target, cv::COLOR_BGR2BGRA);
        pictures += image.isNull() ? 0 : 1;
    }
    const double used = cpuSeconds() - start;
    if (pictures != stream.size())
        std::fprintf(stderr, "OpenCV decoded %zu of %zu frames\n", pictures, stream.size());
    return used / (double(stream.size()) / fps);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QTemporaryDir dir;
    const std::vector<QByteArray> stream = recordStream(seconds, dir.path());
    if (stream.size() < std::size_t(fps)) {
        std::fprintf(stderr, "ffmpeg did not record the stream\n");
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& b : stream)
        bytes += std::size_t(b.size());

    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    std::vector<double> monitors, filmed, former;
    for (int round = 0; round < 3; ++round) {
        monitors.push_back(runCapture(stream, clock, false));
        filmed.push_back(runCapture(stream, clock, true));
        former.push_back(runFormer(stream));
    }
    Scheduler::setShared(nullptr);

    const double m = median(monitors) * 100, f = median(filmed) * 100, o = median(former) * 100;
    std::printf("camera capture: %zu frames of 1280 x 720 MJPEG at %d fps (%d s, %zu KiB a frame), "
                "median of 3 runs, %% of one core\n",
                stream.size(), fps, seconds, bytes / stream.size() / 1024);
    std::printf("  monitors (no answer filmed)   %6.2f %%   ratio to the goal of 1 %%: %.2f\n", m, m / 1.0);
    std::printf("  filmed answer (every frame)   %6.2f %%\n", f);
    std::printf("  former capture (OpenCV, all)  %6.2f %%   monitors / former: %.3f\n", o, m / o);
    return 0;
}
