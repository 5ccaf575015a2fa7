#include "EvidenceRecovery.h"
#include "ScreenMonitor.h"

#include "Camera.h"
#include "Exam.h"
#include "FFMPEG.h"
#include "MonitorHost.h"
#include "ScreenService.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "platform/Camera.h"
#include "platform/ImageOps.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QPainter>
#include <variant>

namespace zelvan::Monitor {

using namespace std::chrono_literals;

namespace {

constexpr int cameraWidth = 200;

// The corner picture: the latest frame of the one camera capture that the camera monitor, the face
// capture and the recorders share (never a second open of the device). Empty while the camera has
// delivered nothing lately (a stopped camera's last picture is not shown as if live).
// Decoded at the corner's width.
QImage sharedCameraFrame() {
    const auto frame = platform::freshCameraFrame(cameraWidth);
    return frame ? *frame : QImage();
}

QFont stampFont() {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(20);  // 20 points of a 72-dpi bitmap
    return font;
}

// The date text with its baseline `fromBottom` above the picture's bottom edge.
void drawStamp(QPainter& painter, const QSize& size, int x, int fromBottom, const QString& text) {
    painter.setFont(stampFont());
    painter.setPen(Qt::white);
    painter.drawText(QPointF(x, size.height() - fromBottom), text);
}

// The camera picture at the corner's width, height in proportion, at the bottom-right corner.
void drawCameraCorner(QPainter& painter, const QSize& size, const QImage& camera) {
    if (camera.isNull() || camera.width() <= 0) return;
    const int height = qRound(double(camera.height()) * cameraWidth / camera.width());
    platform::drawScaled(
        painter, QRect(size.width() - cameraWidth, size.height() - height, cameraWidth, height), camera);
}

QString stampText(const QDateTime& now) { return now.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }

QString eventName() { return Response::shared().event().eventName; }

}  // namespace

// ---------------------------------------------------------------------------- Screen

static Screen* g_installedScreen = nullptr;

void Screen::setShared(Screen* instance) { g_installedScreen = instance; }

Screen& Screen::shared() {
    if (g_installedScreen) return *g_installedScreen;
    // Without the application's services: one built on first use, left to the end of the process.
    static Screen* builtIn = new Screen();
    return *builtIn;
}

Screen::~Screen() {
    if (timer) Scheduler::shared().cancel(*timer);
    if (streamingTimer) Scheduler::shared().cancel(*streamingTimer);
}

void Screen::startForEvent() {
    using RecordingType = Response::ClosetEvent::RecordingType;
    switch (Response::shared().event().recordingType) {
    case RecordingType::full: startRecording(); break;
    case RecordingType::last5Minutes: {
        Exam& exam = Exam::shared();
        exam.setScreenRecorder(std::make_shared<ScreenLastMinutesRecorder>());
        // An exam that started with five minutes or less left is in its last five minutes now.
        if (exam.isRunning && exam.time && *exam.time > 0 && *exam.time <= 300) startRecording();
        break;
    }
    case RecordingType::none: break;
    }
}

void Screen::startRecording() {
    currentImageIndex = 24;
    seconds = 0;
    if (timer) Scheduler::shared().cancel(*timer);
    timer = Scheduler::shared().every(4000ms, [this] { didTimerRunning(); });
}

FaultEpisode& Screen::recordingFault() {
    static FaultEpisode episode(QStringLiteral("Screen recording pictures stored again"));
    return episode;
}

QString Screen::pieceName(std::int64_t session) {
    return QStringLiteral("Record_screen_%1.mp4").arg(session, 4, 10, QLatin1Char('0'));
}

QString Screen::pieceFolder() const {
    const QString folder = ensureDirectory(QDir(GlobalConstants::recordingsFolder(eventName()))
                                               .filePath(QStringLiteral("screen%1").arg(currentSession)));
    // The piece's pictures become its video even when the program dies before the piece ends.
    EvidenceRecovery::notePiece(folder, pieceName(currentSession));
    return folder;
}

void Screen::stopRecording(std::function<void()> completion) {
    if (streamingTimer) Scheduler::shared().cancel(*streamingTimer);
    streamingTimer.reset();
    if (timer) Scheduler::shared().cancel(*timer);
    timer.reset();
    const QString folder = pieceFolder();
    if (folder.isEmpty()) {
        if (completion) completion();
        return;
    }
    FFMPEG(folder).makeVideo(pieceName(currentSession), [completion](std::optional<QString>) {
        if (completion) completion();
    });
}

void Screen::didTimerRunning() {
    const bool pieceFull = seconds == 176;
    seconds += 4;
    if (pieceFull) {
        const QString folder = pieceFolder();
        if (!folder.isEmpty()) FFMPEG(folder).makeVideo(pieceName(currentSession), nullptr);
        currentImageIndex = 24;
        seconds = 0;
        ++currentSession;
        return;
    }
    ++currentImageIndex;
    if (const auto error = storeRecordingImage()) {
        // The composer reads the pictures as an unbroken sequence: a number without its picture
        // would cut the video there, so the next picture takes this number.
        --currentImageIndex;
        recordingFault().met("Screen recording picture not stored: " + *error);
        presentError(*error);
        return;
    }
    recordingFault().cleared();
}

std::optional<QString> Screen::storeRecordingImage() {
    const QString folder = pieceFolder();
    if (folder.isEmpty()) return QStringLiteral("Unable to save captured image!");
    const QString path = QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(currentImageIndex));
    // One picture buffer for every tick: the screen is scaled into it, the corner and the date
    // drawn over it, and the JPEG written from it.
    if (!ScreenService::shared().captureForVideo(picture_))
        return QStringLiteral("Unable to catpure screen Image");
    stampRecordingPicture(picture_, cameraFrame ? cameraFrame() : sharedCameraFrame(),
                          QDateTime::currentDateTime());
    lastImageSize = picture_.size();
    if (!platform::saveJpeg(picture_, path))
        return QStringLiteral("Unable to overlap screen and camera images!");
    return std::nullopt;
}

