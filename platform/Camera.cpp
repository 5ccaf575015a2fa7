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
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvan::platform {

namespace {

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

std::optional<CameraFrame> frameFrom(std::uint32_t pixelFormat, QSize size, std::uint32_t bytesPerLine,
                                     const void* data, std::size_t bytesUsed) {
    const auto* bytes = static_cast<const char*>(data);
    if (!bytes || bytesUsed == 0 || size.isEmpty())
        return std::nullopt;
    if (pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG) {
        // A JPEG starts with its start-of-image marker; anything else is no picture.
        if (bytesUsed < 4 || uchar(bytes[0]) != 0xff || uchar(bytes[1]) != 0xd8)
            return std::nullopt;
        return CameraFrame::mjpeg(QByteArray(bytes, qsizetype(bytesUsed)), size);
    }
    if (pixelFormat != V4L2_PIX_FMT_YUYV || size.width() % 2 != 0)
        return std::nullopt;
    const std::size_t row = std::size_t(size.width()) * 2;
    const std::size_t stride = std::max<std::size_t>(bytesPerLine, row);
    if (bytesUsed < stride * std::size_t(size.height() - 1) + row)
        return std::nullopt;
    if (stride == row)
        return CameraFrame::yuyv(QByteArray(bytes, qsizetype(row * size.height())), size);
    QByteArray packed(qsizetype(row * size.height()), Qt::Uninitialized);
    for (int y = 0; y < size.height(); ++y)
        std::memcpy(packed.data() + y * row, bytes + y * stride, row);
    return CameraFrame::yuyv(std::move(packed), size);
}

} // namespace V4L2

// ------------------------------------------------------------------------ V4L2 camera

// The device part: the node opened, its format set, buffers mapped and streaming.
struct V4L2Camera::Impl {
    struct Buffer {
        void* start = MAP_FAILED;
        std::size_t length = 0;
    };
    int fd = -1;
    std::vector<Buffer> buffers;
    std::uint32_t pixelFormat = 0;
    QSize size;
    std::uint32_t bytesPerLine = 0;

    ~Impl() { close(); }

    bool setFormat(std::uint32_t fourcc, QSize want) {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = std::uint32_t(want.width());
        fmt.fmt.pix.height = std::uint32_t(want.height());
        fmt.fmt.pix.pixelformat = fourcc;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (ioctlRetry(fd, VIDIOC_S_FMT, &fmt) != 0 || fmt.fmt.pix.pixelformat != fourcc)
            return false;
        pixelFormat = fourcc;
        size = QSize(int(fmt.fmt.pix.width), int(fmt.fmt.pix.height));
        bytesPerLine = fmt.fmt.pix.bytesperline;
        return true;
    }

    bool open(const QString& node, bool mjpg720) {
        close();
        fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctlRetry(fd, VIDIOC_G_FMT, &current) != 0)
            return fail();
        const QSize own(int(current.fmt.pix.width), int(current.fmt.pix.height));
        const std::uint32_t ownFormat = current.fmt.pix.pixelformat;
        const bool formatSet =
            (mjpg720 && setFormat(V4L2_PIX_FMT_MJPEG, QSize(1280, 720))) ||
            ((ownFormat == V4L2_PIX_FMT_MJPEG || ownFormat == V4L2_PIX_FMT_YUYV) && setFormat(ownFormat, own)) ||
            setFormat(V4L2_PIX_FMT_YUYV, own) || setFormat(V4L2_PIX_FMT_MJPEG, own);
        if (!formatSet || size.isEmpty())
            return fail();

        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (ioctlRetry(fd, VIDIOC_REQBUFS, &request) != 0 || request.count < 2)
            return fail();
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (ioctlRetry(fd, VIDIOC_QUERYBUF, &buffer) != 0)
                return fail();
            Buffer mapped;
            mapped.length = buffer.length;
            mapped.start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset);
            if (mapped.start == MAP_FAILED)
                return fail();
            buffers.push_back(mapped);
            if (ioctlRetry(fd, VIDIOC_QBUF, &buffer) != 0)
                return fail();
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (ioctlRetry(fd, VIDIOC_STREAMON, &type) != 0)
            return fail();
        return true;
    }

    bool fail() {
        close();
        return false;
    }

    void close() {
        if (fd < 0)
            return;
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ioctlRetry(fd, VIDIOC_STREAMOFF, &type);
        for (const Buffer& b : buffers)
            if (b.start != MAP_FAILED)
                ::munmap(b.start, b.length);
        buffers.clear();
        v4l2_requestbuffers release{};
        release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        release.memory = V4L2_MEMORY_MMAP;
        ioctlRetry(fd, VIDIOC_REQBUFS, &release);
        ::close(fd);
        fd = -1;
    }

    enum class Read { frame, nothing, failed };
    // Waits up to timeout for the next filled buffer and hands it back to the driver after
    // copying it out.
    Read read(std::optional<CameraFrame>& frame, int timeoutMs) {
        if (fd < 0)
            return Read::failed;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0)
            return errno == EINTR ? Read::nothing : Read::failed;
        if (ready == 0)
            return Read::failed;  // a camera that streams and sends nothing has hung
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            return Read::failed;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (ioctlRetry(fd, VIDIOC_DQBUF, &buffer) != 0)
            return errno == EAGAIN ? Read::nothing : Read::failed;
        if (buffer.index < buffers.size() && !(buffer.flags & V4L2_BUF_FLAG_ERROR))
            frame = V4L2::frameFrom(pixelFormat, size, bytesPerLine, buffers[buffer.index].start,
                                    std::min<std::size_t>(buffer.bytesused, buffers[buffer.index].length));
        if (ioctlRetry(fd, VIDIOC_QBUF, &buffer) != 0)
            return Read::failed;
        return frame ? Read::frame : Read::nothing;
    }
};

