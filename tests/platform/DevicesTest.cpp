// The camera and microphone sources: V4L2 node choice (on fake nodes with injected
// capabilities: the machine has no camera), the file stand-ins on the virtual clock, the
// shared capture, the sound level, and the PulseAudio source against a private daemon.

#include "PlatformTestUtil.h"
#include "PulseDaemon.h"
#include "core/Scheduler.h"
#include "platform/Camera.h"
#include "platform/DeviceAccess.h"
#include "platform/Microphone.h"
#include "platform/PulseAudio.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <map>
#include <mutex>
#include <pulse/def.h>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::platform;

namespace {

struct VirtualClock {
    VirtualScheduler clock;
    VirtualClock() { Scheduler::setShared(&clock); }
    ~VirtualClock() { Scheduler::setShared(nullptr); }
};

QString media(const QString& relative) { return test::testMedia(relative); }

bool runOk(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// ------------------------------------------------------------------------ camera nodes

TEST(CameraNodes, FirstVideoCaptureNodeInNumberOrderMetadataSkipped) {
    QTemporaryDir dev;
    // node -> device caps (absent: the node cannot be queried)
    const std::map<QString, std::optional<std::uint32_t>> nodes = {
        {"video0", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING},      // metadata of video1's camera
        {"video1", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING},     // a camera
        {"video2", std::nullopt},                                    // refuses the query
        {"video10", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING},    // a second camera
        {"video3", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING},      // an output (loopback sink)
        {"video4", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE},  // capture with metadata
        {"vbi0", V4L2_CAP_VIDEO_CAPTURE},                            // not a video node name
        {"video", V4L2_CAP_VIDEO_CAPTURE},
    };
    for (const auto& [name, caps] : nodes) test::writeFile(dev.filePath(name), "");
    const auto probe = [&](const QString& node) { return nodes.at(QFileInfo(node).fileName()); };
    EXPECT_EQ(V4L2::captureNodes(dev.path(), probe),
              QStringList({dev.filePath("video1"), dev.filePath("video4"), dev.filePath("video10")}));

    QTemporaryDir empty;
    EXPECT_TRUE(V4L2::captureNodes(empty.path(), probe).isEmpty());
}

TEST(CameraNodes, RealQueryOnThingsThatAreNoCamera) {
    QTemporaryDir dir;
    test::writeFile(dir.filePath("video0"), "not a device");
    EXPECT_FALSE(V4L2::queryCaps(dir.filePath("video0")));
    EXPECT_FALSE(V4L2::queryCaps("/dev/null"));
    EXPECT_FALSE(V4L2::queryCaps(dir.filePath("missing")));
    // A fake node is never chosen by the real probe.
    EXPECT_TRUE(V4L2::captureNodes(dir.path()).isEmpty());
    // The real camera source on a missing node fails with the monitor's text.
    V4L2Camera camera(dir.filePath("video7"));
    EXPECT_EQ(camera.start(nullptr), QString("Camera device not found!"));
    V4L2Camera notACamera(dir.filePath("video0"));
    EXPECT_EQ(notACamera.start(nullptr), QString("Cannot add input!"));
}

TEST(DeviceAccess, OpenOutcomes) {
    using A = DeviceAccess::Access;
    const std::vector<std::pair<int, A>> cases = {
        {0, A::granted},      {EACCES, A::denied}, {EPERM, A::denied},  {EBUSY, A::notWorking},
        {EIO, A::notWorking}, {ENOENT, A::absent}, {ENODEV, A::absent}, {ENXIO, A::absent},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(DeviceAccess::fromErrno(error), expected) << error;

    const std::vector<std::pair<int, A>> pulse = {
        {0, A::granted},
        {PA_ERR_ACCESS, A::denied},
        {PA_ERR_NOENTITY, A::absent},
        {PA_ERR_CONNECTIONREFUSED, A::notWorking},
        {PA_ERR_BUSY, A::notWorking},
    };
    for (const auto& [error, expected] : pulse)
        EXPECT_EQ(DeviceAccess::fromPulseError(error), expected) << error;

    QTemporaryDir dir;
    test::writeFile(dir.filePath("video0"), "");
    EXPECT_EQ(DeviceAccess::openNode(dir.filePath("video0")), 0);
    EXPECT_EQ(DeviceAccess::openNode(dir.filePath("video9")), ENOENT);
}

// ------------------------------------------------------------------------ camera frames

namespace {

// What ffmpeg writes for the first frame of a test video at size: the raw bytes of a format
// ("-f mjpeg", "-pix_fmt yuyv422 -f rawvideo", ...).
QByteArray ffmpegFrame(const QString& video, QSize size, const QStringList& format, const QString& input = {}) {
    QProcess p;
    QStringList arguments{"-nostdin", "-loglevel", "error", "-i", input.isEmpty() ? media(video) : input,
                          "-frames:v", "1"};
    if (!size.isEmpty())
        arguments << "-vf" << QString("scale=%1:%2").arg(size.width()).arg(size.height());
    p.start("ffmpeg", arguments + format + QStringList{"pipe:1"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

// ffmpeg's own decode of the same frame as a 32-bit picture (B G R A in memory, like RGB32).
QImage ffmpegPicture(const QByteArray& bgra, QSize size) {
    if (bgra.size() != qsizetype(size.width()) * size.height() * 4)
        return {};
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(picture.scanLine(y), bgra.constData() + qsizetype(y) * size.width() * 4, size.width() * 4);
    return picture;
}

// Mean absolute difference of the colour channels, 0..255.
double meanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull())
        return 255;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

const QStringList bgraFormat{"-pix_fmt", "bgra", "-f", "rawvideo"};

}  // namespace

// A camera's frames, as the driver's buffers hold them, through the code the device path uses:
// a 1280 x 720 Motion-JPEG frame and a 640 x 480 YUYV frame (with and without padded rows) decode
// to the picture ffmpeg sees in them; a reduced size is the same picture, smaller.
TEST(CameraFrames, DriverBuffersDecodeToThePictureFfmpegSees) {
    const QSize hd(1280, 720), vga(640, 480);
    const QByteArray jpeg = ffmpegFrame("camera/student.mp4", hd, {"-f", "mjpeg", "-q:v", "3"});
    ASSERT_FALSE(jpeg.isEmpty());
    QTemporaryDir dir;
    test::writeFile(dir.filePath("frame.jpg"), jpeg);
    const QImage jpegReference = ffmpegPicture(ffmpegFrame({}, {}, bgraFormat, dir.filePath("frame.jpg")), hd);
    ASSERT_FALSE(jpegReference.isNull());

    const auto mjpeg = V4L2::frameFrom(V4L2_PIX_FMT_MJPEG, hd, 0, jpeg.constData(), std::size_t(jpeg.size()));
    ASSERT_TRUE(mjpeg);
    EXPECT_EQ(mjpeg->format, CameraFrame::Format::mjpeg);
    const QImage full = mjpeg->decode();
    ASSERT_EQ(full.size(), hd);
    EXPECT_EQ(full.format(), QImage::Format_RGB32);
    EXPECT_LT(meanDifference(full, jpegReference), 2.0);

    // Smaller sizes: 640 and 320 straight from the reduced-scale decode, 200 scaled from 320.
    for (const int width : {640, 320, 200}) {
        const QImage small = mjpeg->decode(width);
        ASSERT_EQ(small.width(), width);
        EXPECT_EQ(small.height(), qRound(width * 720.0 / 1280));
        const QImage expected = jpegReference.scaled(small.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_LT(meanDifference(small, expected), 6.0) << width;
    }
    EXPECT_EQ(mjpeg->decode(1280).size(), hd);
    EXPECT_EQ(mjpeg->decode(4000).size(), hd) << "never larger than the frame";

    const QByteArray packed = ffmpegFrame("camera/student.mp4", vga, {"-pix_fmt", "yuyv422", "-f", "rawvideo"});
    ASSERT_EQ(packed.size(), 640 * 480 * 2);
    const QImage yuyvReference = ffmpegPicture(ffmpegFrame("camera/student.mp4", vga, bgraFormat), vga);
    ASSERT_FALSE(yuyvReference.isNull());
    const auto yuyv = V4L2::frameFrom(V4L2_PIX_FMT_YUYV, vga, 640 * 2, packed.constData(), std::size_t(packed.size()));
    ASSERT_TRUE(yuyv);
    EXPECT_EQ(yuyv->format, CameraFrame::Format::yuyv);
    EXPECT_LT(meanDifference(yuyv->decode(), yuyvReference), 3.0);

    // A driver that pads every row to 1536 bytes.
    QByteArray padded(1536 * 480, char(0x55));
    for (int y = 0; y < 480; ++y)
        std::memcpy(padded.data() + y * 1536, packed.constData() + y * 1280, 1280);
    const auto unpadded = V4L2::frameFrom(V4L2_PIX_FMT_YUYV, vga, 1536, padded.constData(), std::size_t(padded.size()));
    ASSERT_TRUE(unpadded);
    EXPECT_EQ(unpadded->decode(), yuyv->decode());
    EXPECT_EQ(yuyv->decode(320), yuyv->decode().scaledToWidth(320, Qt::SmoothTransformation));
}

// Buffers that hold no picture: no frame, or a frame that decodes to nothing; never a crash or a
// picture of garbage.
TEST(CameraFrames, BrokenBuffersGiveNoPicture) {
    const QSize vga(640, 480);
    const QByteArray jpeg = ffmpegFrame("camera/student.mp4", vga, {"-f", "mjpeg", "-q:v", "3"});
    ASSERT_GT(jpeg.size(), 1000);
    const QByteArray yuyv(640 * 480 * 2, char(0x80));
    struct Case {
        const char* what;
        std::uint32_t format;
        QByteArray bytes;
        std::uint32_t bytesPerLine;
    };
    const std::vector<Case> noFrame{
        {"empty MJPEG buffer", V4L2_PIX_FMT_MJPEG, {}, 0},
        {"MJPEG buffer without a JPEG", V4L2_PIX_FMT_MJPEG, QByteArray(4096, 'x'), 0},
        {"YUYV buffer one row short", V4L2_PIX_FMT_YUYV, yuyv.left(640 * 479 * 2), 0},
        {"padded YUYV buffer without the last row's end", V4L2_PIX_FMT_YUYV, QByteArray(1536 * 479 + 100, 0), 1536},
        {"a format the camera does not read", V4L2_PIX_FMT_RGB24, QByteArray(640 * 480 * 3, 0), 0},
    };
    for (const auto& c : noFrame)
        EXPECT_FALSE(V4L2::frameFrom(c.format, vga, c.bytesPerLine, c.bytes.constData(), std::size_t(c.bytes.size())))
            << c.what;

    const std::vector<std::pair<const char*, QByteArray>> undecodable{
        {"cut off in the middle", jpeg.left(jpeg.size() / 2)},
        {"only the headers", jpeg.left(600)},
        {"start-of-image, then noise", QByteArray("\xff\xd8\xff\xe0", 4) + QByteArray(5000, '\x13')},
    };
    for (const auto& [what, bytes] : undecodable) {
        const auto frame = V4L2::frameFrom(V4L2_PIX_FMT_MJPEG, vga, 0, bytes.constData(), std::size_t(bytes.size()));
        ASSERT_TRUE(frame) << what;
        EXPECT_TRUE(frame->decode().isNull()) << what;
        EXPECT_TRUE(frame->decode(160).isNull()) << what;
    }
    EXPECT_TRUE(CameraFrame::yuyv(yuyv, QSize(641, 480)).decode().isNull()) << "YUYV pairs need an even width";
    EXPECT_TRUE(CameraFrame::yuyv(yuyv, QSize(642, 480)).decode().isNull()) << "too few bytes for the size";
}

// ------------------------------------------------------------------------ file camera

TEST(FileCamera, PlaysAtItsFrameRateOnTheClockThenHoldsTheLastFrame) {
    VirtualClock v;
    FileCamera camera(media("camera/empty-room.mp4"));  // 20 s at 10 frames a second
    std::vector<QImage> frames;
    ASSERT_EQ(camera.start([&](const CameraFrame& f) { frames.push_back(f.decode()); }), std::nullopt);
    EXPECT_DOUBLE_EQ(camera.frameRate(), 10.0);
    EXPECT_TRUE(frames.empty());  // nothing before the first frame is due
    v.clock.advance(Millis(1000));
    EXPECT_EQ(frames.size(), 10u);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().size(), QSize(640, 480));
    EXPECT_EQ(frames.front().format(), QImage::Format_RGB32);
    frames.clear();
    v.clock.advance(Millis(60000));
    EXPECT_EQ(camera.delivered(), 200u);
    EXPECT_EQ(v.clock.pendingTimers(), 0u) << "the file ended: no timer keeps running";
    camera.stop();
}

TEST(FileCamera, ImageSequenceAndLoop) {
    VirtualClock v;
    QTemporaryDir dir;
    const QList<QColor> colours = {Qt::red, Qt::green, Qt::blue};
    for (int i = 0; i < colours.size(); ++i) {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(colours[i]);
        ASSERT_TRUE(picture.save(dir.filePath(QString::asprintf("img%03d.jpg", i + 1)), "JPG", 95));
    }
    const QString pattern = dir.filePath("img%03d.jpg");
    EXPECT_TRUE(FileCamera::isSequencePattern(pattern));
    EXPECT_FALSE(FileCamera::isSequencePattern(media("camera/student.mp4")));

    std::vector<QRgb> seen;
    FileCamera once(pattern);
    ASSERT_EQ(once.start([&](const CameraFrame& f) { seen.push_back(f.decode().pixel(32, 24)); }), std::nullopt);
    v.clock.advance(Millis(2000));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_GT(qRed(seen[0]), 200);
    EXPECT_GT(qGreen(seen[1]), 200);
    EXPECT_GT(qBlue(seen[2]), 200);
    once.stop();

    // The stand-in camera the setting names plays on like a camera: the file starts over.
    seen.clear();
    const std::unique_ptr<CameraSource> looped = cameraSourceFor(pattern);
    ASSERT_EQ(looped->start([&](const CameraFrame& f) { seen.push_back(f.decode().pixel(32, 24)); }), std::nullopt);
    v.clock.advance(Millis(1000));
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_GT(qRed(seen[3]), 200) << "the fourth frame is the first picture again";
    looped->stop();

    FileCamera missing(dir.filePath("none.mp4"));
    EXPECT_EQ(missing.start(nullptr), QString("Camera device not found!"));
}

// A camera file that goes away is an unplugged camera: nothing is delivered, the capture's last
// frame grows old (no current frame), and when the file is back it is opened again.
TEST(FileCamera, FileGoneStopsDeliveryAndItIsOpenedAgainWhenBack) {
    VirtualClock v;
    QTemporaryDir dir;
    const QString file = dir.filePath("camera.mp4");
    ASSERT_TRUE(QFile::copy(media("camera/student.mp4"), file));
    auto camera = std::make_shared<CameraCapture>(std::make_unique<FileCamera>(file, true));
    auto session = CameraCapture::makeSession(camera);
    ASSERT_EQ(session->start(), std::nullopt);
    v.clock.advance(Millis(2000));
    EXPECT_TRUE(camera->fresh(cameraFrameMaxAge));
    EXPECT_TRUE(camera->isDelivering(cameraFrameMaxAge));

    ASSERT_TRUE(QFile::remove(file));
    v.clock.advance(Millis(1000));
    const auto count = camera->itemCount();
    EXPECT_TRUE(camera->hasFailed());
    v.clock.advance(Millis(1500));
    EXPECT_EQ(camera->itemCount(), count) << "nothing is delivered while the file is gone";
    EXPECT_TRUE(camera->fresh(cameraFrameMaxAge)) << "still current within the limit";
    v.clock.advance(Millis(1000));
    EXPECT_FALSE(camera->fresh(cameraFrameMaxAge)) << "older than the limit: no frame";
    EXPECT_FALSE(camera->isDelivering(cameraFrameMaxAge));
    EXPECT_TRUE(camera->latest()) << "the last frame stays readable";
    EXPECT_TRUE(camera->isStreaming());

    ASSERT_TRUE(QFile::copy(media("camera/student.mp4"), file));
    v.clock.advance(Millis(1500));
    EXPECT_FALSE(camera->hasFailed());
    EXPECT_GT(camera->itemCount(), count);
    EXPECT_TRUE(camera->fresh(cameraFrameMaxAge));
    EXPECT_TRUE(camera->isDelivering(cameraFrameMaxAge));
    session->stop();
    EXPECT_FALSE(camera->isDelivering(cameraFrameMaxAge)) << "a stopped camera delivers nothing";
}

// ------------------------------------------------------------------------ shared capture

namespace {
// A real file camera that counts how often the device is opened.
class CountingCamera final : public CameraSource {
public:
    CountingCamera(QString file, int* starts, int* stops)
        : inner_(std::move(file)), starts_(starts), stops_(stops) {}
    std::optional<QString> start(Sink sink) override {
        ++*starts_;
        return inner_.start(std::move(sink));
    }
    void stop() override {
        ++*stops_;
        inner_.stop();
    }
    QString describe() const override { return inner_.describe(); }

private:
    FileCamera inner_;
    int* starts_;
    int* stops_;
};
}  // namespace

TEST(SharedCapture, ReadersShareOneOpenDevice) {
    VirtualClock v;
    int starts = 0, stops = 0;
    auto camera = std::make_shared<CameraCapture>(
        std::make_unique<CountingCamera>(media("camera/student.mp4"), &starts, &stops));
    auto monitor = CameraCapture::makeSession(camera);
    auto recorder = CameraCapture::makeSession(camera);
    int monitorFrames = 0, recorderFrames = 0;
    EXPECT_FALSE(camera->latest());

    ASSERT_EQ(monitor->start([&](const QImage&) { ++monitorFrames; }), std::nullopt);
    ASSERT_EQ(recorder->start([&](const QImage&) { ++recorderFrames; }), std::nullopt);
    EXPECT_EQ(starts, 1) << "a device is opened once";
    v.clock.advance(Millis(1000));
    EXPECT_EQ(monitorFrames, 10);
    EXPECT_EQ(recorderFrames, 10);
    ASSERT_TRUE(camera->latest());
    EXPECT_EQ(camera->latest()->size(), QSize(640, 480));

    monitor->stop();
    EXPECT_EQ(stops, 0) << "the recorder still reads";
    EXPECT_TRUE(camera->isStreaming());
    v.clock.advance(Millis(1000));
    EXPECT_EQ(monitorFrames, 10);
    EXPECT_EQ(recorderFrames, 20);

    recorder->stop();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(camera->isStreaming());
    EXPECT_TRUE(camera->latest()) << "the last frame stays readable after the device stops";

    ASSERT_EQ(monitor->start(), std::nullopt);
    EXPECT_EQ(starts, 2);
    monitor.reset();  // a session that goes away lets the device go
    EXPECT_EQ(stops, 2);
}

// The capture keeps frames as the camera sends them and decodes on read: readers that look now
// and then cost one decode per frame they look at (and per size), not one per frame delivered; a
// session with a sink (the filmed answer) has every frame decoded while it runs, once for all.
TEST(SharedCapture, CameraFramesAreDecodedOnReadAndEveryFrameOnlyForASink) {
    VirtualClock v;
    auto camera = std::make_shared<CameraCapture>(std::make_unique<FileCamera>(media("camera/student.mp4"), true));
    auto monitor = CameraCapture::makeSession(camera);
    ASSERT_EQ(monitor->start(), std::nullopt);
    v.clock.advance(Millis(3000));
    EXPECT_EQ(camera->itemCount(), 30u);
    EXPECT_EQ(camera->decodeCount(), 0u) << "nobody looked: nothing decoded";

    const auto frame = camera->fresh(cameraFrameMaxAge);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), QSize(640, 480));
    EXPECT_EQ(camera->latest()->size(), QSize(640, 480));
    EXPECT_EQ(*camera->latest(), *frame);
    EXPECT_EQ(camera->decodeCount(), 1u) << "the same frame read twice is decoded once";
    const auto small = camera->fresh(cameraFrameMaxAge, 200);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(200, 150));
    camera->fresh(cameraFrameMaxAge, 200);
    camera->fresh(cameraFrameMaxAge);
    EXPECT_EQ(camera->decodeCount(), 2u);

    // A recorder: every frame decoded as it comes, its pictures the ones readers get.
    auto recorder = CameraCapture::makeSession(camera);
    std::vector<QImage> filmed;
    ASSERT_EQ(recorder->start([&](const QImage& f) { filmed.push_back(f); }), std::nullopt);
    const auto before = camera->decodeCount();
    v.clock.advance(Millis(1000));
    ASSERT_EQ(filmed.size(), 10u);
    EXPECT_EQ(camera->decodeCount() - before, 10u);
    EXPECT_EQ(*camera->fresh(cameraFrameMaxAge), filmed.back());
    EXPECT_EQ(camera->decodeCount() - before, 10u) << "the recorder's decode serves the readers";
    EXPECT_NE(filmed.front(), filmed.back()) << "a picture of each frame";

    recorder->stop();
    const auto after = camera->decodeCount();
    v.clock.advance(Millis(2000));
    EXPECT_EQ(camera->decodeCount(), after) << "with the recorder gone, frames stay compressed";
    EXPECT_EQ(camera->itemCount(), 60u);
}

TEST(SharedCapture, ConcurrentReadersDuringWrites) {
    // The latest frame is read from other threads while the capture writes it.
    VirtualClock v;
    auto camera =
        std::make_shared<CameraCapture>(std::make_unique<FileCamera>(media("camera/two-people.mp4")));
    auto session = CameraCapture::makeSession(camera);
    ASSERT_EQ(session->start(), std::nullopt);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!done) {
                if (auto f = camera->latest()) {
                    if (f->size() == QSize(640, 480)) ++reads;
                }
            }
        });
    v.clock.advance(Millis(5000));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(camera->itemCount(), 50u);
}

