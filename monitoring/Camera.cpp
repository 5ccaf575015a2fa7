#include "Camera.h"

#include "Exam.h"
#include "FFMPEG.h"
#include "TitleFrame.h"
#include "core/FaultEpisode.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "face/FaceMatcher.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace zelvan::Monitor {

namespace {

// A disk that takes no more pictures fails every tick: the log names it once per episode.
FaultEpisode& evidenceWriteFault() {
    static FaultEpisode episode(QStringLiteral("Camera evidence pictures saved again"));
    return episode;
}
FaultEpisode& streamSendFault() {
    static FaultEpisode episode(QStringLiteral("Camera stream pictures sent again"));
    return episode;
}
FaultEpisode& streamWriteFault() {
    static FaultEpisode episode(QStringLiteral("Camera stream pictures saved again"));
    return episode;
}

void printLine(const QString& text) {
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

double seconds(Scheduler::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

Camera::Camera() : Capture(Device::camera, EvidenceKind::visual) {}

Camera::~Camera() {
    *alive_ = false;
    cancelTimer(cheatingTimer);
    cancelTimer(streamingTimer);
    cancelTimer(framePoll_);
    cancelTimer(retryTimer_);
    if (captureSession)
        captureSession->stop();
}

static Camera* g_installedCamera = nullptr;

void Camera::setShared(Camera* instance) { g_installedCamera = instance; }

Camera& Camera::shared() {
    if (g_installedCamera) return *g_installedCamera;
    // Without the application's services: one built on first use, left to the end of the process.
    static Camera* builtIn = new Camera();
    return *builtIn;
}

void Camera::resetCounters() {
    noFaceCount = 0;
    multipleFacesCount = 0;
}

// ------------------------------------------------------------------------ turn-on

void Camera::turnOn(std::function<void(std::shared_ptr<Session>)> completion) {
    if (Exam::shared().isEnd) {
        stop();
        return;
    }
    if (captureSession) {
        if (!captureSession->isRunning()) {
            if (auto error = captureSession->start())
                return turnOnFailed(*error);
            isOn = true;
        }
        // Ready once the camera delivers: the last frame of an earlier run (a face check that
        // stopped the camera) stays readable, but is no picture of now.
        cancelTimer(framePoll_);
        framePoll_ = Scheduler::shared().every(Millis(300), [this, completion] {
            if (!captureSession || !captureSession->capture().fresh(platform::cameraFrameMaxAge))
                return;
            cancelTimer(framePoll_);
            if (completion)
                completion(captureSession);
            run();
        });
        return;
    }
    auto session = platform::cameraSession();
    if (auto error = session->start())
        return turnOnFailed(*error);
    captureSession = session;
    canOn = true;
    if (completion)
        completion(captureSession);
    isOn = true;
    run();
}

void Camera::turnOnFailed(const QString& error) {
    printLine("Can't turn on camera: " + error);
    lastTurnOnError_ = error;
    cancelTimer(retryTimer_);
    retryTimer_ = Scheduler::shared().after(Millis(2000), [this] {
        retryTimer_.reset();
        run();
    });
}

void Camera::turnOnForAccess(std::function<void(std::shared_ptr<Session>)> ready,
                             std::function<void(const QString&)> failed) {
    if (Exam::shared().isEnd)
        return failed(QStringLiteral("The exam has ended"));
    // A new session reports at once; the request waits for its first frame as well.
    const bool existed = captureSession != nullptr;
    lastTurnOnError_.reset();
    turnOn([ready, existed](std::shared_ptr<Session> session) {
        if (existed)
            return ready(session);
        auto poll = std::make_shared<std::optional<TimerId>>();
        *poll = Scheduler::shared().every(Millis(300), [session, ready, poll] {
            if (!session->capture().fresh(platform::cameraFrameMaxAge))
                return;
            Scheduler::shared().cancel(**poll);
            ready(session);
        });
    });
    if (lastTurnOnError_)
        failed(*lastTurnOnError_);
}

void Camera::run() {
    if (cameraWaived)
        return;
    if (Exam::shared().isEnd)
        return;
    // On means delivering: a session that another reader stopped (the face capture stops the
    // camera once its picture is taken) is started again, never checked frozen.
    if (isOn && !sessionRunning())
        isOn = false;
    if (isOn) {
        // Checks belong to the exam: the camera turned on for the pre-exam face capture does
        // not open attempts before the exam runs.
        if (!cheatingTimer && Exam::shared().isRunning)
            cheatingTimer = Scheduler::shared().every(Millis(1000), [this] { checkingTick(); });
        return;
    }
    turnOn(nullptr);
}

void Camera::stop() {
    ++generation_;
    cancelTimer(framePoll_);
    cancelTimer(retryTimer_);
    // The attempt open at the end keeps its description (and its row, even when the capture
    // had already stopped under the monitor).
    if (isCheatRecordStarted)
        closeAttempt();
    Capture::stop();
    // Also when the capture had stopped under the monitor: no tick may start it again.
    cancelTimer(cheatingTimer);
    cancelTimer(streamingTimer);
    resetCounters();
}

void Camera::closeAttempt() {
    endCheating(faceCheatingDesc ? faceCheatingDesc : openedFor_);
    clearEpisodeFields();
}

void Camera::clearEpisodeFields() {
    faceCheatingIntervalSeconds = 0;
    faceMatchingIntervalSeconds = 0;
    facesMatched.clear();
    facesMatchedCounter = 0;
    faceCheatingDesc.reset();
    faceRecordStartedAt.reset();
    openedFor_.reset();
}

void Camera::resetForNewLaunch() {
    ++generation_;
    if (isCheatRecordStarted)
        closeAttempt();
    cancelTimer(cheatingTimer);
    clearEpisodeFields();
    resetCounters();
    canOn = false;
}

// ------------------------------------------------------------------------ frames

std::variant<QImage, AppError> Camera::latestFrame() const {
    return latestFrame(0);
}

std::variant<QImage, AppError> Camera::latestFrame(int width) const {
    // A frame older than a few seconds is no frame: the camera stopped delivering. With a width,
    // decoded at that width (a camera's JPEG at a reduced scale), not in full first.
    const auto frame = platform::freshCameraFrame(width);
    if (!frame)
        return AppError::custom(QStringLiteral("Current Buffer is nil"));
    if (frame->isNull())
        return AppError::custom(QStringLiteral("Cannot get image buffer!"));
    if (width > 0 && frame->width() != width)
        return frame->scaledToWidth(width, Qt::SmoothTransformation);
    return *frame;
}

// ------------------------------------------------------------------------ checking

void Camera::checkingTick() {
    if (Exam::shared().isEnd) {
        cancelTimer(cheatingTimer);
        stop();
        endCheating(std::nullopt);
        return;
    }
    // The session stopped under the monitor (another reader stopped it): started again.
    if (captureSession && !captureSession->isRunning()) {
        if (auto error = captureSession->start())
            printLine("Can't turn on camera: " + *error);
    }
    // A frame older than a few seconds is no frame (unplugged or hung camera, which the capture
    // opens again meanwhile): nothing is matched against an old picture.
    const auto frame = platform::freshCameraFrame();
    if (!frame || frame->isNull()) {
        printLine(QStringLiteral("Can't capture photo image!"));
        return;
    }
    const QList<OpenCV::Face> faces = cameraFaces(*frame);
    if (faces.size() == 1) {
        if (!Response::shared().faceImage()) {
            FaceMatcher::prepareReferenceFace();
            matchSucceeded(true);
            noFaceCount = 0;
            multipleFacesCount = 0;
            return;
        }
        noFaceCount = 0;
        matchStep(*frame, faces.first());
    } else if (faces.isEmpty()) {
        warningTick(Warning::noFace);
        evidence(false, false, false);
    } else {
        warningTick(Warning::multipleFaces);
        evidence(false, false, true);
    }
}

void Camera::matchStep(const QImage& frame, const OpenCV::Face& face) {
    if (facesMatched.size() < 9 && !pieceRuns())
        ++facesMatchedCounter;
    if (facesMatchedCounter > 18)
        return;
    if (!pieceRuns() && facesMatchedCounter % 2 == 1)
        return;
    const std::uint64_t generation = generation_;
    FaceMatcher::match(
        frame, face,
        [this, alive = alive_, generation] {
            if (*alive && generation == generation_)
                matchSucceeded(false);
        },
        [this, alive = alive_, generation](const AppError&) {
            if (*alive && generation == generation_)
                matchFailed();
        });
}

void Camera::matchSucceeded(bool) {
    cancelTimer(cheatingTimer);
    noFaceCount = 0;
    multipleFacesCount = 0;
    facesMatchedCounter = 0;
    facesMatched.clear();
    if (isCheatRecordStarted) {
        faceMatchingIntervalSeconds += 1000;
        if (faceMatchingIntervalSeconds >= 3000) {
            faceMatchingIntervalSeconds = 0;
            faceCheatingIntervalSeconds = 0;
            endCheating(faceCheatingDesc);
            faceRecordStartedAt.reset();
            faceCheatingDesc.reset();
            openedFor_.reset();
        } else {
            evidence(true, false, false);
        }
    } else {
        faceCheatingIntervalSeconds = 0;
    }
    run();
}

void Camera::matchFailed() {
    if (!pieceRuns()) {
        warningTick(Warning::multipleFaces);
        if (facesMatched.size() < 9) {
            facesMatched.append(false);
            run();
            return;
        }
    }
    evidence(false, true, false);
    run();
}

void Camera::warningTick(Warning kind) {
    const bool removePerson = Response::shared().event().removePerson;
    Host& host = this->host();
    const auto warn = [&host](int warning) {
        if (host.isDashboardShown())
            host.showWarning(warning);
    };
    if (!pieceRuns()) {
        if (kind == Warning::noFace) {
            noFaceCount += 1;
            multipleFacesCount = 0;
            if (removePerson) {
                if (noFaceCount == 6)
                    warn(0);
                else if (noFaceCount == 10)
                    warn(3);
            } else if (noFaceCount == 6) {
                warn(3);
            }
        } else {
            multipleFacesCount += 1;
            noFaceCount = 0;
            if (multipleFacesCount == 6)
                warn(3);
        }
        return;
    }
    if (removePerson && noFaceCount >= 10) {
        noFaceCount += 1;
        if (noFaceCount == 20)
            host.endExam(std::nullopt);
    }
}

void Camera::evidence(bool matched, bool notMatched, bool multiple) {
    if (faceMatchingIntervalSeconds > 0 && !matched) {
        if (faceMatchingIntervalSeconds < 10000) {
            faceMatchingIntervalSeconds += 1000;
            return;
        }
        faceMatchingIntervalSeconds = 0;
    }
    if (!notMatched && !isCheatRecordStarted) {
        faceCheatingIntervalSeconds += 1000;
        if (faceCheatingIntervalSeconds < 10000)
            return;
    }
    faceCheatingIntervalSeconds = 0;
    const bool opened = startCheating();
    if (opened)
        openedFor_ = notMatched ? QStringLiteral("Face not Matched")
                     : multiple ? QStringLiteral("Multiple faces detected")
                                : QStringLiteral("No person and no face detected");
    auto frame = latestFrame(900);
    if (auto* error = std::get_if<AppError>(&frame)) {
        ZLOG("error: " + error->message);
        pictureNotStored(opened);
        return;
    }
    // Pictures of a video have an even height (the encoder refuses odd sizes).
    const QImage picture = FFMPEG::scaledForVideo(std::get<QImage>(frame), 900);
    const QString folder = this->folder();
    if (folder.isEmpty() || !QDir(folder).exists()) {
        ZLOG(QStringLiteral("unable to create destination to save image files!"));
        pictureNotStored(opened);
        return;
    }
    const QString imagePath =
        QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(currentCheatingImageCount));
    if (!Utility::writeImageFile(picture, imagePath, "JPG")) {
        evidenceWriteFault().met("Failed to save image: " + imagePath);
        pictureNotStored(opened, imagePath);
    } else {
        evidenceWriteFault().cleared();
    }

    const auto now = Scheduler::shared().now();
    if (pieceRuns()) {
        if (!faceCheatingDesc) {
            faceCheatingDesc = notMatched ? QStringLiteral("Face not Matched")
                               : multiple ? QStringLiteral("Multiple faces detected")
                                          : QStringLiteral("No person and no face detected");
        }
        if (seconds(now - *faceRecordStartedAt) >= 180) {
            currentCheatingImageCount = 24;
            splitCheating();
            faceRecordStartedAt = now;
        }
    }
    if (!opened)
        return;
    TitleFrame::write(folder, picture.size(),
                      TitleFrame::label(QStringLiteral("Face_cheat_"), currentCheatingAttempt));
    faceRecordStartedAt = now;
    FFMPEG(imagePath).asEvidence().recompressJPEG(true, [notMatched, multiple](std::optional<QString> copy) {
        if (!copy) {
            ZLOG(QStringLiteral("Encrypting image failed"));
            return;
        }
        const QString file = *copy;
        Network::Que::shared().que(Router::Notification::Upload::face(file, notMatched, multiple),
                                   [file](bool ok) {
                                       if (ok)
                                           FFMPEG::removeScrambledCopy(file);
                                   });
    });
}

// ------------------------------------------------------------------------ streaming

void Camera::startStreaming() {
    // The stream runs once the camera was turned on, even before its first frame: a camera
    // that never delivers one streams one black picture instead.
    if (streamingTimer || !captureSession)
        return;
    streamingTimer = Scheduler::shared().every(Millis(1000), [this] { streamTick(); });
}

void Camera::stopStreaming() {
    cancelTimer(streamingTimer);
}

void Camera::streamTick() {
    if (!streamSwitch) {
        stopStreaming();
        return;
    }
    auto frame = latestFrame(200);
    if (auto* error = std::get_if<AppError>(&frame)) {
        ZLOG("Error[capture_stream_camera_image]: " + error->message);
        if (isBlackImageSent)
            return;
        isBlackImageSent = true;
        QImage black(200, 100, QImage::Format_RGB32);
        black.fill(Qt::black);
        sendStreamPicture(black);
        return;
    }
    sendStreamPicture(std::get<QImage>(frame));
}

void Camera::sendStreamPicture(const QImage& picture) {
    const QString folder =
        ensureDirectory(QDir(GlobalConstants::eventFolder(Response::shared().event().eventName))
                            .filePath("streamings/camera"));
    if (folder.isEmpty() || !QDir(folder).exists()) {
        ZLOG(QStringLiteral("Camera: Cannot create stream url!"));
        return;
    }
    const QString file = FFMPEG::streamPicturePath(
        folder, QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_H_m_s")) + ".jpg");
    if (file.isEmpty() || !Utility::writeImageFile(picture, file, "JPG")) {
        streamWriteFault().met("Failed to save image: " + file);
        if (!file.isEmpty()) FFMPEG::removeStreamPicture(file);
        return;
    }
    streamWriteFault().cleared();
    FFMPEG(file).recompressJPEG(false, [file](std::optional<QString>) {
        Network::sendWithRetries(Network::request(Router::Notification::Upload::camera(file)),
                                 [file](const SendResult& result) {
                                     // While the server does not answer, its outage is in
                                     // the log once; the stream does not repeat it every second,
                                     // nor a refusal (a proxy's error page) that lasts.
                                     if (result.ok())
                                         streamSendFault().cleared();
                                     else if (!Network::outage().active())
                                         streamSendFault().met("stream sent error: " + result.error);
                                     QFile picture(file);
                                     if (picture.exists() && !picture.remove())
                                         ZLOG("Error removing stream cam file: " + picture.errorString());
                                     FFMPEG::removeStreamPicture(file);
                                 });
    });
}

} // namespace zelvan::Monitor
