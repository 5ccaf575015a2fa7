/*
 * Records exam answers from the microphone and camera into files in the current event's answers
 * folder, then converts them with ffmpeg jobs. WavWriter streams samples to a WAV file and fills
 * in its size fields at close. FrameEncoder feeds fitted pictures to an ffmpeg process on its
 * standard input and repeats each picture to keep a steady rate. AudioRecorder connects a
 * microphone session to a WavWriter and, at the stop, turns the WAV into AAC and then mp3.
 * VideoRecorder adds a camera session whose frames reach the encoder on the main thread, then
 * joins film and sound and converts the result to mp4, reporting through conversionFinished.
 */
#include "browser/AnswerRecorders.h"

#include "browser/Panels.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/PermissionHandler.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QVBoxLayout>
#include <cstring>

namespace zelvan {

namespace {

// The answers folder of the current event (made when missing).
QString answersFolder() {
    const Response& r = Response::shared();
    return GlobalConstants::answersFolder(r.hasEvent() ? r.event().eventName : QString());
}

QString answerFile(const QString& q, const QString& suffix) {
    // The question id passes through sanitizePathPiece and the suffix follows it directly, so one
    // question's WAV, film and answer files sit side by side in the answers folder.
    return QDir(answersFolder()).filePath(sanitizePathPiece(q) + suffix);
}

// Writes the low byte of v first (little-endian), as the WAV header needs: putLE(at, 16, 4) gives
// the bytes 16, 0, 0, 0.
void putLE(unsigned char* at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WAV writer

WavWriter::~WavWriter() { close(); }

// The 44-byte header is written with the RIFF size at offset 4 and the data size at offset 40
// still zero. close patches both once the sample count is known, and the samples follow from byte
// 44.
std::optional<QString> WavWriter::open(const QString& path, int sampleRate) {
    std::lock_guard lock(mutex_);
    file_ = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file_) return QString::fromLocal8Bit(std::strerror(errno));
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLE(h + 16, 16, 4);  // format chunk size
    putLE(h + 20, 1, 2);   // integer PCM
    putLE(h + 22, 1, 2);   // mono
    putLE(h + 24, sampleRate, 4);
    // Four bytes per mono 32-bit sample, so at 48000 Hz this field reads 192000.
    putLE(h + 28, sampleRate * 4, 4);  // bytes per second
    putLE(h + 32, 4, 2);               // bytes per sample frame
    putLE(h + 34, 32, 2);              // bits per sample
    std::memcpy(h + 36, "data", 4);
    std::fwrite(h, 1, sizeof h, file_);
    samples_ = 0;
    return std::nullopt;
}

void WavWriter::append(const platform::AudioBuffer& buffer) {
    std::lock_guard lock(mutex_);
    // Nothing is written before open or after close, because file_ is null then.
    if (!file_ || buffer.samples.empty()) return;
    std::vector<unsigned char> bytes(buffer.samples.size() * 4);
    for (std::size_t i = 0; i < buffer.samples.size(); ++i)
        putLE(bytes.data() + 4 * i, static_cast<std::uint32_t>(buffer.samples[i]), 4);
    // samples_ counts only the whole samples that fwrite reports as written, and close puts that
    // count into the header.
    samples_ += std::fwrite(bytes.data(), 4, buffer.samples.size(), file_);
}

// With 1000 samples, the RIFF size becomes 36 + 4000 = 4036 and the data size 4000. A second call,
// or a call without an open file, only returns the count. The destructor calls close, so an
// unfinished file still gets its sizes.
std::uint64_t WavWriter::close() {
    std::lock_guard lock(mutex_);
    if (!file_) return samples_;
    unsigned char size[4];
    putLE(size, static_cast<std::uint32_t>(36 + samples_ * 4), 4);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    putLE(size, static_cast<std::uint32_t>(samples_ * 4), 4);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fclose(file_);
    file_ = nullptr;
    return samples_;
}

// ---------------------------------------------------------------------------------------------
// Frame encoder

FrameEncoder::~FrameEncoder() {
    // A process still owned here was never finished. It is killed and given up to two seconds to
    // exit before it is deleted.
    if (process_) {
        process_->kill();
        process_->waitForFinished(2000);
        delete process_;
    }
}

QImage FrameEncoder::fitted(const QImage& frame) {
    if (frame.isNull()) return {};
    QRect crop = frame.rect();
    // Aspect ratios are compared by cross-multiplying in 64 bits. A 1280 x 720 frame is wider than
    // 4:3 (1280·480 > 720·640), so w = 720·640/480 = 960 and the crop starts at x = 160; the crop
    // is then scaled to 640 x 480.
    if (qint64(frame.width()) * height > qint64(frame.height()) * width) {
        const int w = int(qint64(frame.height()) * width / height);
        crop = QRect((frame.width() - w) / 2, 0, w, frame.height());
    } else if (qint64(frame.width()) * height < qint64(frame.height()) * width) {
        // A taller frame, such as 480 x 640, keeps its width: h = 480·480/640 = 360, cropped from
        // y = 140.
        const int h = int(qint64(frame.width()) * height / width);
        crop = QRect(0, (frame.height() - h) / 2, frame.width(), h);
    }
    // A frame that is already 4:3 is not copied, and one that is already 640 x 480 is not scaled.
    QImage cut = crop == frame.rect() ? frame : frame.copy(crop);
    if (cut.size() != QSize(width, height))
        cut = cut.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // RGB32 gives four bytes per pixel, matching the bgra input declared to ffmpeg. That is
    // 640·480·4 = 1228800 bytes per picture, with no row padding because each row is 2560 bytes.
    return cut.convertToFormat(QImage::Format_RGB32);
}

// An empty program path means ffmpeg was not found, and no process is made. startedAt_ becomes the
// zero point of the frame clock used by writeDue.
std::optional<QString> FrameEncoder::start(const QString& output, Scheduler::Clock::time_point startedAt) {
    const QString program = FFMPEG::program();
    if (program.isEmpty()) return QStringLiteral("The ffmpeg program was not found");
    startedAt_ = startedAt;
    process_ = new QProcess();
    process_->setProgram(program);
    // Raw 32-bit pictures (B, G, R, padding in memory) on standard input; a quick, nearly lossless
    // H.264 stream, since the answer is converted again for upload.
    process_->setArguments(FFMPEG::fixedArguments() +
                           QStringList{"-y",
                                       "-f",
                                       "rawvideo",
                                       "-pix_fmt",
                                       "bgra",
                                       "-s",
                                       QStringLiteral("%1x%2").arg(width).arg(height),
                                       "-r",
                                       QString::number(frameRate),
                                       "-i",
                                       "pipe:0",
                                       "-an",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-crf",
                                       "18",
                                       "-pix_fmt",
                                       "yuv420p",
                                       output});
    // Output and errors are discarded so the program never stalls on an unread pipe.
    process_->setStandardOutputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    process_->start();
    // If the program has not started within ten seconds, it is deleted and its error text is
    // returned. process_ stays null, so add and finish do nothing afterwards.
    if (!process_->waitForStarted(10000)) {
        const QString error = process_->errorString();
        delete process_;
        process_ = nullptr;
        return error;
    }
    return std::nullopt;
}

void FrameEncoder::writeDue(Scheduler::Clock::time_point at) {
    if (!process_ || last_.isNull()) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - startedAt_).count();
    // Frame n starts at n/15 s, and due counts the frames started by at. After 1 s, due =
    // 1000000·15/1000000 + 1 = 16. A negative elapsed time clamps to the first frame only, and the
    // gap up to due is filled by repeating last_.
    const std::int64_t due = std::max<std::int64_t>(0, elapsed) * frameRate / 1000000 + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(last_.constBits()), last_.sizeInBytes());
    for (; written_ < due; ++written_) {
        process_->write(bytes);
        // Keep at most a few seconds of pictures waiting for the program.
        while (process_->bytesToWrite() > 32 * 1024 * 1024)
            if (!process_->waitForBytesWritten(10000)) return;
    }
}

