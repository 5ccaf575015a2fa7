#pragma once
// A private PulseAudio daemon for the microphone tests: its own runtime folder and socket
// (PULSE_SERVER points at it while the object lives), a null sink, and two pipe sources fed
// from FIFOs: "zelvan_mic" (described "Test Microphone") and "zelvan_line" ("Line In").
// A pipe source delivers what is written at once and nothing while nobody writes, so feed()
// paces the sound in real time.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace zelvan::test {

class PulseDaemon {
public:
    PulseDaemon();
    ~PulseDaemon();
    // Empty when the daemon runs, else why it could not start (ZELVAN_SERVICE_MISSING).
    QString failure() const { return failure_; }
    QString server() const { return server_; }
    QString micFifo() const { return dir_.filePath("mic.fifo"); }
    QString lineFifo() const { return dir_.filePath("line.fifo"); }

    // Plays a sound file into the microphone's FIFO at its own pace (ffmpeg -re), as 8 kHz mono
    // 16-bit samples; returns at once. stopFeeding() ends it.
    void feed(const QString& file, double gain = 1.0);
    void stopFeeding();
    bool feeding() const;

private:
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> daemon_;
    std::unique_ptr<QProcess> feeder_;
    QString server_;
    QString failure_;
    QByteArray oldServer_;
    bool hadServer_ = false;
};

} // namespace zelvan::test
