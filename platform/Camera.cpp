#include "Camera.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zelvan::platform {

namespace {

// A BGR (or grey / BGRA) OpenCV frame as a 32-bit QImage.
QImage toImage(const cv::Mat& frame) {
    if (frame.empty())
        return {};
    QImage image(frame.cols, frame.rows, QImage::Format_RGB32);
    cv::Mat target(frame.rows, frame.cols, CV_8UC4, image.bits(), static_cast<size_t>(image.bytesPerLine()));
    switch (frame.channels()) {
    case 1:
        cv::cvtColor(frame, target, cv::COLOR_GRAY2BGRA);
        break;
    case 3:
        cv::cvtColor(frame, target, cv::COLOR_BGR2BGRA);
        break;
    case 4:
        frame.copyTo(target);
        break;
    default:
        return {};
    }
    return image;
}

int ioctlRetry(int fd, unsigned long request, void* arg) {
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

} // namespace

// ------------------------------------------------------------------------ V4L2 nodes

namespace V4L2 {

std::optional<std::uint32_t> queryCaps(const QString& node) {
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    v4l2_capability cap{};
    const int r = ioctlRetry(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (r != 0)
        return std::nullopt;
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

bool isVideoCapture(std::uint32_t caps) {
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

QStringList captureNodes(const QString& devDir, const CapsProbe& probe) {
    static const QRegularExpression name(QStringLiteral("^video(\\d+)$"));
    std::vector<std::pair<int, QString>> found;
    for (const QString& entry : QDir(devDir).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
        const auto m = name.match(entry);
        if (!m.hasMatch())
            continue;
        const QString node = QDir(devDir).filePath(entry);
        const auto caps = probe(node);
        if (caps && isVideoCapture(*caps))
            found.emplace_back(m.captured(1).toInt(), node);
    }
    std::sort(found.begin(), found.end());
    QStringList nodes;
    for (auto& [n, node] : found)
        nodes << node;
    return nodes;
}

bool offersMJPG720(const QString& node) {
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool offered = false;
    v4l2_fmtdesc fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (fmt.index = 0; !offered && ioctlRetry(fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
        if (fmt.pixelformat != V4L2_PIX_FMT_MJPEG)
            continue;
        v4l2_frmsizeenum size{};
        size.pixel_format = V4L2_PIX_FMT_MJPEG;
        for (size.index = 0; ioctlRetry(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                if (size.discrete.width == 1280 && size.discrete.height == 720)
                    offered = true;
            } else if (size.stepwise.min_width <= 1280 && size.stepwise.max_width >= 1280 &&
                       size.stepwise.min_height <= 720 && size.stepwise.max_height >= 720) {
                offered = true;
            }
            if (offered || size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
        }
    }
    ::close(fd);
    return offered;
}

} // namespace V4L2

// ------------------------------------------------------------------------ V4L2 camera

struct V4L2Camera::Impl {
    cv::VideoCapture capture;
};

V4L2Camera::V4L2Camera(QString node) : node_(std::move(node)), d(std::make_unique<Impl>()) {}

V4L2Camera::~V4L2Camera() {
    stop();
}

QString V4L2Camera::describe() const {
    return opened_.isEmpty() ? (node_.isEmpty() ? QStringLiteral("first V4L2 capture node") : node_)
                             : opened_;
}

std::optional<QString> V4L2Camera::start(Sink sink) {
    stop();
    failed_ = false;
    QString node = node_;
    if (node.isEmpty()) {
        const QStringList nodes = V4L2::captureNodes();
        if (nodes.isEmpty())
            return QStringLiteral("Camera device not found!");
        node = nodes.first();
    } else if (!QFileInfo::exists(node)) {
        return QStringLiteral("Camera device not found!");
    }
    const bool mjpg720 = V4L2::offersMJPG720(node);
    try {
        d->capture.open(node.toStdString(), cv::CAP_V4L2);
        if (!d->capture.isOpened())
            return QStringLiteral("Cannot add input!");
        if (mjpg720) {
            d->capture.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
            d->capture.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
            d->capture.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
        }
    } catch (const cv::Exception& e) {
        d->capture.release();
        return QStringLiteral("Cannot add input!");
    }
    opened_ = node;
    running_ = true;
    thread_ = std::thread([this, sink = std::move(sink), mjpg720] {
        cv::Mat frame;
        int failures = 0;
        auto lastReopen = std::chrono::steady_clock::now();
        while (running_) {
            bool ok = false;
            try {
                ok = d->capture.isOpened() && d->capture.read(frame);
            } catch (const cv::Exception&) {
                ok = false;
            }
            if (!ok || frame.empty()) {
                // A camera that keeps failing has gone (unplugged, hung): report it once, then
                // open it again once a second until it delivers.
                if (++failures >= 5 && !failed_) {
                    failed_ = true;
                    Logger::shared().log("Camera stopped delivering frames: " + opened_);
                }
                if (!running_)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (failed_ && std::chrono::steady_clock::now() - lastReopen >= std::chrono::seconds(1)) {
                    lastReopen = std::chrono::steady_clock::now();
                    reopen(mjpg720);
                }
                continue;
            }
            failures = 0;
            if (failed_) {
                failed_ = false;
                Logger::shared().log("Camera delivers frames again: " + opened_);
            }
            const QImage image = toImage(frame);
            if (!image.isNull() && sink)
                sink(image);
        }
    });
    return std::nullopt;
}

// On the capture thread: the node (or, for the first capture node, whichever is first now) opened
// afresh. False while it is not there or cannot be opened.
bool V4L2Camera::reopen(bool mjpg720) {
    try {
        d->capture.release();
        QString node = node_;
        if (node.isEmpty()) {
            const QStringList nodes = V4L2::captureNodes();
            if (nodes.isEmpty())
                return false;
            node = nodes.first();
        }
        if (!QFileInfo::exists(node) || !d->capture.open(node.toStdString(), cv::CAP_V4L2) ||
            !d->capture.isOpened())
            return false;
        if (mjpg720) {
            d->capture.set(cv::CAP_PROP_FOURCC, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'));
            d->capture.set(cv::CAP_PROP_FRAME_WIDTH, 1280);
            d->capture.set(cv::CAP_PROP_FRAME_HEIGHT, 720);
        }
        return true;
    } catch (const cv::Exception&) {
        d->capture.release();
        return false;
    }
}

void V4L2Camera::stop() {
    if (!thread_.joinable())
        return;
    running_ = false;
    thread_.join();
    d->capture.release();
}

// ------------------------------------------------------------------------ file stand-in

struct FileCamera::Impl {
    cv::VideoCapture capture;
    std::optional<cv::Mat> last;
};

FileCamera::FileCamera(QString location, bool loop)
    : location_(std::move(location)), playback_(loop), d(std::make_unique<Impl>()) {}

FileCamera::~FileCamera() {
    stop();
}

bool FileCamera::isSequencePattern(const QString& location) {
    static const QRegularExpression pattern(QStringLiteral("%0?\\d*d"));
    return pattern.match(QFileInfo(location).fileName()).hasMatch();
}

bool FileCamera::open() {
    try {
        d->capture.release();
        if (isSequencePattern(location_))
            d->capture.open(location_.toStdString(), cv::CAP_IMAGES);
        else if (QFileInfo(location_).isFile())
            d->capture.open(location_.toStdString(), cv::CAP_FFMPEG);
        if (!d->capture.isOpened())
            return false;
        // An image sequence has no rate of its own: ten pictures a second, like the test videos.
        const double fps = isSequencePattern(location_) ? 10.0 : d->capture.get(cv::CAP_PROP_FPS);
        fps_ = (fps > 0 && fps < 1000) ? fps : 10.0;
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

std::optional<QString> FileCamera::start(Sink sink) {
    stop();
    if (!open())
        return QStringLiteral("Camera device not found!");
    sink_ = std::move(sink);
    delivered_ = 0;
    gone_ = false;
    const auto interval = Millis(std::max<long long>(1, std::llround(1000.0 / fps_)));
    playback_.start(interval, [this] { tick(); });
    return std::nullopt;
}

void FileCamera::tick() {
    // A video file that went away is a camera unplugged: nothing is delivered until it is back,
    // and the capture tries to open it again once a second.
    if (!isSequencePattern(location_) && !QFileInfo::exists(location_)) {
        if (!gone_) {
            gone_ = true;
            goneTicks_ = 0;
            d->capture.release();
            Logger::shared().log("Camera stopped delivering frames: " + location_);
        }
        return;
    }
    if (gone_) {
        const int perSecond = std::max(1, int(std::lround(fps_)));
        if (goneTicks_++ % perSecond != 0 || !open())
            return;
        gone_ = false;
        Logger::shared().log("Camera delivers frames again: " + location_);
    }
    cv::Mat frame;
    // At the end of the file nothing more is delivered (the last frame stays readable).
    if (!playback_.next([&] { return d->capture.read(frame) && !frame.empty(); }, [this] { return open(); }))
        return;
    ++delivered_;
    const QImage image = toImage(frame);
    if (!image.isNull() && sink_)
        sink_(image);
}

void FileCamera::stop() {
    playback_.stop();
    sink_ = nullptr;
    d->capture.release();
}

// ------------------------------------------------------------------------ the shared camera

std::unique_ptr<CameraSource> cameraSourceFor(const QString& setting) {
    if (setting.isEmpty())
        return std::make_unique<V4L2Camera>();
    if (setting.startsWith(QStringLiteral("/dev/")))
        return std::make_unique<V4L2Camera>(setting);
    return std::make_unique<FileCamera>(setting);
}

std::shared_ptr<CameraCapture> sharedCamera() {
    static const std::shared_ptr<CameraCapture> camera =
        std::make_shared<CameraCapture>(cameraSourceFor(Settings::camera()));
    return camera;
}

} // namespace zelvan::platform