void FrameEncoder::add(const QImage& frame, Scheduler::Clock::time_point takenAt) {
    if (finished_ || !process_) return;
    const QImage next = fitted(frame);
    if (next.isNull()) return;
    // The previous picture fills the time until this one was taken.
    if (!last_.isNull()) {
        // One frame period is 66666 µs. With the previous picture at 0 s and this one at 1 s,
        // writeDue(933334 µs) raises due to 15, so the old picture fills frames 1 to 14 and the
        // new one starts at frame 15.
        const auto before = takenAt - std::chrono::microseconds(1000000 / frameRate);
        writeDue(before);
    }
    last_ = next;
    writeDue(takenAt);
}

void FrameEncoder::finish(Scheduler::Clock::time_point endedAt, std::function<void(bool)> done) {
    // finished_ is set first, so frames posted after this call are ignored. Without a process,
    // done(false) is still delivered through the scheduler, never from inside this call.
    finished_ = true;
    QProcess* process = process_;
    if (!process) {
        Scheduler::shared().post([done] { done(false); });
        return;
    }
    writeDue(endedAt);
    process_ = nullptr;
    // A film with no frames counts as failed even if the program exits with code 0.
    const bool any = written_ > 0;
    // The program finishes on its own; it is deleted once it has.
    auto reported = std::make_shared<bool>(false);
    auto report = [process, done, reported](bool ok) {
        if (*reported) return;
        *reported = true;
        process->deleteLater();
        Scheduler::shared().post([done, ok] { done(ok); });
    };
    // The handlers use the process as their context, so they are dropped with it. process_ was
    // cleared above, so the destructor will not kill a program still writing its file.
    QObject::connect(process, &QProcess::finished, process,
                     [report, any](int code, QProcess::ExitStatus status) {
                         report(any && status == QProcess::NormalExit && code == 0);
                     });
    QObject::connect(process, &QProcess::errorOccurred, process, [report](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) report(false);
    });
    // Closing standard input ends the stream for ffmpeg, which then completes the file and exits,
    // which fires finished.
    process->closeWriteChannel();
}

// ---------------------------------------------------------------------------------------------
// Audio recorder

AudioRecorder::AudioRecorder(RecorderEvents events) : events_(std::move(events)) {}

AudioRecorder::~AudioRecorder() {
    // A recording cut short here is stopped and its WAV closed, without any conversion or event.
    if (session_) session_->stop();
    if (sound_) sound_->close();
}

std::optional<AppError> AudioRecorder::start(const QString& q) {
    // A recording still running is the answer of its own question: finish it first.
    if (isRecording()) finishRecording();
    url.reset();
    questionId = q;
    const QString file = answerFile(q, "BASE.m4a");
    // From here on, url names this question's file, even when the start then fails for lack of a
    // microphone or device.
    url = file;
    removeIfExists(file);
    if (!PermissionHandler::hasMicrophone()) return AppError::custom("Microphone is not found!");

    // The microphone's sound goes to a WAV file while it records; at the stop it becomes the AAC
    // file (12000 Hz, mono), which is then converted to mp3.
    soundPath_ = answerFile(q, "BASE.wav");
    removeIfExists(soundPath_);
    auto sound = std::make_shared<WavWriter>();
    // The writer is opened before the session, and the session's callback holds its own reference
    // to it, so buffers arriving on the capture thread never reach a destroyed writer.
    if (auto error = sound->open(soundPath_, platform::AudioBuffer::sampleRate))
        return AppError::custom(*error);
    auto session = platform::microphoneSession();
    if (auto error = session->start([sound](const platform::AudioBuffer& b) { sound->append(b); })) {
        // A session that fails to start leaves no WAV behind, and isRecording stays false.
        sound->close();
        QFile::remove(soundPath_);
        return AppError::custom(*error);
    }
    // The members are set only after both steps succeed, so isRecording turns true only for a
    // running recording.
    session_ = std::move(session);
    sound_ = std::move(sound);
    return std::nullopt;
}

void AudioRecorder::stop(const QString&) {
    // The recording is converted for the question it was started for, whatever question the stop
    // names.
    if (!isRecording() || !url) return;
    finishRecording();
}

void AudioRecorder::finishRecording() {
    // The session stops before the writer closes; WavWriter::append ignores buffers once the file
    // is closed.
    session_->stop();
    session_.reset();
    sound_->close();
    sound_.reset();
    // Everything the callbacks need is copied now, because they run after this call returns and a
    // new start overwrites the members.
    const QString q = questionId.value_or(QString());
    const QString raw = *url;
    const QString wav = soundPath_;
    const RecorderEvents events = events_;
    if (events.conversionStarted) events.conversionStarted();
    auto finished = [events](std::optional<RecordedAnswer> answer) {
        if (events.conversionFinished) events.conversionFinished(std::move(answer));
    };
    FFMPEG::run({"-y", "-i", wav, "-ar", "12000", "-ac", "1", "-c:a", "aac", "-b:a", "32k", raw},
                [q, raw, wav, finished](bool ok) {
                    // The WAV is removed whatever the outcome. A failed job logs and ends with no
                    // answer; a successful one goes on to convertToMp3, whose output file becomes
                    // the answer.
                    QFile::remove(wav);
                    if (!ok) {
                        ZLOG("The spoken answer could not be written: " + raw);
                        finished(std::nullopt);
                        return;
                    }
                    FFMPEG(raw).convertToMp3(q, [q, finished](std::optional<QString> output) {
                        if (!output) {
                            finished(std::nullopt);
                            return;
                        }
                        finished(RecordedAnswer{q, "record_audio", *output});
                    });
                });
}

// ---------------------------------------------------------------------------------------------
// Video recorder

VideoRecorder::VideoRecorder(RecorderEvents events)
    : ui::ExamWindow(QStringLiteral("Zelvan")), events_(std::move(events)) {
    setObjectName("videoRecorder");
    setAccessibleName("Video answer recorder");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    preview_ = new QLabel(this);
    preview_->setObjectName("videoRecorderPreview");
    preview_->setAccessibleName("Camera preview");
    preview_->setAlignment(Qt::AlignCenter);
    // A minimum of 1 x 1 lets the label shrink below the size of the pixmap it shows.
    preview_->setMinimumSize(1, 1);
    preview_->setStyleSheet("QLabel { background: black; }");
    layout->addWidget(preview_);
    // The panel starts at the encoder's picture size.
    resize(FrameEncoder::width, FrameEncoder::height);
}

VideoRecorder::~VideoRecorder() {
    *alive_ = false;
    // Destruction stops the capture and completes the WAV header, but it starts no conversion and
    // sends no event.
    releaseCapture();
    if (sound_) sound_->close();
}

ui::Window* VideoRecorder::panel() const { return controller_ ? controller_->window() : nullptr; }

std::optional<AppError> VideoRecorder::start(const QString& q, QWidget* over) {
    // The controller is made once at 703 x 521 and then reused; this recorder becomes its window's
    // delegate.
    if (!controller_) controller_ = std::make_unique<ui::WindowController>(this, 703, 521, ui::WindowController::Show::byCaller);
    ui::Window* window = controller_->window();
    if (!window) return AppError::custom("Unable to setup Window!");
    window->setWindowDelegate(this);
    window->warningAlert = false;
    window->setWindowTitle(title());
    presentAbove(window, over);
    std::optional<AppError> error = startCapture(q);
    // Nothing records: the panel goes (while it waits for a recording nobody could close it).
    if (error && panel()) panel()->forceClose();
    return error;
}

