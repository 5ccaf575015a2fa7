#pragma once
// The microphone monitor: learns the room's normal level from the first blocks of sound,
// opens an "Audio" attempt when the recent level reaches it, records the attempt's sound
// (with a lead-in from before the trigger) into WAV pieces, converts them to 16-bit mono
// 8 kHz and sends them to the server, which says whether they hold a voice. Only confirmed
// attempts become report rows. It also runs the microphone check of the pre-exam sequence.
//
// Buffers arrive on the device's capture thread and are handed to the main queue, where the
// detection runs: the lists, the attempt fields and the exam flags are touched on one thread,
// so stopping at the exam's end while buffers still arrive races with nothing.

#include "Capture.h"
#include "monitoring/PermissionHandler.h"
#include "platform/Microphone.h"

#include <QDateTime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zelvan::Monitor {

class Microhone : public Capture, public MicrophoneAccessTarget {
    Q_OBJECT
public:
    using Session = platform::MicrophoneCapture::Session;
    using Buffer = platform::AudioBuffer;

    static Microhone& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Microhone* instance);
    Microhone();
    // Stops its test timer and its capture; buffers, conversions and answers that arrive later
    // are dropped.
    ~Microhone() override;

    // Set by the pre-exam checks when the instructor admits the student without microphone.
    bool microphoneWaived = false;

    std::deque<Buffer> bufferList;
    std::vector<float> thresholdList;
    std::optional<float> maximumThresholdLevel;
    std::int64_t currentSplitCount = 0;
    std::int64_t currentCheatingRecord = 0;
    std::int64_t numberOfSamples = 0;
    std::vector<float> thresholdBufferList;
    std::int64_t last30BuffersCount = 0;
    std::int64_t samplePerBuffer = 0;
    // Scheduler time of the last loud check of the open attempt; cleared when an attempt opens.
    std::optional<Scheduler::Clock::time_point> lastRecord;
    std::shared_ptr<Session> captureSession;

    // The microphone check: success when the level reaches 2.5 within 10 s, or is at least 1.0
    // then; otherwise "Your Mic is not working". The capture stops afterwards.
    void turnOnAndTest(std::function<void(std::optional<QString>)> completion) override;
    // The exam's start: marks the monitor on and restarts the capture of the check, when there
    // is one (without a check no sound is captured).
    void startCapture();
    // Writes the final piece of an open attempt.
    bool endCheating(const std::optional<QString>& desc = std::nullopt) override;

    // The detection step for one buffer (main queue).
    void detect(const Buffer& buffer);

    // Final pieces written but not yet answered by the server (the end waits for them).
    int finalPiecesInFlight() const { return finalInFlight_; }
    // The same for the shared monitor, without making one.
    static int finalPiecesOwed();
    // Pieces sent to the server since start (statistics).
    int piecesSent() const { return piecesSent_; }

protected:
    bool sessionRunning() const override { return captureSession && captureSession->isRunning(); }
    void stopSession() override { captureSession->stop(); }

private:
    std::optional<QString> startSession();
    void trimQuiet();
    void writePiece(bool final);
    void pieceWritten(const QString& file, bool final, const QDateTime& start, const QDateTime& end);
    void pieceDone(bool final);
    QString pieceFolder();

    std::optional<Scheduler::Clock::time_point> openedAt_; // scheduler time of the attempt's start
    std::optional<Scheduler::Clock::time_point> pieceStartedAt_;
    // Buffers heard since the sound of the open attempt was last loud: the quiet tail.
    std::size_t buffersSinceLoud_ = 0;
    std::optional<TimerId> testTimer_;
    std::uint64_t generation_ = 0; // buffers of an earlier run are dropped
    std::int64_t pieceNumber_ = 0;
    int finalInFlight_ = 0;
    int piecesSent_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on the main thread
};

// A WAV file of mono 32-bit integer PCM at the buffers' rate. False with the reason when it
// cannot be written.
bool writeWav(const QString& path, const std::deque<platform::AudioBuffer>& buffers, QString* error);

} // namespace zelvan::Monitor
