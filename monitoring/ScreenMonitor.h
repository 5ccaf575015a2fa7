#pragma once
// The screen recorder (a screenshot every 4 s, a video piece every 3 minutes), the screen
// stream (one small screenshot a second while the instructor watches) and the monitor mosaic
// (screen, camera and companion phone in one 300 x 260 picture a second).

#include "monitoring/MonitorHost.h"
#include "ExamServices.h"
#include "core/FaultEpisode.h"
#include "core/Scheduler.h"

#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zelvan::Monitor {

// The latest camera frame for the recording picture's corner and the mosaic; a null image
// when there is none.
using CameraFrameSource = std::function<QImage()>;

class Screen : public Hosted {
public:
    static Screen& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Screen* instance);
    Screen() = default;
    // Stops the recording and streaming timers; a piece still composing finishes on its own.
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    std::optional<TimerId> timer;
    std::int64_t seconds = 0;
    std::int64_t currentSession = 0;
    std::int64_t currentImageIndex = 0;
    std::optional<TimerId> streamingTimer;
    QSize lastImageSize;

    // Where the corner picture comes from; without one, the shared camera capture's latest frame.
    CameraFrameSource cameraFrame;

    // Whole exam (`full`): starts at once. Last five minutes: installed as the exam's
    // last-minutes recorder, which starts it when 300 s are left (at once when the running
    // exam has 300 s or less left already). Nothing otherwise.
    void startForEvent();

    void startRecording();
    // Stops both timers, composes and uploads the current piece, then calls the completion.
    void stopRecording(std::function<void()> completion);
    // The 4-second recording tick.
    void didTimerRunning();

    void startStreaming();
    void stopStreaming();
    void streamStep();

    // Stores the recording picture of the current index; the error text on failure.
    std::optional<QString> storeRecordingImage();

    // The recording picture: the screen at width 900 (even height), the camera frame at width
    // 200 in the bottom-right corner (skipped without one), the date "dd/MM/yyyy HH:mm:ss" in
    // white from x 700, 12 above the bottom. Null when the screen picture cannot be scaled.
    static QImage recordingPicture(const QImage& screen, const QImage& camera, const QDateTime& now);
    // The corner and the date of the recording picture, drawn over a 900-wide screen picture.
    static void stampRecordingPicture(QImage& picture, const QImage& camera, const QDateTime& now);
    // The stream picture: the screen at width 900 (black when it cannot be scaled), without
    // camera corner and without text.
    static QImage streamPicture(const QImage& screen);

    // "Record_screen_0003.mp4".
    static QString pieceName(std::int64_t session);
    QString pieceFolder() const;

    // Recording pictures that cannot be stored (a full disk, no screen): once in the log per episode.
    static FaultEpisode& recordingFault();

private:
    void presentError(const QString& message);
    QImage picture_;  // the recording picture's buffer, kept from tick to tick
};

// Installs into the exam: starts the shared screen recorder at 300 s left.
class ScreenLastMinutesRecorder final : public LastMinutesRecorder {
public:
    void startLastFiveMinutes() override {
        // A recording that already runs goes on (a restart would write over its pictures).
        if (!Screen::shared().timer) Screen::shared().startRecording();
    }
};

class MonitorStream {
public:
    static MonitorStream& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(MonitorStream* instance);
    MonitorStream() = default;
    // Stops the stream's timer.
    ~MonitorStream();
    MonitorStream(const MonitorStream&) = delete;
    MonitorStream& operator=(const MonitorStream&) = delete;

    std::int64_t currentFile = 0;
    std::optional<TimerId> streamingTimer;

    CameraFrameSource cameraFrame;
    // The companion phone's latest picture (empty: none).
    std::function<QByteArray()> phoneImage;

    void start();
    void stop();
    void step();

    // The 300 x 260 mosaic: screen 200 x 200 at the top left, camera 100 x 100 at the top right,
    // phone 100 x 100 below it, the student's name 30 above the bottom. Missing pictures leave
    // their area black.
    static QImage mosaic(const QImage& screen, const QImage& camera, const QImage& phone,
                         const QString& name);

private:
    QImage cameraPicture() const;
};

}  // namespace zelvan::Monitor