void Screen::presentError(const QString& message) {
    // Every failing tick reports; the exam screen keeps one alert open at a time.
    host().showScreenCaptureError(message);
}

QImage Screen::recordingPicture(const QImage& screen, const QImage& camera, const QDateTime& now) {
    QImage picture =
        platform::scaledSmoothly(screen, FFMPEG::videoPictureSize(screen.size(), ScreenService::videoWidth));
    if (picture.isNull()) return {};
    stampRecordingPicture(picture, camera, now);
    return picture;
}

void Screen::stampRecordingPicture(QImage& picture, const QImage& camera, const QDateTime& now) {
    QPainter painter(&picture);
    drawCameraCorner(painter, picture.size(), camera);
    drawStamp(painter, picture.size(), ScreenService::videoWidth - cameraWidth, 12, stampText(now));
    painter.end();
}

QImage Screen::streamPicture(const QImage& screen) {
    // The screen alone: no camera corner and no date over what the student sees.
    const QSize size = FFMPEG::videoPictureSize(screen.size(), ScreenService::videoWidth);
    QImage picture = platform::scaledSmoothly(screen, size);
    if (picture.isNull()) {
        picture = QImage(size.isValid() ? size : QSize(ScreenService::videoWidth, 506), QImage::Format_RGB32);
        picture.fill(Qt::black);
    }
    return picture;
}

void Screen::startStreaming() {
    if (streamingTimer) return;
    streamingTimer = Scheduler::shared().every(1000ms, [this] { streamStep(); });
}

void Screen::stopStreaming() {
    if (streamingTimer) Scheduler::shared().cancel(*streamingTimer);
    streamingTimer.reset();
}