// ------------------------------------------------------------------------ level

TEST(AudioLevel, FiniteForSilenceAndCrestFactorOtherwise) {
    const std::vector<std::int32_t> silence(80, 0);
    const AudioLevel quiet = AudioLevel::of(silence);
    EXPECT_EQ(quiet.averagePower, -160.f);
    EXPECT_EQ(quiet.peak, -160.f);
    EXPECT_EQ(quiet.level(), 0.f);
    EXPECT_TRUE(std::isfinite(AudioLevel::of({}).level()));

    std::vector<std::int32_t> sine(80);
    for (int i = 0; i < 80; ++i)
        sine[i] = std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    const AudioLevel s = AudioLevel::of(sine);
    EXPECT_NEAR(s.peak, -6.02f, 0.05);
    EXPECT_NEAR(s.averagePower, -9.03f, 0.05);
    EXPECT_NEAR(s.level(), 3.01f, 0.05) << "|avg| - |peak| of a sine is its crest factor";

    const std::vector<std::int32_t> square = {1 << 29, -(1 << 29), 1 << 29, -(1 << 29)};
    EXPECT_NEAR(AudioLevel::of(square).level(), 0.f, 1e-4);
    // One click in silence: very peaky.
    std::vector<std::int32_t> click(80, 0);
    click[40] = 1 << 30;
    EXPECT_NEAR(AudioLevel::of(click).level(), 10 * std::log10(80.0), 0.05);
}

