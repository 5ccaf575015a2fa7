#pragma once
// The camera: a V4L2 capture node (its Motion-JPEG or YUYV frames read straight from the
// driver), or a video file / image sequence that stands in for it (decoded by an ffmpeg child).
// Sources deliver the frames as they come (CameraFrame); the shared capture keeps the latest and
// decodes it on read into 32-bit QImages (Format_RGB32, BGRA bytes in memory), every frame only
// while a session with a sink (a recorder) runs.

#include "platform/CameraFrame.h"
#include "platform/FilePlayback.h"
#include "platform/SharedCapture.h"

#include <QImage>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace zelvan::platform {

using CameraSource = CaptureSource<CameraFrame>;
using CameraCapture = SharedCapture<QImage, CameraFrame>;

// A camera frame older than this is no frame: the camera stopped delivering (unplugged, hung, or
// its session was stopped) and its last picture is no longer what it sees.
inline constexpr std::chrono::milliseconds cameraFrameMaxAge{3000};

// Camera nodes of the system.
namespace V4L2 {
// The device capabilities of a node (device_caps when the driver reports them, else the
// capabilities of the whole device); nullopt when the node cannot be opened or queried.
using CapsProbe = std::function<std::optional<std::uint32_t>(const QString& node)>;
std::optional<std::uint32_t> queryCaps(const QString& node);
// Video capture (single-planar, what the camera reads); metadata-only nodes do not count.
bool isVideoCapture(std::uint32_t caps);
// The video* nodes of devDir that capture video, in number order (video2 before video10).
QStringList captureNodes(const QString& devDir = QStringLiteral("/dev"), const CapsProbe& probe = queryCaps);
// Whether the node offers 1280 x 720 Motion-JPEG.
bool offersMJPG720(const QString& node);
// A filled capture buffer of the driver as a frame: Motion-JPEG bytes as they are, YUYV rows
// packed (bytesPerLine may pad them). nullopt for another format or a buffer too short for its
// format (an empty or cut-off buffer).
std::optional<CameraFrame> frameFrom(std::uint32_t pixelFormat, QSize size, std::uint32_t bytesPerLine,
                                     const void* data, std::size_t bytesUsed);
} // namespace V4L2

// A V4L2 camera read on its own capture thread through memory-mapped buffers: 1280 x 720
// Motion-JPEG where the camera offers it, else its own format when that is Motion-JPEG or YUYV,
// else YUYV. An empty node means the first capture node. A camera that stops delivering
// (unplugged, a read error that lasts) is reported once and opened again every second until it
// delivers again.
class V4L2Camera final : public CameraSource {
public:
    explicit V4L2Camera(QString node = QString());
    ~V4L2Camera() override;
    std::optional<QString> start(Sink sink) override;
    void stop() override;
    bool hasFailed() const override { return failed_; }
    QString describe() const override;

private:
    bool reopen(bool mjpg720);
    void run(Sink sink, bool mjpg720);
    // The node to open: the one set when it is there, else whichever capture node is first now;
    // empty when there is none.
    QString currentNode() const;
    QString node_;
    QString opened_;
    struct Impl;
    std::unique_ptr<Impl> d;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
};

// A video file, or an image-sequence pattern ("frames/img%03d.jpg"), played at its own frame
// rate on the scheduler's clock (virtual time in tests). An ffmpeg child decodes it (started
// when the camera starts, so a program without a file camera never loads a video decoder); the
// frames come as YUYV, like a camera's. After the last frame nothing more is
// delivered (the capture keeps the last one readable); with loop the file starts over instead.
// A video file that goes away while it plays is a camera unplugged: delivery stops, the loss is
// reported once, and the file is opened again once a second until it is back.
class FileCamera final : public CameraSource {
public:
    explicit FileCamera(QString location, bool loop = false);
    ~FileCamera() override;
    std::optional<QString> start(Sink sink) override;
    void stop() override;
    bool hasFailed() const override { return gone_; }
    QString describe() const override { return location_; }
    double frameRate() const { return fps_; }
    // Frames delivered since start.
    std::uint64_t delivered() const { return delivered_; }

    // Image-sequence patterns contain a printf-style number ("%d", "%03d").
    static bool isSequencePattern(const QString& location);

private:
    void tick();
    bool open();
    QString location_;
    FilePlayback playback_;
    double fps_ = 10;
    struct Impl;
    std::unique_ptr<Impl> d;
    Sink sink_;
    std::uint64_t delivered_ = 0;
    bool gone_ = false;
    int goneTicks_ = 0;
};

// The source the ZELVAN_CAMERA setting names: empty -> the first V4L2 capture node; a path
// under /dev -> that node; anything else -> a file stand-in, which starts over at its end.
std::unique_ptr<CameraSource> cameraSourceFor(const QString& setting);

// The process's one camera capture (created from the setting on first use).
std::shared_ptr<CameraCapture> sharedCamera();
// The shared camera's latest frame when it is current (at most cameraFrameMaxAge old); with
// width, decoded at that width (a reader that shows or sends a small picture).
inline std::optional<QImage> freshCameraFrame(int width = 0) {
    return sharedCamera()->fresh(cameraFrameMaxAge, width);
}
// A new session of the shared camera.
inline std::shared_ptr<CameraCapture::Session> cameraSession() {
    return CameraCapture::makeSession(sharedCamera());
}

} // namespace zelvan::platform
