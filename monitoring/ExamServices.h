#pragma once
// Services the exam session drives but does not own: the two warning sounds and the
// screen recorder's last five minutes. Each sits behind a small interface so that the
// session can run without an audio device or a recorder.

#include <QString>
#include <memory>

class QSoundEffect;

namespace zelvan {

// Plays a short application sound by resource name ("submit", "5min_alert").
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const QString& name) = 0;
};

// Qt Multimedia player over the application's sound resources (<name>.wav, else <name>.mp3).
class QtSoundPlayer final : public SoundPlayer {
public:
    QtSoundPlayer();
    ~QtSoundPlayer() override;
    void play(const QString& name) override;
    // Resource file of a sound name; empty when the application has none.
    static QString soundFile(const QString& name);

    // The sound last asked for: none (not found), still loading, decoded and playing (whether
    // the machine has an audio output or not), or failed (unreadable; logged).
    enum class State { none, loading, ready, failed };
    State state() const;

private:
    std::unique_ptr<QSoundEffect> effect_;
};

// The screen recorder as the exam session sees it.
class LastMinutesRecorder {
public:
    virtual ~LastMinutesRecorder() = default;
    // Starts the recording of the exam's last five minutes.
    virtual void startLastFiveMinutes() = 0;
};

}  // namespace zelvan