// ------------------------------------------------------------------------ file microphone

TEST(FileMicrophone, ConvertsOnLoadAndDeliversBuffersOnTheClock) {
    VirtualClock v;
    const auto raw = FileMicrophone::load(media("audio/mic-check.wav"));  // 8 kHz 16-bit, 2.655 s
    ASSERT_TRUE(raw);
    EXPECT_NEAR(double(raw->size()), 2.655 * 8000, 10);
    // 16-bit samples widened to 32 bits: the low 16 bits are zero.
    EXPECT_TRUE(std::all_of(raw->begin(), raw->end(), [](std::int32_t s) { return (s & 0xFFFF) == 0; }));
    EXPECT_TRUE(
        std::any_of(raw->begin(), raw->end(), [](std::int32_t s) { return std::abs(s) > (1 << 28); }));

    // Another rate and format is converted as well.
    QTemporaryDir dir;
    const QString stereo = dir.filePath("stereo.wav");
    ASSERT_TRUE(runOk("ffmpeg", {"-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
                                 "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le", stereo}));
    const auto converted = FileMicrophone::load(stereo);
    ASSERT_TRUE(converted);
    EXPECT_NEAR(double(converted->size()), 8000, 40);

    FileMicrophone mic(media("audio/mic-check.wav"));
    std::vector<AudioBuffer> buffers;
    ASSERT_EQ(mic.start([&](const AudioBuffer& b) { buffers.push_back(b); }), std::nullopt);
    v.clock.advance(Millis(1000));
    ASSERT_EQ(buffers.size(), 100u);
    EXPECT_TRUE(std::all_of(buffers.begin(), buffers.end(),
                            [](const AudioBuffer& b) { return b.samples.size() == 80u; }));
    EXPECT_TRUE(std::equal(buffers[1].samples.begin(), buffers[1].samples.end(), raw->begin() + 80));
    v.clock.advance(Millis(10000));
    EXPECT_EQ(buffers.size(), raw->size() / 80) << "the file's end: silence, no more buffers";
    mic.stop();

    // With loop the file starts over: the buffers go on, and the one after the file's last whole
    // buffer is its first again.
    FileMicrophone looping(media("audio/mic-check.wav"), true);
    std::vector<AudioBuffer> looped;
    ASSERT_EQ(looping.start([&](const AudioBuffer& b) { looped.push_back(b); }), std::nullopt);
    v.clock.advance(Millis(6000));
    ASSERT_EQ(looped.size(), 600u);
    const std::size_t whole = raw->size() / 80;
    EXPECT_TRUE(std::equal(looped[whole].samples.begin(), looped[whole].samples.end(), raw->begin()));
    EXPECT_TRUE(std::equal(looped[whole - 1].samples.begin(), looped[whole - 1].samples.end(),
                           raw->begin() + (whole - 1) * 80));
    looping.stop();

    FileMicrophone missing(dir.filePath("none.wav"));
    EXPECT_EQ(missing.start(nullptr), QString("Camera device not found!"));
}

