#include "Microhone.h"

#include "EvidenceRecovery.h"
#include "Exam.h"
#include "FFMPEG.h"
#include "core/Files.h"
#include "core/Logger.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QtEndian>
#include <cstdio>
#include <numeric>

namespace zelvan::Monitor {

namespace {

void printLine(const QString& text) {
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

float meanOf(std::vector<float>::const_iterator begin, std::vector<float>::const_iterator end) {
    const auto n = std::distance(begin, end);
    if (n <= 0)
        return 0.f;
    return std::accumulate(begin, end, 0.0) / static_cast<double>(n);
}

float meanOfLast(const std::vector<float>& values, std::size_t n) {
    return meanOf(values.end() - static_cast<std::ptrdiff_t>(std::min(n, values.size())), values.end());
}

std::int64_t wholeSeconds(Scheduler::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

} // namespace

bool writeWav(const QString& path, const std::deque<platform::AudioBuffer>& buffers, QString* error) {
    std::size_t samples = 0;
    for (const auto& b : buffers)
        samples += b.samples.size();
    const quint32 dataBytes = static_cast<quint32>(samples * 4);
    QByteArray header;
    const auto u32 = [&header](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        header.append(b, 4);
    };
    const auto u16 = [&header](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        header.append(b, 2);
    };
    header.append("RIFF");
    u32(36 + dataBytes);
    header.append("WAVEfmt ");
    u32(16);
    u16(1); // integer PCM
    u16(1); // mono
    u32(platform::AudioBuffer::sampleRate);
    u32(platform::AudioBuffer::sampleRate * 4);
    u16(4);
    u16(32);
    header.append("data");
    u32(dataBytes);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    file.write(header);
    for (const auto& b : buffers) {
        for (std::int32_t s : b.samples) {
            char bytes[4];
            qToLittleEndian(s, bytes);
            file.write(bytes, 4);
        }
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

Microhone::Microhone() : Capture(Device::audio, EvidenceKind::audio) {}

Microhone::~Microhone() {
    *alive_ = false;
    cancelTimer(testTimer_);
    cancelTimer(cheatingTimer);
    cancelTimer(streamingTimer);
    if (captureSession)
        captureSession->stop();
}

static Microhone* g_installedMicrohone = nullptr;
static Microhone* g_builtInMicrohone = nullptr;

void Microhone::setShared(Microhone* instance) { g_installedMicrohone = instance; }

Microhone& Microhone::shared() {
    if (g_installedMicrohone) return *g_installedMicrohone;
    // Without the application's services: one built on first use, left to the end of the process.
    if (!g_builtInMicrohone)
        g_builtInMicrohone = new Microhone();
    return *g_builtInMicrohone;
}

int Microhone::finalPiecesOwed() {
    const Microhone* microphone = g_installedMicrohone ? g_installedMicrohone : g_builtInMicrohone;
    return microphone ? microphone->finalInFlight_ : 0;
}

// ------------------------------------------------------------------------ capture

std::optional<QString> Microhone::startSession() {
    const std::uint64_t generation = ++generation_;
    // Every buffer goes to the main queue, where the detection runs.
    return captureSession->start([this, alive = alive_, generation](const Buffer& buffer) {
        Scheduler::shared().post([this, alive, generation, buffer] {
            if (*alive && generation == generation_)
                detect(buffer);
        });
    });
}

void Microhone::startCapture() {
    isOn = true;
    if (captureSession && !captureSession->isRunning()) {
        if (auto error = startSession())
            printLine("Unable to turn on mic: " + *error);
    }
}

void Microhone::turnOnAndTest(std::function<void(std::optional<QString>)> completion) {
    if (Exam::shared().isEnd) {
        if (captureSession)
            captureSession->stop();
        return;
    }
    if (!captureSession) {
        captureSession = platform::microphoneSession();
        if (auto error = startSession()) {
            captureSession.reset();
            if (completion)
                completion("Unable to turn on mic: " + *error);
            return;
        }
    } else if (!captureSession->isRunning()) {
        if (auto error = startSession()) {
            if (completion)
                completion("Unable to turn on mic: " + *error);
            return;
        }
    }
    cancelTimer(testTimer_);
    auto elapsedMs = std::make_shared<int>(0);
    const auto startedAt = Scheduler::shared().now();
    testTimer_ = Scheduler::shared().every(Millis(300), [this, elapsedMs, completion, startedAt] {
        *elapsedMs += 300;
        // Only sound heard by this check counts: a buffer left from an earlier capture would let
        // a dead microphone pass.
        const auto capture = platform::sharedMicrophone();
        const auto at = capture->latestAt();
        const auto latest = at && *at >= startedAt ? capture->latest() : std::nullopt;
        const float level = latest ? platform::AudioLevel::of(latest->samples).level() : 0.f;
        if (level < 2.5f && *elapsedMs < 10000)
            return;
        cancelTimer(testTimer_);
        if (captureSession)
            captureSession->stop();
        if (!completion)
            return;
        if (level >= 1.0f)
            completion(std::nullopt);
        else
            completion(QStringLiteral("Your Mic is not working"));
    });
}

// ------------------------------------------------------------------------ detection

void Microhone::trimQuiet() {
    if (thresholdList.size() > 10)
        thresholdList.erase(thresholdList.begin(), thresholdList.end() - 10);
    while (bufferList.size() > 200)
        bufferList.pop_front();
}

void Microhone::detect(const Buffer& buffer) {
    auto& exam = Exam::shared();
    if (!exam.isRunning)
        return;

    bufferList.push_back(buffer);
    // Digital silence (a muted or dead microphone) is no sound: it adds no level, so a block of
    // nothing else has level 0, the quiet, and the room's level is never learned from it. The
    // microphone's fault is the device scanner's to report.
    if (!buffer.isDigitalSilence())
        thresholdBufferList.push_back(platform::AudioLevel::of(buffer.samples).level());
    numberOfSamples += static_cast<std::int64_t>(buffer.samples.size());
    samplePerBuffer = static_cast<std::int64_t>(buffer.samples.size());
    if (isCheatRecordStarted) ++buffersSinceLoud_;

    bool blockEnded = false;
    if (numberOfSamples > 1023) {
        numberOfSamples = 0;
        if (maximumThresholdLevel || !thresholdBufferList.empty()) {
            thresholdList.push_back(meanOf(thresholdBufferList.begin(), thresholdBufferList.end()));
            blockEnded = true;
        }
        if (isCheatRecordStarted)
            last30BuffersCount += static_cast<std::int64_t>(thresholdBufferList.size());
        thresholdBufferList.clear();
    }

    const auto now = Scheduler::shared().now();
    if (!isCheatRecordStarted) {
        if (!maximumThresholdLevel) {
            if (thresholdList.size() >= 30)
                maximumThresholdLevel = meanOfLast(thresholdList, 30);
            return;
        }
        if (thresholdList.size() < 10)
            return;
        const float recent = meanOfLast(thresholdList, 10);
        if (*maximumThresholdLevel <= recent) {
            if (microphoneWaived || exam.isEnd) {
                // Nothing is recorded then; the lists stay as short as in a quiet room.
                trimQuiet();
                return;
            }
            startCheating();
            openedAt_ = now;
            pieceStartedAt_ = now;
            // The last loud moment of an earlier attempt says nothing about this one.
            lastRecord.reset();
            buffersSinceLoud_ = 0;
            return;
        }
        trimQuiet();
        return;
    }

    if (!maximumThresholdLevel) return;
    // The sound counts as loud while the level that opens attempts (the last 10 blocks) reaches
    // the room's: what follows the last such block is the quiet tail.
    if (blockEnded && thresholdList.size() >= 10 && meanOfLast(thresholdList, 10) >= *maximumThresholdLevel)
        buffersSinceLoud_ = 0;
    if (thresholdList.size() < 30) return;
    const float recent = meanOfLast(thresholdList, 30);
    if (recent >= *maximumThresholdLevel) {
        // Loud: a piece after every whole minute of recording.
        if (pieceStartedAt_ && wholeSeconds(now - *pieceStartedAt_) >= 60) {
            writePiece(false);
            pieceStartedAt_ = now;
        }
        lastRecord = now;
        buffersSinceLoud_ = 0;
        return;
    }
    // Quiet: the attempt ends five seconds after the sound was last loud (or after its start,
    // when it never was).
    const auto quietSince = lastRecord ? lastRecord : openedAt_;
    if (!quietSince || wholeSeconds(now - *quietSince) < 5)
        return;
    // The quiet tail goes: at most the five seconds waited, never the sound before them (a short
    // episode is over before its first loud check, and its voice lies in those five seconds).
    const std::size_t drop = std::min({std::size_t(500), buffersSinceLoud_, bufferList.size()});
    bufferList.erase(bufferList.end() - static_cast<std::ptrdiff_t>(drop), bufferList.end());
    writePiece(true);
}

bool Microhone::endCheating(const std::optional<QString>&) {
    if (!isCheatRecordStarted)
        return false;
    writePiece(true);
    return true;
}

// ------------------------------------------------------------------------ pieces

QString Microhone::pieceFolder() {
    // Each piece in its own folder: pieces of one attempt share their file name, and an earlier
    // piece may still be waiting for its upload.
    ++pieceNumber_;
    return ensureDirectory(QDir(folder()).filePath(QStringLiteral("piece%1").arg(pieceNumber_)));
}

void Microhone::writePiece(bool final) {
    std::deque<Buffer> taken;
    taken.swap(bufferList);
    thresholdBufferList.clear();
    thresholdList.clear();

    QString name =
        "Audio_cheat_" + Response::shared().event().eventCode + "_" + QString::number(currentCheatingAttempt);
    if (currentSplitCount >= 1)
        name += QString::number(currentSplitCount);
    name = sanitizePathPiece(name + ".wav");
    const QDateTime start = cheatingStartedAt.value_or(QDateTime::currentDateTime());
    const QDateTime end = QDateTime::currentDateTime();
    if (final) {
        isCheatRecordStarted = false;
        openedAt_.reset();
        pieceStartedAt_.reset();
    }
    if (taken.empty())
        return;

    const QString path = QDir(pieceFolder()).filePath(name);
    // Sent at the next start should the program die before the piece is queued.
    EvidenceRecovery::noteFile(path, Router::Notification::Upload::audio(path));
    QString error;
    if (!writeWav(path, taken, &error)) {
        printLine("writer failed: " + error);
        return;
    }
    if (final)
        ++finalInFlight_;
    FFMPEG(path).asEvidence().convertWav(
        [this, alive = alive_, final, start, end](std::optional<QString> converted) {
            if (!*alive)
                return;
            if (!converted)
                return pieceDone(final);
            pieceWritten(*converted, final, start, end);
        },
        [this, alive = alive_, final] {
            if (*alive)
                pieceDone(final);
        });
}

void Microhone::pieceWritten(const QString& file, bool final, const QDateTime& start, const QDateTime& end) {
    ++piecesSent_;
    // On the evidence list (journaled until answered, so a crash loses it not). Only a 2xx answer
    // is the server's: a refusal (a proxy's error page, a redirect) keeps the piece, and it goes
    // again until the server takes it.
    Network::Que::shared().queForAnswer(Router::Notification::Upload::audio(file),
                              [this, alive = alive_, file, final, start, end](const nlohmann::json& answer) {
                                  if (!*alive)
                                      return;
                                  const auto saved =
                                      answer.is_object() ? answer.find("saved_voice") : answer.end();
                                  if (!answer.is_object() || saved == answer.end() || !saved->is_boolean()) {
                                      ZLOG("Audio Cheat Response: " + QString::fromStdString(answer.dump()));
                                      return pieceDone(final);
                                  }
                                  if (saved->get<bool>() && final) {
                                      ++currentCheatingRecord;
                                      Exam::shared().report.excel.append(
                                          Exam::Report::Excel::make(type, currentCheatingRecord, start, end));
                                  }
                                  removeIfExists(QFileInfo(file).absolutePath());
                                  pieceDone(final);
                              });
}

void Microhone::pieceDone(bool final) {
    if (final && finalInFlight_ > 0)
        --finalInFlight_;
}

} // namespace zelvan::Monitor
