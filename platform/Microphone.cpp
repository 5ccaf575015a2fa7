#include "Microphone.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "platform/PulseAudio.h"

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <pulse/pulseaudio.h>

namespace zelvan::platform {

// ------------------------------------------------------------------------ level

bool AudioBuffer::isDigitalSilence() const {
    return std::all_of(samples.begin(), samples.end(), [](std::int32_t s) { return s == 0; });
}

float AudioLevel::level() const {
    return std::fabs(averagePower) - std::fabs(peak);
}

AudioLevel AudioLevel::of(const std::vector<std::int32_t>& samples) {
    AudioLevel out;
    if (samples.empty())
        return out;
    constexpr double fullScale = 2147483648.0;
    double sum = 0, peak = 0;
    for (std::int32_t s : samples) {
        const double v = s / fullScale;
        sum += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    const auto dB = [](double amplitude) {
        if (!(amplitude > 0))
            return floorDb;
        return std::max(floorDb, static_cast<float>(20.0 * std::log10(amplitude)));
    };
    out.averagePower = dB(std::sqrt(sum / samples.size()));
    out.peak = dB(peak);
    return out;
}

// ------------------------------------------------------------------------ PulseAudio source

struct PulseMicrophone::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Sink sink;
    std::vector<std::int32_t> pending; // samples not yet cut into a whole buffer
    PulseMicrophone* owner = nullptr;

    void teardown() {
        if (loop)
            pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
        pending.clear();
    }

    static void onRead(pa_stream* s, size_t, void* self) {
        auto* d = static_cast<Impl*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0)
                return;
            if (bytes == 0)
                return; // nothing buffered
            const std::size_t count = bytes / sizeof(std::int32_t);
            if (data) {
                const std::size_t old = d->pending.size();
                d->pending.resize(old + count);
                std::memcpy(d->pending.data() + old, data, count * sizeof(std::int32_t));
            } else {
                d->pending.resize(d->pending.size() + count, 0); // a hole: silence
            }
            pa_stream_drop(s);
        }
        std::size_t at = 0;
        while (d->pending.size() - at >= AudioBuffer::samplesPerBuffer) {
            AudioBuffer buffer;
            buffer.samples.assign(d->pending.begin() + at,
                                  d->pending.begin() + at + AudioBuffer::samplesPerBuffer);
            at += AudioBuffer::samplesPerBuffer;
            if (d->sink)
                d->sink(buffer);
        }
        d->pending.erase(d->pending.begin(), d->pending.begin() + at);
    }

    static void onState(pa_stream* s, void* self) {
        auto* d = static_cast<Impl*>(self);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            if (d->owner && d->owner->running_) {
                d->owner->failed_ = true;
                Logger::shared().log(QStringLiteral("Microphone stream ended: ") + d->owner->describe());
            }
        }
        pa_threaded_mainloop_signal(d->loop, 0);
    }
};

PulseMicrophone::PulseMicrophone(QString source) : source_(std::move(source)), d(std::make_unique<Impl>()) {
    d->owner = this;
}

PulseMicrophone::~PulseMicrophone() {
    stop();
}

std::optional<QString> PulseMicrophone::start(Sink sink) {
    stop();
    failed_ = false;
    PulseAudio::Connection connection;
    if (const int error = connection.open(); error != 0) {
        return error == PA_ERR_NOENTITY ? QStringLiteral("Camera device not found!")
                                        : QStringLiteral("Cannot add input!");
    }
    d->loop = connection.releaseLoop();
    d->context = connection.releaseContext();
    d->sink = std::move(sink);

    pa_threaded_mainloop_lock(d->loop);
    const pa_sample_spec spec{PA_SAMPLE_S32LE, AudioBuffer::sampleRate, 1};
    d->stream = pa_stream_new(d->context, "Zelvan microphone", &spec, nullptr);
    int error = d->stream ? 0 : pa_context_errno(d->context);
    if (d->stream) {
        pa_stream_set_state_callback(d->stream, &Impl::onState, d.get());
        pa_stream_set_read_callback(d->stream, &Impl::onRead, d.get());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = AudioBuffer::samplesPerBuffer * sizeof(std::int32_t);
        const QByteArray device = source_.toUtf8();
        if (pa_stream_connect_record(d->stream, source_.isEmpty() ? nullptr : device.constData(), &attr,
                                     PA_STREAM_ADJUST_LATENCY) < 0) {
            error = pa_context_errno(d->context);
        } else {
            for (;;) {
                const auto state = pa_stream_get_state(d->stream);
                if (state == PA_STREAM_READY)
                    break;
                if (!PA_STREAM_IS_GOOD(state)) {
                    error = pa_context_errno(d->context);
                    if (error == 0)
                        error = PA_ERR_UNKNOWN;
                    break;
                }
                pa_threaded_mainloop_wait(d->loop);
            }
        }
    }
    if (error == 0)
        running_ = true;
    pa_threaded_mainloop_unlock(d->loop);
    if (error != 0) {
        d->teardown();
        return error == PA_ERR_NOENTITY ? QStringLiteral("Camera device not found!")
                                        : QStringLiteral("Cannot add input!");
    }
    return std::nullopt;
}

