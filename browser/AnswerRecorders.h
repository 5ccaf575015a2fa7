#pragma once
// The answer recorders of the in-application exam: spoken answers from the microphone and
// filmed answers from the camera with the microphone's sound. Each recorder writes a raw file
// into the answers folder, converts it with the ffmpeg jobs into the submitted format (mp3, H.264
// mp4) and hands the converted file on as a pending answer. Both read the process's one shared
// camera and microphone captures: a recording never opens a device a second time, so the
// monitors keep their pictures and sound while an answer records. Start and stop run on the
// main thread.

#include "core/AppError.h"
#include "core/Scheduler.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "ui/Window.h"

#include <QImage>
#include <QPointer>
#include <QString>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QLabel;
class QProcess;

namespace zelvan {

// A converted recording, ready to be stored as the answer of its question.
struct RecordedAnswer {
    QString questionId;
    QString questionType;  // "record_audio" or "record_video"
    QString filePath;
};

// What a recorder tells its owner (on the main thread): a conversion began (a stop with a
// recording), and it ended with the answer or without one (a failed recording or conversion).
struct RecorderEvents {
    std::function<void()> conversionStarted;
    std::function<void(std::optional<RecordedAnswer>)> conversionFinished;
};

// Sound of the microphone capture written to a WAV file (mono, 32-bit, the capture's rate) as it
// arrives, from any thread.
class WavWriter {
public:
    // Opens the file; nullopt on success, else the reason.
    std::optional<QString> open(const QString& path, int sampleRate);
    void append(const platform::AudioBuffer& buffer);
    // Completes the header and closes the file; the number of samples written.
    std::uint64_t close();
    ~WavWriter();

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uint64_t samples_ = 0;
};

// Camera frames streamed into the ffmpeg program as 640 x 480 pictures at a steady frame rate,
// paced by the time each frame was taken (scheduler time, so virtual clocks drive it): a frame
// is repeated until the next one is due, and the video lasts as long as the recording.
class FrameEncoder {
public:
    static constexpr int width = 640;
    static constexpr int height = 480;
    static constexpr int frameRate = 15;

    ~FrameEncoder();
    // Starts the program writing the video to output; nullopt on success, else the reason.
    std::optional<QString> start(const QString& output, Scheduler::Clock::time_point startedAt);
    void add(const QImage& frame, Scheduler::Clock::time_point takenAt);
    // Writes the frames due up to endedAt, closes the input and calls done(ok) on the main queue
    // once the program has written the file.
    void finish(Scheduler::Clock::time_point endedAt, std::function<void(bool)> done);
    std::int64_t framesWritten() const { return written_; }

    // The frame cut to 4:3 around its centre and scaled to 640 x 480, 32-bit.
    static QImage fitted(const QImage& frame);

private:
    void writeDue(Scheduler::Clock::time_point at);
    QProcess* process_ = nullptr;
    Scheduler::Clock::time_point startedAt_{};
    QImage last_;
    std::int64_t written_ = 0;
    bool finished_ = false;
};

class AudioRecorder {
public:
    explicit AudioRecorder(RecorderEvents events);
    ~AudioRecorder();

    // Starts recording the answer of question q (a running recording is stopped and converted
    // first, as its own question's answer). "Microphone is not found!" without a microphone.
    std::optional<AppError> start(const QString& q);
    // Stops the running recording and converts it for the question it was started for. Without
    // a running recording nothing happens.
    void stop(const QString& q);
    bool isRecording() const { return session_ != nullptr; }

    std::optional<QString> url;         // the raw file of the current or last recording
    std::optional<QString> questionId;  // the question of the current or last recording

private:
    void finishRecording();
    RecorderEvents events_;
    std::shared_ptr<platform::MicrophoneCapture::Session> session_;
    std::shared_ptr<WavWriter> sound_;
    QString soundPath_;
};

// The filmed-answer recorder with its panel: the camera preview in a floating window that
// cannot be closed while a recording runs.
class VideoRecorder : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    explicit VideoRecorder(RecorderEvents events);
    ~VideoRecorder() override;

    // Shows the panel (made on the first start, then reused) above `over` and starts recording
    // the answer of q. A running recording is stopped and converted first.
    std::optional<AppError> start(const QString& q, QWidget* over = nullptr);
    // Stops the recording; the panel closes right after, the conversion goes on.
    void stop();
    bool isRecording() const { return encoder_ != nullptr; }

    bool windowCanClose(ui::Window* window) override;

    std::optional<bool> finishedRecording;
    std::optional<QString> questionId;
    std::optional<QString> url;

    ui::Window* panel() const;
    QLabel* preview() const { return preview_; }

private:
    std::optional<AppError> startCapture(const QString& q);
    void closePanel();
    void frameArrived(const QImage& frame, Scheduler::Clock::time_point at);
    void recordingFinished(const QString& output, bool ok);
    void releaseCapture();

    RecorderEvents events_;
    QLabel* preview_ = nullptr;
    std::unique_ptr<ui::WindowController> controller_;
    std::shared_ptr<platform::CameraCapture::Session> camera_;
    std::shared_ptr<platform::MicrophoneCapture::Session> microphone_;
    std::shared_ptr<FrameEncoder> encoder_;
    std::shared_ptr<WavWriter> sound_;
    QString videoPath_, soundPath_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelvan
