// PipeWire headers first: they are plain C and must not meet Qt's keyword macros.
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include "ScreenCastPortal.h"

#include "core/Logger.h"
#include "core/Scheduler.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <unistd.h>

namespace zelvan::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// Source types and persist modes of the ScreenCast interface.
constexpr uint kMonitorSource = 1;
constexpr uint kPersistWhileRunning = 1;
// Persist modes and restore tokens came with version 4 of the interface.
constexpr uint kFirstPersistingVersion = 4;

QString text(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>() && value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// The first stream of a Start answer: a(ua{sv}) with the node id and its properties.
bool firstStream(const QVariant& streams, quint32& nodeId, QSize& size) {
    if (streams.userType() != qMetaTypeId<QDBusArgument>()) return false;
    const QDBusArgument arg = streams.value<QDBusArgument>();
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint node = 0;
        QVariantMap properties;
        arg.beginStructure();
        arg >> node >> properties;
        arg.endStructure();
        if (found) continue;
        found = true;
        nodeId = node;
        const QVariant sizeValue = properties.value(QStringLiteral("size"));
        if (sizeValue.userType() == qMetaTypeId<QDBusArgument>()) {
            const QDBusArgument sizeArg = sizeValue.value<QDBusArgument>();
            int w = 0, h = 0;
            sizeArg.beginStructure();
            sizeArg >> w >> h;
            sizeArg.endStructure();
            size = QSize(w, h);
        }
    }
    arg.endArray();
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------- ScreenCastPortal

ScreenCastPortal::ScreenCastPortal(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

ScreenCastPortal::~ScreenCastPortal() {
    stopListening();
    close();
}

QString ScreenCastPortal::nextToken() {
    static std::atomic<quint64> counter{0};
    return QStringLiteral("zelvan%1_%2").arg(::getpid()).arg(++counter);
}

void ScreenCastPortal::start(const QString& restoreToken, Granted granted, Refused refused) {
    ++generation_;
    stopListening();
    close();
    granted_ = std::move(granted);
    refused_ = std::move(refused);
    restoreToken_ = restoreToken;
    running_ = true;
    if (!bus_.isConnected()) {
        fail(QStringLiteral("no session bus to reach the desktop portal."));
        return;
    }
    askVersionThenCreate();
}

void ScreenCastPortal::fail(const QString& reason) {
    if (!running_) return;
    running_ = false;
    stopListening();
    close();
    granted_ = nullptr;
    if (auto refused = std::exchange(refused_, nullptr)) refused(reason);
}

void ScreenCastPortal::listen(const QString& requestPath) {
    stopListening();
    listenedPath_ = requestPath;
    bus_.connect(kService, requestPath, kRequest, QStringLiteral("Response"), this,
                 SLOT(requestAnswered(uint, QVariantMap, QDBusMessage)));
}

void ScreenCastPortal::stopListening() {
    if (listenedPath_.isEmpty()) return;
    bus_.disconnect(kService, listenedPath_, kRequest, QStringLiteral("Response"), this,
                    SLOT(requestAnswered(uint, QVariantMap, QDBusMessage)));
    listenedPath_.clear();
    pendingStep_ = nullptr;
}

void ScreenCastPortal::request(const QString& method, QVariantList args, QVariantMap options, Step next) {
    // The answer may come before the method's reply: listen on the request object the portal
    // will create for our token before calling.
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString expected = kPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    listen(expected);
    pendingStep_ = std::move(next);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kScreenCast, method);
    args.append(options);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, expected, method] {
        watcher->deleteLater();
        if (generation != generation_ || listenedPath_ != expected) return;  // abandoned, or already answered
        const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            fail(method + QStringLiteral(" failed: ") + reply.error().message());
            return;
        }
        // Portals older than the handle tokens answer on a path of their own.
        const QString handle = reply.value().path();
        if (handle != expected) {
            Step step = std::move(pendingStep_);
            listen(handle);
            pendingStep_ = std::move(step);
        }
    });
}

void ScreenCastPortal::requestAnswered(uint code, const QVariantMap& results, const QDBusMessage& message) {
    if (!running_ || message.path() != listenedPath_) return;
    Step step = std::move(pendingStep_);
    stopListening();
    if (code == 1) {
        fail(QStringLiteral("the screen cast was declined."));
        return;
    }
    if (code != 0) {
        fail(QStringLiteral("the desktop portal refused the screen cast."));
        return;
    }
    if (step) step(results);
}