void PulseMicrophone::stop() {
    if (!d->loop)
        return;
    running_ = false;
    d->teardown();
    d->sink = nullptr;
}

// ------------------------------------------------------------------------ file stand-in

FileMicrophone::FileMicrophone(QString file, bool loop) : file_(std::move(file)), playback_(loop) {}

FileMicrophone::~FileMicrophone() {
    stop();
}

std::optional<std::vector<std::int32_t>> FileMicrophone::load(const QString& file) {
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    QProcess ffmpeg;
    ffmpeg.start(Settings::ffmpegProgram(),
                 {"-nostdin", "-loglevel", "error", "-i", file, "-vn", "-ac", "1", "-ar",
                  QString::number(AudioBuffer::sampleRate), "-f", "s32le", "-c:a", "pcm_s32le", "-"});
    if (!ffmpeg.waitForStarted(10000))
        return std::nullopt;
    ffmpeg.closeWriteChannel();
    QByteArray bytes;
    while (ffmpeg.state() != QProcess::NotRunning) {
        ffmpeg.waitForReadyRead(1000);
        bytes += ffmpeg.readAllStandardOutput();
    }
    bytes += ffmpeg.readAllStandardOutput();
    if (ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return std::nullopt;
    std::vector<std::int32_t> samples(bytes.size() / sizeof(std::int32_t));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(std::int32_t));
    return samples;
}

std::optional<QString> FileMicrophone::start(Sink sink) {
    stop();
    if (!loaded_) {
        auto samples = load(file_);
        if (!samples)
            return QStringLiteral("Camera device not found!");
        samples_ = std::move(*samples);
        loaded_ = true;
    }
    sink_ = std::move(sink);
    position_ = 0;
    startedAt_ = Scheduler::shared().now();
    // Ten buffers per tick: each buffer is delivered once its last sample is due.
    playback_.start(Millis(100), [this] { tick(); });
    return std::nullopt;
}

void FileMicrophone::tick() {
    const auto elapsed = std::chrono::duration_cast<Millis>(Scheduler::shared().now() - startedAt_).count();
    const std::size_t due = static_cast<std::size_t>(elapsed) * AudioBuffer::sampleRate / 1000;
    constexpr std::size_t n = AudioBuffer::samplesPerBuffer;
    std::size_t consumed = delivered_ * n; // samples delivered since start (loops included)
    while (consumed + n <= due) {
        const bool more = playback_.next([&] { return position_ + n <= samples_.size(); },
                                         [&] {
                                             if (samples_.size() < n)
                                                 return false;
                                             position_ = 0;
                                             return true;
                                         });
        if (!more)
            return;
        AudioBuffer buffer;
        buffer.samples.assign(samples_.begin() + position_, samples_.begin() + position_ + n);
        position_ += n;
        ++delivered_;
        consumed += n;
        if (sink_)
            sink_(buffer);
    }
}

void FileMicrophone::stop() {
    playback_.stop();
    sink_ = nullptr;
    delivered_ = 0;
}

// ------------------------------------------------------------------------ the shared microphone

std::unique_ptr<MicrophoneSource> microphoneSourceFor(const QString& setting) {
    // The recording stands in for a microphone, which never stops delivering sound: it plays over
    // and over. (Played once, the microphone monitor would hear nothing after its end, so an
    // attempt open then could neither end after its quiet seconds nor send its minute's piece.)
    if (!setting.isEmpty() && QFileInfo(setting).isFile())
        return std::make_unique<FileMicrophone>(setting, true);
    return std::make_unique<PulseMicrophone>(setting);
}

std::shared_ptr<MicrophoneCapture> sharedMicrophone() {
    static const std::shared_ptr<MicrophoneCapture> microphone =
        std::make_shared<MicrophoneCapture>(microphoneSourceFor(Settings::microphone()),
                                            [](const AudioBuffer& b) { return !b.isDigitalSilence(); });
    return microphone;
}

} // namespace zelvan::platform