V4L2Camera::V4L2Camera(QString node) : node_(std::move(node)), d(std::make_unique<Impl>()) {}

V4L2Camera::~V4L2Camera() {
    stop();
}

QString V4L2Camera::describe() const {
    return opened_.isEmpty() ? (node_.isEmpty() ? QStringLiteral("first V4L2 capture node") : node_)
                             : opened_;
}

QString V4L2Camera::currentNode() const {
    if (!node_.isEmpty())
        return QFileInfo::exists(node_) ? node_ : QString();
    const QStringList nodes = V4L2::captureNodes();
    return nodes.isEmpty() ? QString() : nodes.first();
}

std::optional<QString> V4L2Camera::start(Sink sink) {
    stop();
    failed_ = false;
    const QString node = currentNode();
    if (node.isEmpty())
        return QStringLiteral("Camera device not found!");
    const bool mjpg720 = V4L2::offersMJPG720(node);
    if (!d->open(node, mjpg720))
        return QStringLiteral("Cannot add input!");
    opened_ = node;
    running_ = true;
    thread_ = std::thread([this, sink = std::move(sink), mjpg720]() mutable { run(std::move(sink), mjpg720); });
    return std::nullopt;
}

// The capture thread: every frame handed on as it comes (no decoding here).
void V4L2Camera::run(Sink sink, bool mjpg720) {
    int failures = 0;
    auto lastReopen = std::chrono::steady_clock::now();
    while (running_) {
        std::optional<CameraFrame> frame;
        // Short waits, so that stop() is heard within a fraction of a second.
        const auto read = d->read(frame, 500);
        if (read == Impl::Read::nothing)
            continue;
        if (read == Impl::Read::failed) {
            // A camera that keeps failing has gone (unplugged, hung): report it once, then
            // open it again once a second until it delivers.
            if (++failures >= 5 && !failed_) {
                failed_ = true;
                d->close();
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
        if (sink)
            sink(*frame);
    }
}

// On the capture thread: the node (or, for the first capture node, whichever is first now) opened
// afresh. False while it is not there or cannot be opened.
bool V4L2Camera::reopen(bool mjpg720) {
    d->close();
    const QString node = currentNode();
    return !node.isEmpty() && d->open(node, mjpg720);
}

void V4L2Camera::stop() {
    if (!thread_.joinable())
        return;
    running_ = false;
    thread_.join();
    d->close();
}

// ------------------------------------------------------------------------ file stand-in

// An ffmpeg child that decodes the file into a YUV4MPEG2 stream on a pipe (4:2:2 planes, which
// become YUYV frames): the stream's header names the size and the frame rate.
struct FileCamera::Impl {
    pid_t pid = -1;
    int fd = -1;
    QSize size;
    double fps = 0;
    QByteArray planes;

    ~Impl() { close(); }

    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid = -1;
    }

    bool readExactly(char* into, std::size_t count) {
        while (count > 0) {
            const ssize_t n = ::read(fd, into, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            into += n;
            count -= std::size_t(n);
        }
        return true;
    }

    // One line of the stream (a header or a frame's "FRAME" line), at most limit bytes.
    std::optional<QByteArray> readLine(int limit = 1024) {
        QByteArray line;
        char c = 0;
        while (line.size() < limit) {
            if (!readExactly(&c, 1))
                return std::nullopt;
            if (c == '\n')
                return line;
            line += c;
        }
        return std::nullopt;
    }

    bool open(const QString& location, bool sequence) {
        close();
        const QString program = Settings::ffmpegProgram();
        QStringList arguments{"-nostdin", "-loglevel", "error"};
        // An image sequence has no rate of its own: ten pictures a second, like the test videos.
        if (sequence)
            arguments << "-f" << "image2" << "-framerate" << "10";
        // An absolute path, so that no name reads as an option or a protocol.
        arguments << "-i" << QFileInfo(location).absoluteFilePath() << "-an" << "-f" << "yuv4mpegpipe"
                  << "-pix_fmt" << "yuv422p" << "pipe:1";
        std::vector<QByteArray> encoded{QFile::encodeName(program)};
        for (const QString& a : arguments)
            encoded.push_back(QFile::encodeName(a));
        std::vector<char*> argv;
        for (QByteArray& a : encoded)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        fd = pipeFds[0];
        if (spawned != 0) {
            pid = -1;
            close();
            return false;
        }
        // "YUV4MPEG2 W640 H480 F10:1 Ip A1:1 C422 ..."
        const auto header = readLine();
        if (!header || !header->startsWith("YUV4MPEG2 "))
            return fail();
        int width = 0, height = 0;
        fps = 0;
        QByteArray chroma;
        for (const QByteArray& field : header->split(' ')) {
            if (field.startsWith('W'))
                width = field.mid(1).toInt();
            else if (field.startsWith('H'))
                height = field.mid(1).toInt();
            else if (field.startsWith('C'))
                chroma = field.mid(1);
            else if (field.startsWith('F')) {
                const auto rate = field.mid(1).split(':');
                if (rate.size() == 2 && rate[1].toDouble() > 0)
                    fps = rate[0].toDouble() / rate[1].toDouble();
            }
        }
        if (width <= 0 || height <= 0 || !chroma.startsWith("422"))
            return fail();
        size = QSize(width, height);
        return true;
    }

    bool fail() {
        close();
        return false;
    }

    // The next frame as YUYV (an odd last column dropped); false at the end of the stream.
    bool next(CameraFrame& frame) {
        if (fd < 0)
            return false;
        const auto line = readLine();
        if (!line || !line->startsWith("FRAME"))
            return false;
        const int w = size.width(), h = size.height(), cw = (w + 1) / 2;
        const qsizetype luma = qsizetype(w) * h, chroma = qsizetype(cw) * h;
        planes.resize(luma + 2 * chroma);
        if (!readExactly(planes.data(), std::size_t(planes.size())))
            return false;
        const int even = w & ~1;
        QByteArray packed(qsizetype(even) * h * 2, Qt::Uninitialized);
        const auto* y = reinterpret_cast<const uchar*>(planes.constData());
        const uchar* u = y + luma;
        const uchar* v = u + chroma;
        auto* o = reinterpret_cast<uchar*>(packed.data());
        for (int row = 0; row < h; ++row) {
            const uchar* yr = y + qsizetype(row) * w;
            const uchar* ur = u + qsizetype(row) * cw;
            const uchar* vr = v + qsizetype(row) * cw;
            for (int x = 0; x < even; x += 2, o += 4) {
                o[0] = yr[x];
                o[1] = ur[x / 2];
                o[2] = yr[x + 1];
                o[3] = vr[x / 2];
            }
        }
        frame = CameraFrame::yuyv(std::move(packed), QSize(even, h));
        return true;
    }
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
    const bool sequence = isSequencePattern(location_);
    if (!sequence && !QFileInfo(location_).isFile()) {
        d->close();
        return false;
    }
    if (!d->open(location_, sequence))
        return false;
    fps_ = (d->fps > 0 && d->fps < 1000) ? d->fps : 10.0;
    return true;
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
            d->close();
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
    CameraFrame frame;
    // At the end of the file nothing more is delivered (the last frame stays readable).
    if (!playback_.next([&] { return d->next(frame); }, [this] { return open(); })) {
        d->close();
        return;
    }
    ++delivered_;
    if (sink_)
        sink_(frame);
}

void FileCamera::stop() {
    playback_.stop();
    sink_ = nullptr;
    d->close();
}

// ------------------------------------------------------------------------ the shared camera

std::unique_ptr<CameraSource> cameraSourceFor(const QString& setting) {
    if (setting.isEmpty())
        return std::make_unique<V4L2Camera>();
    if (setting.startsWith(QStringLiteral("/dev/")))
        return std::make_unique<V4L2Camera>(setting);
    // A stand-in plays on like a camera: the file starts over at its end.
    return std::make_unique<FileCamera>(setting, true);
}

std::shared_ptr<CameraCapture> sharedCamera() {
    static const std::shared_ptr<CameraCapture> camera =
        std::make_shared<CameraCapture>(cameraSourceFor(Settings::camera()));
    return camera;
}

} // namespace zelvan::platform