void ScreenCastPortal::askVersionThenCreate() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call.setArguments({kScreenCast, QStringLiteral("version")});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        if (generation != generation_) return;
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (reply.isError()) {
            fail(QStringLiteral("no desktop portal offers a screen cast (") + reply.error().message() +
                 QStringLiteral(")."));
            return;
        }
        version_ = reply.value().variant().toUInt();
        createSession();
    });
}

void ScreenCastPortal::createSession() {
    QVariantMap options{{QStringLiteral("session_handle_token"), nextToken()}};
    request(QStringLiteral("CreateSession"), {}, options, [this](const QVariantMap& results) {
        sessionHandle_ = text(results.value(QStringLiteral("session_handle")));
        if (sessionHandle_.isEmpty()) {
            fail(QStringLiteral("the desktop portal opened no screen-cast session."));
            return;
        }
        bus_.connect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                     SLOT(sessionClosed(QVariantMap, QDBusMessage)));
        selectSources();
    });
}

void ScreenCastPortal::selectSources() {
    QVariantMap options{{QStringLiteral("types"), kMonitorSource}, {QStringLiteral("multiple"), false}};
    if (version_ >= kFirstPersistingVersion) {
        options.insert(QStringLiteral("persist_mode"), kPersistWhileRunning);
        if (!restoreToken_.isEmpty()) options.insert(QStringLiteral("restore_token"), restoreToken_);
    }
    request(QStringLiteral("SelectSources"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_))}, options,
            [this](const QVariantMap&) { startCast(); });
}

void ScreenCastPortal::startCast() {
    request(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QString()}, {},
            [this](const QVariantMap& results) {
                quint32 node = 0;
                QSize size;
                if (!firstStream(results.value(QStringLiteral("streams")), node, size)) {
                    fail(QStringLiteral("the desktop portal offered no screen."));
                    return;
                }
                openRemote(node, size, results.value(QStringLiteral("restore_token")).toString());
            });
}

void ScreenCastPortal::openRemote(quint32 nodeId, QSize size, QString token) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kScreenCast, QStringLiteral("OpenPipeWireRemote"));
    call.setArguments({QVariant::fromValue(QDBusObjectPath(sessionHandle_)), QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    const quint64 generation = generation_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [=, this] {
        watcher->deleteLater();
        if (generation != generation_ || !running_) return;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        const int fd =
            reply.isError() || !reply.value().isValid() ? -1 : ::dup(reply.value().fileDescriptor());
        if (fd < 0) {
            fail(QStringLiteral("the desktop portal gave no PipeWire connection."));
            return;
        }
        running_ = false;
        refused_ = nullptr;
        ScreenCastGrant grant{fd, nodeId, size, token};
        if (auto granted = std::exchange(granted_, nullptr)) granted(grant);
        else ::close(fd);
    });
}

void ScreenCastPortal::sessionClosed(const QVariantMap&, const QDBusMessage& message) {
    if (message.path() != sessionHandle_) return;
    bus_.disconnect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QVariantMap, QDBusMessage)));
    sessionHandle_.clear();
    if (running_) {
        fail(QStringLiteral("the desktop portal closed the screen-cast session."));
        return;
    }
    if (closed_) closed_();
}

void ScreenCastPortal::close() {
    if (sessionHandle_.isEmpty()) return;
    bus_.disconnect(kService, sessionHandle_, kSession, QStringLiteral("Closed"), this,
                    SLOT(sessionClosed(QVariantMap, QDBusMessage)));
    bus_.asyncCall(
        QDBusMessage::createMethodCall(kService, sessionHandle_, kSession, QStringLiteral("Close")));
    sessionHandle_.clear();
}

// ---------------------------------------------------------------------------- ScreenCast

namespace {

// The session bus of a Wayland session: its address, else the user bus socket. Never a bus
// started on demand through the X display, where no portal would answer anyway.
QDBusConnection sessionBus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return QDBusConnection::sessionBus();
    const QString socket = qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus");
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && QFileInfo::exists(socket))
        return QDBusConnection::connectToBus(QStringLiteral("unix:path=") + socket,
                                             QStringLiteral("zelvan-session"));
    return QDBusConnection(QStringLiteral("zelvan-no-session-bus"));
}

}  // namespace

ScreenCast& ScreenCast::shared() {
    static ScreenCast* cast = new ScreenCast(sessionBus());
    return *cast;
}

ScreenCast::ScreenCast(QDBusConnection bus, QObject* parent)
    : QObject(parent), portal_(std::make_unique<ScreenCastPortal>(bus)), bus_(bus) {}