std::optional<AppError> VideoRecorder::startCapture(const QString& q) {
    // A recording still running is the answer of its own question: finish it first (the panel
    // stays, it records the next one).
    if (isRecording()) {
        // finishedRecording is true while the previous film is handed to recordingFinished, then
        // reset to false below for the new recording.
        finishedRecording = true;
        const QString output = url.value_or(QString());
        recordingFinished(output, true);
    }
    // The file is this start's once it records: until then a stop has no file to hand the page
    // (never the last answer's).
    url.reset();
    questionId = q;
    finishedRecording = false;

    // A missing device closes the panel at once, because with finishedRecording false,
    // windowCanClose would refuse to close it.
    if (!PermissionHandler::hasCamera()) {
        if (auto* w = panel()) w->forceClose();
        return AppError::custom("Video device not found!");
    }
    if (!PermissionHandler::hasMicrophone()) {
        if (auto* w = panel()) w->forceClose();
        return AppError::custom("Audio device not found!");
    }

    // Each question has three files: the final mp4 named by url, the intermediate Matroska film,
    // and the WAV of its sound.
    const QString file = answerFile(q, "BASE.mp4");
    videoPath_ = answerFile(q, "BASE.video.mkv");
    soundPath_ = answerFile(q, "BASE.wav");
    removeIfExists(videoPath_);
    removeIfExists(soundPath_);

    const auto startedAt = Scheduler::shared().now();
    auto encoder = std::make_shared<FrameEncoder>();
    // The encoder starts first. If a later step fails, this local pointer is its only owner, so
    // the encoder's destructor kills ffmpeg.
    if (auto error = encoder->start(videoPath_, startedAt)) return AppError::custom(*error);
    auto sound = std::make_shared<WavWriter>();
    if (auto error = sound->open(soundPath_, platform::AudioBuffer::sampleRate))
        return AppError::custom(*error);

    // Pictures come from the shared camera capture (the camera monitor keeps reading it); each is
    // stamped with the time it was taken and handed to the main thread.
    std::weak_ptr<FrameEncoder> weakEncoder = encoder;
    QPointer<QLabel> preview = preview_;
    auto camera = platform::cameraSession();
    auto onFrame = [weakEncoder, preview](const QImage& frame) {
        // The time is read on the delivering thread before posting, so queue delay on the main
        // thread does not shift the film's timing.
        const auto at = Scheduler::shared().now();
        Scheduler::shared().post([weakEncoder, preview, frame, at] {
            auto encoder = weakEncoder.lock();
            if (!encoder) return;
            encoder->add(frame, at);
            // The preview is scaled only while it is visible, keeping its aspect ratio inside the
            // label.
            if (preview && preview->isVisible())
                preview->setPixmap(QPixmap::fromImage(
                    frame.scaled(preview->size(), Qt::KeepAspectRatio, Qt::FastTransformation)));
        });
    };
    if (auto error = camera->start(onFrame)) {
        sound->close();
        QFile::remove(soundPath_);
        return AppError::custom(*error);
    }
    auto microphone = platform::microphoneSession();
    if (auto error = microphone->start([sound](const platform::AudioBuffer& b) { sound->append(b); })) {
        camera->stop();
        sound->close();
        QFile::remove(soundPath_);
        return AppError::custom(*error);
    }
    // The latest picture starts the film at once (a running camera delivers the next one later).
    if (const auto latest = camera->capture().latest()) encoder->add(*latest, startedAt);

    // url and the members are set only once everything runs, so isRecording turns true only after
    // full success. removeIfExists clears an older answer file of the same question.
    url = file;
    removeIfExists(file);
    camera_ = std::move(camera);
    microphone_ = std::move(microphone);
    encoder_ = std::move(encoder);
    sound_ = std::move(sound);
    return std::nullopt;
}

