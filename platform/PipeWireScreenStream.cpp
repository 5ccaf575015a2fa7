// PipeWire headers first: they are plain C and must not meet Qt's keyword macros.
#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include "PipeWireScreenStream.h"

#include <chrono>
#include <mutex>
#include <unistd.h>

namespace zelvan::platform {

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