// ------------------------------------------------------------------------ PulseAudio

TEST(PulseMicrophone, PrivateDaemonSourcesAndCapture) {
    test::ensureApp();
    test::PulseDaemon daemon;
    if (!daemon.failure().isEmpty()) ZELVAN_SERVICE_MISSING(daemon.failure().toStdString());

    const auto sources = PulseAudio::sources();
    ASSERT_TRUE(sources);
    std::map<QString, bool> microphone;
    for (const auto& s : *sources) microphone[s.name] = PulseAudio::isMicrophone(s);
    EXPECT_EQ(microphone, (std::map<QString, bool>{
                              {"zelvan_mic", true}, {"zelvan_line", false}, {"zelvan_null.monitor", false}}));
    EXPECT_EQ(PulseAudio::defaultSource(), QString("zelvan_mic"));
    EXPECT_EQ(PulseAudio::probeRecord("zelvan_mic"), 0);
    EXPECT_EQ(DeviceAccess::fromPulseError(PulseAudio::probeRecord("no_such_source")),
              DeviceAccess::Access::absent);

    // A silent pipe (nobody writes: the line input) gives no buffers while the microphone's
    // sound goes through the same server, and stopping it does not hang.
    std::atomic<int> silentBuffers{0};
    PulseMicrophone silent("zelvan_line");
    ASSERT_EQ(silent.start([&](const AudioBuffer&) { ++silentBuffers; }), std::nullopt);

    PulseMicrophone mic;  // the default source
    std::mutex mutex;
    std::vector<AudioBuffer> buffers;
    ASSERT_EQ(mic.start([&](const AudioBuffer& b) {
        std::lock_guard lock(mutex);
        buffers.push_back(b);
    }),
              std::nullopt);
    daemon.feed(media("audio/mic-check.wav"));
    ASSERT_TRUE(test::waitFor([&] { return !daemon.feeding(); }, 15000));
    // The last buffers on their way through the server.
    EXPECT_TRUE(test::waitFor([&] {
        std::lock_guard lock(mutex);
        return buffers.size() * 80.0 / 8000 >= 2.655 - 0.15;
    }));
    mic.stop();
    silent.stop();
    EXPECT_EQ(silentBuffers.load(), 0);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(buffers.empty());
    EXPECT_TRUE(std::all_of(buffers.begin(), buffers.end(),
                            [](const AudioBuffer& b) { return b.samples.size() == 80u; }));
    // All of the sound arrived (2.655 s), as fixed 10 ms buffers.
    EXPECT_NEAR(buffers.size() * 80.0 / 8000, 2.655, 0.15);
    double energy = 0;
    for (const auto& b : buffers)
        for (auto s : b.samples) energy += double(s) / 2147483648.0 * double(s) / 2147483648.0;
    const double rms = std::sqrt(energy / (buffers.size() * 80.0));
    EXPECT_NEAR(rms, 0.073, 0.015) << "the voice arrives at its own level";
}

