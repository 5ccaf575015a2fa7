#pragma once
// The camera monitor: looks at the student's face once a second during the exam, opens a
// "Visual" attempt when nobody, several people or somebody else stays in view, keeps its
// evidence pictures, warns the student, can remove a student who stays away, and streams a
// small camera picture while the instructor watches. It reads the process's one shared
// camera capture (the face capture, the recorders and the screen's corner picture read it too).

#include "monitoring/MonitorHost.h"
#include "Capture.h"
#include "core/AppError.h"
#include "face/OpenCV.h"
#include "monitoring/PermissionHandler.h"
#include "platform/Camera.h"

#include <QImage>
#include <QList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace zelvan::Monitor {

class Camera : public Capture, public CameraAccessTarget, public Hosted {
    Q_OBJECT
public:
    using FaceVerificationStatus = zelvan::FaceVerificationStatus;
    using Session = platform::CameraCapture::Session;

    static Camera& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Camera* instance);
    Camera();
    // Stops its timers and its capture; match outcomes and frames that arrive later are dropped.
    ~Camera() override;

    // Set by the pre-exam checks when the instructor admits the student without camera.
    bool cameraWaived = false;
    // Consecutive checking ticks without a face / with several faces.
    double noFaceCount = 0;
    double multipleFacesCount = 0;
    // The instructor's stream switch (set from the channel's "stream" messages).
    bool streamSwitch = false;

    bool isBlackImageSent = false;
    double faceCheatingIntervalSeconds = 0; // thousandths of a second, +1000 per tick
    double faceMatchingIntervalSeconds = 0;
    QList<bool> facesMatched;
    std::int64_t facesMatchedCounter = 0;
    std::optional<QString> faceCheatingDesc;
    bool canOn = false;
    std::optional<Scheduler::Clock::time_point> faceRecordStartedAt; // scheduler time
    std::shared_ptr<Session> captureSession;

    // Starts the capture (creating the session on first use). A new session: completion at
    // once, then run(). An existing one: started when stopped, completion once frames arrive.
    void turnOn(std::function<void(std::shared_ptr<Session>)> completion);
    // Checking: nothing while waived or after the end; turns the camera on when it is off;
    // starts the one-second checking tick while the exam runs.
    void run() override;
    // The presence message's "camera": the capture exists and runs, or it was once started
    // successfully (canOn).
    bool isOnForPresence() const { return sessionRunning() || canOn; }
    // Also closes an open attempt with its description and stops the checking and streaming
    // ticks, whether the capture still ran or not.
    void stop() override;
    // A new launch: the episode state of the earlier exam (an attempt still open is closed with
    // its row first; accumulators, counters, mismatches, description, piece start) is gone, and
    // a late match outcome of the earlier exam is dropped.
    void resetForNewLaunch();

    // The one-second stream of small pictures.
    void startStreaming();
    void stopStreaming();

    // The latest frame scaled to width (height in proportion), or "Current Buffer is nil" /
    // "Cannot get image buffer!".
    std::variant<QImage, AppError> latestFrame(int width) const;
    // The same at the frame's own size.
    std::variant<QImage, AppError> latestFrame() const;

    // The pre-exam camera request: ready once frames arrive.
    void turnOnForAccess(std::function<void(std::shared_ptr<Session>)> ready,
                         std::function<void(const QString&)> failed) override;

    // One checking tick (the timer's step).
    void checkingTick();

protected:
    bool sessionRunning() const override { return captureSession && captureSession->isRunning(); }
    void stopSession() override { captureSession->stop(); }
    void resetCounters() override;

private:
    void turnOnFailed(const QString& error);
    // Matches the one face of the frame, found by the tick's detection, against the reference.
    void matchStep(const QImage& frame, const OpenCV::Face& face);
    void matchSucceeded(bool withoutMatch);
    void matchFailed();
    enum class Warning { noFace, multipleFaces };
    void warningTick(Warning kind);
    void evidence(bool matched, bool notMatched, bool multiple);
    void streamTick();
    void sendStreamPicture(const QImage& picture);
    bool pieceRuns() const { return faceRecordStartedAt.has_value(); }
    // Ends the open attempt with faceCheatingDesc, or (when no picture of a running piece set
    // one yet) with the reason it was opened for, and clears the attempt's fields.
    void closeAttempt();
    void clearEpisodeFields();

    std::optional<TimerId> framePoll_;
    std::optional<TimerId> retryTimer_;
    std::optional<QString> lastTurnOnError_;
    // The description of the reason the open attempt was opened for.
    std::optional<QString> openedFor_;
    // Advanced by stop(): match outcomes of an earlier run are dropped.
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on the main thread
};

} // namespace zelvan::Monitor