ScreenCast::~ScreenCast() {
    *alive_ = false;
    stream_.reset();
}

void ScreenCast::ask() {
    if (state_ == State::asking || state_ == State::granted) return;
    state_ = State::asking;
    reason_.clear();
    portal_->onClosed([this] { becomeUnavailable(QStringLiteral("the screen cast was stopped.")); });
    portal_->start(
        restoreToken_,
        [this](ScreenCastGrant grant) {
            if (!grant.restoreToken.isEmpty()) restoreToken_ = grant.restoreToken;
            stream_ = std::make_unique<PipeWireScreenStream>();
            const auto alive = alive_;
            const auto error =
                stream_->open(grant.pipeWireFd, grant.nodeId, [this, alive](const QString& why) {
                    Scheduler::shared().post([this, alive, why] {
                        if (*alive && state_ == State::granted)
                            becomeUnavailable(QStringLiteral("the screen cast ended (") + why +
                                              QStringLiteral(")."));
                    });
                });
            if (error) {
                becomeUnavailable(*error);
                return;
            }
            state_ = State::granted;
        },
        [this](const QString& reason) { becomeUnavailable(reason); });
}

void ScreenCast::becomeUnavailable(const QString& reason) {
    state_ = State::unavailable;
    reason_ = reason;
    stream_.reset();
    portal_->close();
    ZLOG(QStringLiteral("Screen pictures are unavailable: ") + reason);
}

QImage ScreenCast::latestFrame() const {
    return state_ == State::granted && stream_ ? stream_->latest() : QImage();
}

void ScreenCast::reset() {
    stream_.reset();
    portal_ = std::make_unique<ScreenCastPortal>(bus_);
    state_ = State::idle;
    reason_.clear();
    restoreToken_.clear();
}

void ScreenCast::useBusForTesting(QDBusConnection bus) {
    bus_ = std::move(bus);
    reset();
}

// ---------------------------------------------------------------------------- PipeWireScreenStream

struct PipeWireScreenStream::Impl {
    struct pw_thread_loop* loop = nullptr;
    struct pw_context* context = nullptr;
    struct pw_core* core = nullptr;
    struct pw_stream* stream = nullptr;
    struct spa_hook coreListener {};
    struct spa_hook streamListener {};
    struct spa_video_info_raw format {};
    bool formatKnown = false;
    std::function<void(const QString&)> ended;
    bool endedReported = false;  // PipeWire thread only
    // Frames may come at the screen's refresh rate; the monitors need at most a few a second.
    std::chrono::steady_clock::time_point lastCopy{};
    mutable std::mutex mutex;
    QImage latest;  // guarded by mutex

    ~Impl() {
        if (!loop) return;
        pw_thread_loop_lock(loop);
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context) pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    void end(const QString& why) {
        if (endedReported || !ended) return;
        endedReported = true;
        ended(why);
    }

    void paramChanged(uint32_t id, const struct spa_pod* param) {
        if (!param || id != SPA_PARAM_Format) return;
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
            return;
        formatKnown = spa_format_video_raw_parse(param, &format) >= 0;
        uint8_t buffer[256];
        struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const struct spa_pod* params[1];
        params[0] = static_cast<const struct spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(stream, params, 1);
    }

    void process() {
        // Only the newest of the queued buffers matters.
        struct pw_buffer* newest = nullptr;
        while (struct pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
            if (newest) pw_stream_queue_buffer(stream, newest);
            newest = next;
        }
        if (!newest) return;
        const auto now = std::chrono::steady_clock::now();
        if (formatKnown && now - lastCopy >= std::chrono::milliseconds(200) && copyFrame(*newest->buffer))
            lastCopy = now;
        pw_stream_queue_buffer(stream, newest);
    }

    bool copyFrame(const struct spa_buffer& buffer) {
        if (buffer.n_datas < 1) return false;
        const struct spa_data& data = buffer.datas[0];
        if (!data.data || !data.chunk || data.chunk->size == 0 ||
            (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED))
            return false;
        QImage::Format qtFormat;
        switch (format.format) {
        case SPA_VIDEO_FORMAT_BGRx: qtFormat = QImage::Format_RGB32; break;
        case SPA_VIDEO_FORMAT_BGRA: qtFormat = QImage::Format_RGB32; break;
        case SPA_VIDEO_FORMAT_RGBx: qtFormat = QImage::Format_RGBX8888; break;
        case SPA_VIDEO_FORMAT_RGBA: qtFormat = QImage::Format_RGBX8888; break;
        default: return false;
        }
        const int w = int(format.size.width), h = int(format.size.height);
        const qint64 stride = data.chunk->stride > 0 ? data.chunk->stride : qint64(w) * 4;
        const qint64 offset = data.chunk->offset;
        if (w <= 0 || h <= 0 || stride < qint64(w) * 4 ||
            offset + stride * (h - 1) + qint64(w) * 4 > data.maxsize)
            return false;
        const QImage view(static_cast<const uchar*>(data.data) + offset, w, h, int(stride), qtFormat);
        QImage frame = view.convertToFormat(QImage::Format_RGB32);
        if (frame.constBits() == view.constBits()) frame = view.copy();
        std::lock_guard lock(mutex);
        latest = std::move(frame);
        return true;
    }
};

