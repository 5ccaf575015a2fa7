#include "PulseAudio.h"

#include <chrono>
#include <pulse/pulseaudio.h>

namespace zelvan::platform::PulseAudio {

namespace {

void signalLoop(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

} // namespace

Connection::~Connection() {
    if (loop_)
        pa_threaded_mainloop_stop(loop_);
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_)
        pa_threaded_mainloop_free(loop_);
}

pa_threaded_mainloop* Connection::releaseLoop() {
    auto* l = loop_;
    loop_ = nullptr;
    return l;
}

pa_context* Connection::releaseContext() {
    auto* c = context_;
    context_ = nullptr;
    return c;
}

int Connection::open(int timeoutMs) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return PA_ERR_INTERNAL;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Zelvan");
    if (!context_)
        return PA_ERR_INTERNAL;
    pa_context_set_state_callback(context_, &signalLoop, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return pa_context_errno(context_);
    if (pa_threaded_mainloop_start(loop_) < 0)
        return PA_ERR_INTERNAL;
    pa_threaded_mainloop_lock(loop_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int error = 0;
    for (;;) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            error = pa_context_errno(context_);
            if (error == 0)
                error = PA_ERR_CONNECTIONREFUSED;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error = PA_ERR_TIMEOUT;
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return error;
}

namespace {

struct ListState {
    pa_threaded_mainloop* loop = nullptr;
    std::vector<SourceInfo> found;
    bool done = false;
    QString defaultSource;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* st = static_cast<ListState*>(self);
    if (eol || !info) {
        st->done = true;
    } else {
        st->found.push_back(SourceInfo{QString::fromUtf8(info->name),
                                       QString::fromUtf8(info->description ? info->description : ""),
                                       info->monitor_of_sink != PA_INVALID_INDEX});
    }
    pa_threaded_mainloop_signal(st->loop, 0);
}

void onServer(pa_context*, const pa_server_info* info, void* self) {
    auto* st = static_cast<ListState*>(self);
    if (info && info->default_source_name)
        st->defaultSource = QString::fromUtf8(info->default_source_name);
    st->done = true;
    pa_threaded_mainloop_signal(st->loop, 0);
}

// Runs one query operation and waits for its end.
template <typename Start> bool runQuery(Connection& c, ListState& st, Start start) {
    pa_threaded_mainloop_lock(c.loop());
    pa_operation* op = start();
    bool ok = op != nullptr;
    while (ok && !st.done) {
        if (pa_operation_get_state(op) != PA_OPERATION_RUNNING && !st.done) {
            ok = st.done;
            break;
        }
        pa_threaded_mainloop_wait(c.loop());
    }
    if (op)
        pa_operation_unref(op);
    pa_threaded_mainloop_unlock(c.loop());
    return ok;
}

} // namespace

std::optional<std::vector<SourceInfo>> sources() {
    Connection c;
    if (c.open() != 0)
        return std::nullopt;
    ListState st;
    st.loop = c.loop();
    if (!runQuery(c, st, [&] { return pa_context_get_source_info_list(c.context(), &onSource, &st); }))
        return std::nullopt;
    return st.found;
}

QString defaultSource() {
    Connection c;
    if (c.open() != 0)
        return {};
    ListState st;
    st.loop = c.loop();
    runQuery(c, st, [&] { return pa_context_get_server_info(c.context(), &onServer, &st); });
    return st.defaultSource;
}

bool isMicrophone(const SourceInfo& source) {
    return !source.isMonitor && !source.description.toLower().contains(QStringLiteral("line"));
}

namespace {
void signalStream(pa_stream*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
} // namespace

int probeRecord(const QString& source) {
    Connection c;
    if (const int error = c.open())
        return error;
    pa_threaded_mainloop_lock(c.loop());
    const pa_sample_spec spec{PA_SAMPLE_S32LE, 8000, 1};
    pa_stream* stream = pa_stream_new(c.context(), "Zelvan microphone check", &spec, nullptr);
    int error = stream ? 0 : pa_context_errno(c.context());
    if (stream) {
        pa_stream_set_state_callback(stream, &signalStream, c.loop());
        const QByteArray device = source.toUtf8();
        if (pa_stream_connect_record(stream, source.isEmpty() ? nullptr : device.constData(), nullptr,
                                     PA_STREAM_NOFLAGS) < 0) {
            error = pa_context_errno(c.context());
        } else {
            for (;;) {
                const auto state = pa_stream_get_state(stream);
                if (state == PA_STREAM_READY)
                    break;
                if (!PA_STREAM_IS_GOOD(state)) {
                    error = pa_context_errno(c.context());
                    if (error == 0)
                        error = PA_ERR_UNKNOWN;
                    break;
                }
                pa_threaded_mainloop_wait(c.loop());
            }
            pa_stream_disconnect(stream);
        }
        pa_stream_unref(stream);
    }
    pa_threaded_mainloop_unlock(c.loop());
    return error;
}

} // namespace zelvan::platform::PulseAudio