void Screen::streamStep() {
    const QString folder =
        ensureDirectory(GlobalConstants::eventFolder(eventName()) + QStringLiteral("/streamings/screen0"));
    if (folder.isEmpty()) {
        ZLOG("Cannot create stream url!");
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QString path =
        FFMPEG::streamPicturePath(folder, now.toString(QStringLiteral("yyyy-MM-dd_H_m_s")) + ".jpg");
    const QImage shot = ScreenService::shared().capture();
    if (path.isEmpty() || !platform::saveJpeg(streamPicture(shot), path)) {
        if (!path.isEmpty()) FFMPEG::removeStreamPicture(path);
        return;
    }
    FFMPEG(path).recompressJPEG(false, [path](std::optional<QString>) {
        const Router::Route route(Router::Notification::Upload::screen(path));
        Network::sendWithRetries(Network::request(route), [path](const SendResult& result) {
            // While the server does not answer, its outage is in the log once.
            if (!result.ok() && !Network::outage().active())
                ZLOG("stream screen sent error: " + result.error);
            QFile file(path);
            if (!file.remove() && file.exists())
                ZLOG("Error removing stream screen file: " + file.errorString());
            FFMPEG::removeStreamPicture(path);
        });
    });
}

// ---------------------------------------------------------------------------- MonitorStream

static MonitorStream* g_installedMonitorStream = nullptr;

void MonitorStream::setShared(MonitorStream* instance) { g_installedMonitorStream = instance; }

MonitorStream& MonitorStream::shared() {
    if (g_installedMonitorStream) return *g_installedMonitorStream;
    // Without the application's services: one built on first use, left to the end of the process.
    static MonitorStream* builtIn = new MonitorStream();
    return *builtIn;
}

MonitorStream::~MonitorStream() {
    if (streamingTimer) Scheduler::shared().cancel(*streamingTimer);
}

void MonitorStream::start() {
    if (streamingTimer) return;
    streamingTimer = Scheduler::shared().every(1000ms, [this] { step(); });
}

void MonitorStream::stop() {
    currentFile = 0;
    if (streamingTimer) Scheduler::shared().cancel(*streamingTimer);
    streamingTimer.reset();
    QDir(GlobalConstants::monitorFolder(eventName())).removeRecursively();
}

QImage MonitorStream::mosaic(const QImage& screen, const QImage& camera, const QImage& phone,
                             const QString& name) {
    QImage canvas(300, 260, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    QPainter painter(&canvas);
    // The layout is given from the bottom-left corner; these are the same places from the top.
    platform::drawScaled(painter, QRect(0, 0, 200, 200), screen);
    platform::drawScaled(painter, QRect(200, 0, 100, 100), camera);
    platform::drawScaled(painter, QRect(200, 100, 100, 100), phone);
    drawStamp(painter, canvas.size(), 10, 30, name);
    painter.end();
    return canvas;
}

// The camera's area of the mosaic: the latest frame, or the reason there is none (named in the
// log once while it lasts, not every second).
QImage MonitorStream::cameraPicture() const {
    static FaultEpisode noFrame(QStringLiteral("Camera pictures in the monitor view again"));
    std::variant<QImage, AppError> frame = AppError::custom(QStringLiteral("Current Buffer is nil"));
    if (cameraFrame) {
        if (const QImage picture = cameraFrame(); !picture.isNull()) frame = picture;
    } else {
        frame = Camera::shared().latestFrame();
    }
    if (const auto* error = std::get_if<AppError>(&frame)) {
        noFrame.met("Unable to capture: " + error->message);
        return {};
    }
    noFrame.cleared();
    return std::get<QImage>(frame);
}

void MonitorStream::step() {
    ++currentFile;
    const QImage shot = ScreenService::shared().capture();
    QImage phone;
    if (phoneImage) phone.loadFromData(phoneImage());
    const QImage picture = mosaic(shot, cameraPicture(), phone, Response::shared().event().studentName);
    const QString folder = GlobalConstants::monitorFolder(eventName());
    if (folder.isEmpty()) return;
    const QString path = QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(currentFile));
    if (!platform::saveJpeg(picture, path)) return;
    FFMPEG(path).recompressJPEG(false, [path](std::optional<QString>) {
        Network::Que::shared().liveStream(Router::Notification::Upload::monitor(path), [path](bool ok) {
            if (ok) QFile::remove(path);
        });
    });
}

}  // namespace zelvan::Monitor