void VideoRecorder::stop() {
    if (!finishedRecording.has_value()) return;  // never started
    // Setting finishedRecording first lets windowCanClose allow the close posted below.
    finishedRecording = true;
    if (isRecording()) recordingFinished(url.value_or(QString()), true);
    // The panel goes once the current call has returned.
    QPointer<VideoRecorder> self(this);
    // QPointer guards against the recorder being destroyed before the posted task runs.
    Scheduler::shared().post([self] {
        if (self) self->closePanel();
    });
}

void VideoRecorder::closePanel() {
    if (auto* w = panel()) w->close();
}

void VideoRecorder::releaseCapture() {
    if (camera_) camera_->stop();
    if (microphone_) microphone_->stop();
    camera_.reset();
    microphone_.reset();
}

void VideoRecorder::recordingFinished(const QString& output, bool) {
    // The capture stops now; the film is completed, joined with its sound into the raw file and
    // converted for upload.
    releaseCapture();
    // Both callers reach this only while isRecording holds, so encoder is set. Moving it out makes
    // isRecording false at once, and closing the writer returns the sample count that decides
    // whether sound is joined.
    auto encoder = std::move(encoder_);
    auto sound = std::move(sound_);
    const std::uint64_t samples = sound ? sound->close() : 0;
    const QString q = questionId.value_or(QString());
    const QString video = videoPath_, wav = soundPath_, raw = output;
    const RecorderEvents events = events_;
    if (events.conversionStarted) events.conversionStarted();
    std::weak_ptr<bool> alive = alive_;
    QPointer<VideoRecorder> self(this);
    auto finished = [events](std::optional<RecordedAnswer> answer) {
        if (events.conversionFinished) events.conversionFinished(std::move(answer));
    };
    // Shared by a failed film and a failed join; it removes the film and the WAV and ends with no
    // answer.
    auto failed = [video, wav, self, finished](const QString& what) {
        QFile::remove(video);
        QFile::remove(wav);
        ZLOG(what);
        // A recording that ends with an error closes the panel (unless it records the next
        // answer already); no answer is stored.
        if (self && self->panel() && !self->isRecording()) self->panel()->forceClose();
        finished(std::nullopt);
    };
    encoder->finish(Scheduler::shared().now(), [q, video, wav, raw, samples, failed, finished](bool ok) {
        if (!ok) {
            failed("The filmed answer could not be recorded: " + raw);
            return;
        }
        QStringList join{"-y", "-i", video};
        // Without samples, the film is copied alone. Otherwise the video of input 0 and the sound
        // of input 1 are mapped, the sound is encoded as AAC at 64 kbit/s and the video is copied
        // unchanged.
        if (samples > 0)
            join << "-i" << wav << "-map"
                 << "0:v"
                 << "-map"
                 << "1:a"
                 << "-c:a"
                 << "aac"
                 << "-b:a"
                 << "64k";
        join << "-c:v"
             << "copy" << raw;
        FFMPEG::run(join, [q, video, wav, raw, failed, finished](bool ok) {
            if (!ok) {
                failed("The filmed answer could not be recorded: " + raw);
                return;
            }
            // The intermediates are removed only after the join succeeds. The raw mp4 is left for
            // convertToMp4, whose output becomes the answer.
            QFile::remove(video);
            QFile::remove(wav);
            FFMPEG(raw).convertToMp4(q, [q, finished](std::optional<QString> converted) {
                if (!converted) {
                    finished(std::nullopt);
                    return;
                }
                finished(RecordedAnswer{q, "record_video", *converted});
            });
        });
    });
}

bool VideoRecorder::windowCanClose(ui::Window* window) {
    // Closing is allowed only once finishedRecording is true, and the warning alert is then turned
    // off. Before any start (nullopt) or while a recording runs, it is refused.
    if (finishedRecording.value_or(false)) {
        if (window) window->warningAlert = false;
        return true;
    }
    return false;
}

}  // namespace zelvan