TEST(PulseMicrophone, NoServer) {
    QTemporaryDir dir;
    const QByteArray old = qgetenv("PULSE_SERVER");
    const bool had = qEnvironmentVariableIsSet("PULSE_SERVER");
    qputenv("PULSE_SERVER", ("unix:" + dir.filePath("none")).toUtf8());
    EXPECT_FALSE(PulseAudio::sources());
    EXPECT_EQ(DeviceAccess::fromPulseError(PulseAudio::probeRecord("")), DeviceAccess::Access::notWorking);
    PulseMicrophone mic;
    EXPECT_EQ(mic.start(nullptr), QString("Cannot add input!"));
    if (had) qputenv("PULSE_SERVER", old);
    else qunsetenv("PULSE_SERVER");
}

// A program that ends while the file-fed shared microphone still plays: the microphone, made before
// the program's scheduler, is torn down after the application and must not wait on the scheduler.
[[noreturn]] void playTheMicrophoneThenEnd() {
    ::alarm(20);  // a hang ends as SIGALRM, not as a stuck test
    qputenv("ZELVAN_MICROPHONE", media("audio/room-quiet.wav").toUtf8());
    {
        int argc = 1;
        char name[] = "devices_tests";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        static std::shared_ptr<MicrophoneCapture::Session> session = microphoneSession();
        session->start([](const AudioBuffer&) {});
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
        app.exec();
    }
    std::exit(0);
}

TEST(FileMicrophone, AProgramThatEndsWhileItPlaysExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing made before
    EXPECT_EXIT(playTheMicrophoneThenEnd(), ::testing::ExitedWithCode(0), "");
}