PipeWireScreenStream::PipeWireScreenStream() : d(std::make_unique<Impl>()) {}

PipeWireScreenStream::~PipeWireScreenStream() = default;

std::optional<QString> PipeWireScreenStream::open(int fd, quint32 nodeId,
                                                  std::function<void(const QString&)> ended) {
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { pw_init(nullptr, nullptr); });
    d->ended = std::move(ended);
    d->loop = pw_thread_loop_new("zelvan-screen", nullptr);
    if (!d->loop) {
        ::close(fd);
        return QStringLiteral("PipeWire cannot be used.");
    }
    d->context = pw_context_new(pw_thread_loop_get_loop(d->loop), nullptr, 0);
    if (!d->context || pw_thread_loop_start(d->loop) != 0) {
        ::close(fd);
        return QStringLiteral("PipeWire cannot be used.");
    }
    pw_thread_loop_lock(d->loop);
    // The connection owns the descriptor from here on, and closes it with itself.
    d->core = pw_context_connect_fd(d->context, fd, nullptr, 0);
    if (!d->core) {
        pw_thread_loop_unlock(d->loop);
        return QStringLiteral("the screen cast's PipeWire connection failed.");
    }
    static const struct pw_core_events coreEvents = [] {
        struct pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = [](void* data, uint32_t id, int, int res, const char* message) {
            if (id == PW_ID_CORE && res == -EPIPE)
                static_cast<Impl*>(data)->end(QString::fromUtf8(message ? message : "PipeWire went away"));
        };
        return e;
    }();
    pw_core_add_listener(d->core, &d->coreListener, &coreEvents, d.get());

    struct pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                    "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    // The capture watch tells the application's own screen stream from a recording program by
    // this process id on the node; the graph does not put it there by itself.
    pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d", int(::getpid()));
    d->stream = pw_stream_new(d->core, "zelvan-screen", props);
    if (!d->stream) {
        pw_thread_loop_unlock(d->loop);
        return QStringLiteral("the screen cast's stream cannot be made.");
    }
    static const struct pw_stream_events streamEvents = [] {
        struct pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, enum pw_stream_state, enum pw_stream_state state,
                             const char* error) {
            auto* impl = static_cast<Impl*>(data);
            if (state == PW_STREAM_STATE_ERROR) impl->end(QString::fromUtf8(error ? error : "stream error"));
            else if (state == PW_STREAM_STATE_UNCONNECTED)
                impl->end(QStringLiteral("the stream was disconnected"));
        };
        e.param_changed = [](void* data, uint32_t id, const struct spa_pod* param) {
            static_cast<Impl*>(data)->paramChanged(id, param);
        };
        e.process = [](void* data) { static_cast<Impl*>(data)->process(); };
        return e;
    }();
    pw_stream_add_listener(d->stream, &d->streamListener, &streamEvents, d.get());

    // 32-bit RGB in shared memory only: a frame is then one copy away from a QImage.
    uint8_t buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080), minSize = SPA_RECTANGLE(1, 1),
                               maxSize = SPA_RECTANGLE(16384, 16384);
    const struct spa_fraction defaultRate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1),
                              maxRate = SPA_FRACTION(1000, 1);
    const struct spa_pod* params[1];
    params[0] = static_cast<const struct spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    const int res = pw_stream_connect(
        d->stream, PW_DIRECTION_INPUT, nodeId,
        static_cast<enum pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    pw_thread_loop_unlock(d->loop);
    if (res < 0)
        return QStringLiteral("the screen cast's stream cannot connect: ") +
               QString::fromUtf8(spa_strerror(res));
    return std::nullopt;
}

QImage PipeWireScreenStream::latest() const {
    std::lock_guard lock(d->mutex);
    return d->latest;
}

}  // namespace zelvan::platform
