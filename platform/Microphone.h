#pragma once
// The microphone: a PulseAudio source (PipeWire serves it through pipewire-pulse), or a WAV
// file that stands in for it. Sound arrives as small fixed buffers of mono 32-bit integer
// samples at 8000 Hz.

#include "platform/FilePlayback.h"
#include "platform/SharedCapture.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zelvan::platform {

struct AudioBuffer {
    static constexpr int sampleRate = 8000;
    // 10 ms per buffer: a quiet tail of 500 buffers is five seconds, a lead-in of 200 two.
    static constexpr int samplesPerBuffer = 80;

    std::vector<std::int32_t> samples; // mono, signed 32-bit, little-endian in files
    double seconds() const { return double(samples.size()) / sampleRate; }
    // Nothing but zeros: no sound at all, not even the faintest noise of a live microphone (a
    // muted or dead input sends these).
    bool isDigitalSilence() const;
};

// A running microphone that has sent nothing but digital silence for this long is not working.
inline constexpr std::chrono::milliseconds microphoneSilenceMaxAge{10000};

// The level of a buffer as the microphone monitor reads it: average power (RMS) and peak in
// dB full scale, each floored at -160 dB so that digital silence gives finite numbers.
struct AudioLevel {
    static constexpr float floorDb = -160.f;
    float averagePower = floorDb;
    float peak = floorDb;
    // |average power| - |peak|: 0 for silence, larger for peaky sound.
    float level() const;
    static AudioLevel of(const std::vector<std::int32_t>& samples);
};

using MicrophoneSource = CaptureSource<AudioBuffer>;
using MicrophoneCapture = SharedCapture<AudioBuffer>;

// A PulseAudio source read on its own capture thread. An empty name means the default source.
class PulseMicrophone final : public MicrophoneSource {
public:
    explicit PulseMicrophone(QString source = QString());
    ~PulseMicrophone() override;
    std::optional<QString> start(Sink sink) override;
    void stop() override;
    bool hasFailed() const override { return failed_; }
    QString describe() const override {
        return source_.isEmpty() ? QStringLiteral("default source") : source_;
    }

private:
    QString source_;
    struct Impl;
    std::unique_ptr<Impl> d;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
};

// A sound file (any rate and format ffmpeg reads, converted on load) delivered buffer by
// buffer on the scheduler's clock (virtual time in tests). At its end the source falls
// silent (no more buffers), or starts over with loop.
class FileMicrophone final : public MicrophoneSource {
public:
    explicit FileMicrophone(QString file, bool loop = false);
    ~FileMicrophone() override;
    std::optional<QString> start(Sink sink) override;
    void stop() override;
    QString describe() const override { return file_; }
    // Every sample of the file, converted (loaded on first start).
    const std::vector<std::int32_t>& samples() const { return samples_; }
    std::uint64_t delivered() const { return delivered_; }

    // Reads a sound file as mono 32-bit samples at 8000 Hz (through the ffmpeg program).
    static std::optional<std::vector<std::int32_t>> load(const QString& file);

private:
    void tick();
    QString file_;
    FilePlayback playback_;
    std::vector<std::int32_t> samples_;
    bool loaded_ = false;
    std::size_t position_ = 0;
    Scheduler::Clock::time_point startedAt_{};
    Sink sink_;
    std::uint64_t delivered_ = 0;
};

// The source the ZELVAN_MICROPHONE setting names: empty -> the default PulseAudio source; a
// name of an existing file -> a file stand-in that plays it over and over; anything else -> that
// PulseAudio source.
std::unique_ptr<MicrophoneSource> microphoneSourceFor(const QString& setting);

// The process's one microphone capture (created from the setting on first use). Digital silence
// carries no signal: isDelivering() is false while the source sends only that.
std::shared_ptr<MicrophoneCapture> sharedMicrophone();
inline std::shared_ptr<MicrophoneCapture::Session> microphoneSession() {
    return MicrophoneCapture::makeSession(sharedMicrophone());
}

} // namespace zelvan::platform
