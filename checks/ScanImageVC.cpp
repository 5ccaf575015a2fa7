/*
 * Runs the face capture window: one window, kept in a static guarded pointer and reused by open,
 * with a camera view that polls the shared capture session every 100 ms and draws its latest frame
 * behind a 500-pixel green box. Scan image takes a fresh frame and stops the camera, then a posted
 * check crops the square under the box, counts faces in the whole frame and cuts the face from the
 * square. Exactly one face moves to the oneFace stage, whose Ok hands both pictures to the
 * delegate and closes the window. Camera failures show the No CAM button, which tells the delegate
 * the student goes on without a camera.
 */
#include "ScanImageVC.h"

#include "CheckServices.h"
#include "CheckViews.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "face/FaceMatcher.h"
#include "face/OpenCV.h"
#include "monitoring/Camera.h"
#include "platform/Camera.h"
#include "server/Response.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <cmath>

namespace zelvan {

namespace {
const QString placeFace = QStringLiteral("Place your face inside the green box");
constexpr int windowWidth = 960;
constexpr int windowHeight = 560;
// The box is centred in the 540-high preview at x = (960 - 500) / 2 = 230 and y = (540 - 500) / 2
// = 20, and the preview leaves a 20-pixel strip at the window's bottom.
constexpr int previewHeight = 540;
constexpr int boxSide = 500;

QPointer<ui::Window>& captureWindow() {
    // The guarded pointer clears itself when the window, which deletes itself on close, is
    // destroyed, so the next open builds a new one.
    static QPointer<ui::Window> window;
    return window;
}
}  // namespace

// ------------------------------------------------------------------------ camera view

FaceDetectionCameraView::FaceDetectionCameraView(QSize size, QWidget* parent) : QWidget(parent), rect(size) {
    setFixedSize(size);
    setAccessibleName(QStringLiteral("Camera picture"));
    // Tells a screen reader (and a driving test) whether the camera's picture is showing yet.
    setAccessibleDescription(QStringLiteral("No picture"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

FaceDetectionCameraView::~FaceDetectionCameraView() { removePreview(); }

void FaceDetectionCameraView::setCaptureSession(PermissionHandler::CameraSession session) {
    captureSession = std::move(session);
    // The timer is made once; later calls only swap the session that the running timer reads.
    if (timer_) return;
    QPointer<FaceDetectionCameraView> self(this);
    timer_ = Scheduler::shared().every(Millis(100), [self] {
        if (self) self->refreshFrame();
    });
    // Draws a frame at once instead of after the first 100 ms.
    refreshFrame();
}

void FaceDetectionCameraView::removePreview() {
    if (timer_) Scheduler::shared().cancel(*timer_);
    timer_.reset();
    captureSession.reset();
    // Clearing the frame makes the next paint plain black and lets refreshFrame report "Live
    // picture" again on the next frame.
    shown_ = QImage();
    setAccessibleDescription(QStringLiteral("No picture"));
    update();
}

void FaceDetectionCameraView::refreshFrame() {
    // A missing or stopped session leaves the last frame on screen.
    if (!captureSession || !captureSession->isRunning()) return;
    if (auto frame = captureSession->capture().latest()) {
        // The description changes only on the first real frame after an empty view.
        if (shown_.isNull() && !frame->isNull()) setAccessibleDescription(QStringLiteral("Live picture"));
        shown_ = *frame;
        update();
    }
}

void FaceDetectionCameraView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QWidget::rect(), Qt::black);
    if (!shown_.isNull()) {
        // Aspect-fill: the picture covers the whole view, its overflow cut off evenly.
        const QSizeF target = QSizeF(shown_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRectF place((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(),
                           target.height());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(place, shown_);
    }
    painter.setPen(QPen(Qt::black, 1));
    // The one-pixel outline is drawn last, over the picture's edges.
    painter.drawRect(QWidget::rect().adjusted(0, 0, -1, -1));
}

// ------------------------------------------------------------------------ green box

ScanImageVC::InfoBox::InfoBox(QWidget* parent) : QLabel(parent) {
    setFixedSize(boxSide, boxSide);
    setStyleSheet(QStringLiteral("border: 2px solid rgb(0, 255, 0); background: transparent;"));
    setAlignment(Qt::AlignCenter);
    setAccessibleName(QStringLiteral("Face box"));
    label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: white; border: none; background: transparent;"));
    QFont font = label->font();
    font.setPointSize(13);
    label->setFont(font);
}

void ScanImageVC::InfoBox::setPicture(const QImage& picture) {
    picture_ = picture;
    // The original picture is kept unscaled; the label shows a copy fitted into 500 x 500.
    if (picture.isNull()) clear();
    else setPixmap(QPixmap::fromImage(picture.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// ------------------------------------------------------------------------ picture check

int ScanImageVC::squareSide(double boxHeight, double previewHeight, const QImage& picture) {
    // Example: a 500 box in a 540 preview over a 1280 x 720 frame gives 500 / 540 x 720 = 666.7,
    // rounded to 667, which fits both sides.
    int side = static_cast<int>(std::lround(boxHeight / previewHeight * picture.height()));
    if (side > picture.width()) side = picture.width();
    if (side > picture.height()) side = picture.height();
    return side;
}

ScanImageVC::PictureCheck ScanImageVC::examine(const QImage& picture, double boxHeight,
                                               double previewHeight) {
    PictureCheck check;
    const int side = squareSide(boxHeight, previewHeight, picture);
    // A null picture gives side 0: no square and no face, while faceCount still comes from the
    // detector.
    if (side > 0) {
        QImage square(side, side, QImage::Format_RGB32);
        square.fill(Qt::black);
        QPainter painter(&square);
        // The square is cut from the picture's centre: for 1280 x 720 and side 667 the source
        // starts at (306, 26).
        painter.drawImage(QPoint(0, 0), picture,
                          QRect((picture.width() - side) / 2, (picture.height() - side) / 2, side, side));
        painter.end();
        check.square = square;
        const auto faces = croppedFaces(square);
        // Only the first face found in the square is kept.
        if (!faces.isEmpty()) check.face = faces.first();
    }
    // Faces are counted in the whole frame, not the square, so a second person outside the box
    // still counts.
    check.faceCount = OpenCV::detectFaceCount(picture);
    return check;
}

// ------------------------------------------------------------------------ window

ScanImageVC::ScanImageVC(CheckServices& services, ScanImageDelegate* delegate)
    : ui::ExamWindow(QStringLiteral("Zelvan")), delegate(delegate), services_(&services) {
    loadView();
}

ScanImageVC::~ScanImageVC() {
    stopCamera();
}

void ScanImageVC::setUp() {
    setFixedSize(windowWidth, windowHeight);
    // Black around the camera picture too (the strip under it): a style sheet's background is
    // painted for a plain widget only when asked to.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("background: black;"));
    cameraView = new FaceDetectionCameraView(QSize(windowWidth, previewHeight), this);
    cameraView->move(0, 0);
    infoBox = new InfoBox(this);
    infoBox->move((windowWidth - boxSide) / 2, (previewHeight - boxSide) / 2);
    buttonLeft = CheckUI::button(QStringLiteral("Scan image"), this);
    buttonRight = CheckUI::button(QStringLiteral("End scan"), this);
    buttonNoCamera = CheckUI::button(QStringLiteral("No CAM"), this);
    for (QPushButton* b : {buttonLeft.data(), buttonRight.data(), buttonNoCamera.data()})
        b->setStyleSheet(QStringLiteral("background: white; color: black;"));
    buttonLeft->setFixedSize(160, 44);
    buttonRight->setFixedSize(160, 44);
    buttonLeft->move(24, windowHeight - 44 - 16);
    buttonRight->move(windowWidth - 160 - 24, windowHeight - 44 - 16);
    buttonNoCamera->setFixedSize(128, 50);
    buttonNoCamera->move(0, 0);
    buttonNoCamera->hide();
    connect(buttonLeft, &QPushButton::clicked, this, [this] { didTappedLeft(); });
    connect(buttonRight, &QPushButton::clicked, this, [this] { didTappedRight(); });
    connect(buttonNoCamera, &QPushButton::clicked, this, [this] { didTappedNoCamera(); });
    // The window starts in the live stage with its text in the lower position, and the camera is
    // requested at once.
    placeInfoText(false);
    setStage(Stage::live);
    startCamera();
}

ScanImageVC* ScanImageVC::open(CheckServices& services, ScanImageDelegate* delegate, QWidget* orderIn) {
    auto& window = captureWindow();
    // An open window is reused: delegate, services and orderIn are rebound to the new caller, and
    // it is only shown and raised again.
    if (window) {
        auto* vc = static_cast<ScanImageVC*>(window->contentViewController());
        vc->delegate = delegate;
        vc->services_ = &services;
        vc->orderIn = orderIn;
        window->show();
        window->raise();
        window->activateWindow();
        return vc;
    }
    auto* vc = new ScanImageVC(services, delegate);
    vc->orderIn = orderIn;
    window = new ui::Window();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Zelvan"));
    window->applyPanelStyle();
    window->setContentViewController(vc);
    window->setFixedSize(windowWidth, windowHeight);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        // Centres the window on the primary screen's available area; without a screen it keeps its
        // default position.
        window->move(visible.x() + visible.width() / 2 - windowWidth / 2,
                     visible.y() + visible.height() / 2 - windowHeight / 2);
    }
    // Closing the window forgets it and stops the camera.
    QObject::connect(window, &ui::Window::closed, vc, [vc] {
        vc->stopCamera();
    });
    window->show();
    window->raise();
    window->activateWindow();
    return vc;
}

ScanImageVC* ScanImageVC::current() {
    auto& window = captureWindow();
    return window ? static_cast<ScanImageVC*>(window->contentViewController()) : nullptr;
}

ui::Window* ScanImageVC::currentWindow() { return captureWindow(); }

void ScanImageVC::startCamera() {
    CheckServices& services = *services_;
    QPointer<ScanImageVC> self(this);
    // Without a camera no access is requested and the no-camera status is shown directly.
    if (!services.hasCamera()) return showStatus(FaceVerificationStatus::noCamera);
    services.requestCameraAccess(
        [self](FaceVerificationStatus status) {
            if (self) self->showStatus(status);
        },
        [self](PermissionHandler::CameraSession session) {
            if (!self) return;
            self->cameraView->setCaptureSession(std::move(session));
            self->showStatus(FaceVerificationStatus::done);
        });
}

void ScanImageVC::showStatus(FaceVerificationStatus status) {
    // Success only restores the placement hint.
    if (status == FaceVerificationStatus::done) {
        infoBox->label->setText(placeFace);
        return;
    }
    const QString text = rawValue(status);
    ZLOG(QStringLiteral("Camera Error: ") + text);
    // Any other status logs its raw value and shows the No CAM button; failed and notWorking also
    // get a line on how to use it.
    buttonNoCamera->show();
    QString shown = text;
    if (status == FaceVerificationStatus::failed)
        shown += QStringLiteral("\nYou can continue without a camera by selecting 'No CAM'.");
    else if (status == FaceVerificationStatus::notWorking)
        shown += QStringLiteral("\nGo back and select 'No CAM' to continue without a camera.");
    infoBox->label->setText(shown);
}

void ScanImageVC::setStage(Stage stage) {
    stage_ = stage;
    switch (stage) {
    case Stage::live:
        buttonLeft->setText(QStringLiteral("Scan image"));
        buttonRight->setText(QStringLiteral("End scan"));
        break;
    case Stage::taken:
        buttonLeft->setText(QStringLiteral("Cancel"));
        buttonRight->setText(QStringLiteral("No CAM"));
        break;
    case Stage::oneFace:
        buttonLeft->setText(QStringLiteral("Cancel"));
        buttonRight->setText(QStringLiteral("Ok"));
        break;
    }
    // Accessible names follow the visible texts, so a screen reader hears the stage's current
    // choices.
    buttonLeft->setAccessibleName(buttonLeft->text());
    buttonRight->setAccessibleName(buttonRight->text());
}

void ScanImageVC::placeInfoText(bool raised) {
    // Along the bottom-left edge; raised 25 from the bottom and 12 from the left after a failed check.
    const int left = raised ? 12 : 0;
    const int bottom = raised ? 25 : 0;
    // Example: in place the label sits at (8, 432) and is 484 wide; raised it moves to (20, 407)
    // and is 460 wide, always 60 high.
    infoBox->label->setGeometry(left + 8, boxSide - bottom - 8 - 60, boxSide - 2 * (left + 8), 60);
    infoBox->label->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
}

void ScanImageVC::didTappedLeft() {
    if (stage_ == Stage::live) return takePicture();
    // Cancel: back to the live picture.
    scannedImage.reset();
    faceImage.reset();
    infoBox->setPicture(QImage());
    cameraView->layerBoxHidden = false;
    if (cameraView->captureSession && !cameraView->captureSession->isRunning()) {
        if (!cameraView->captureSession->start()) Monitor::Camera::shared().isOn = true;
    }
    setStage(Stage::live);
    infoBox->label->setText(placeFace);
    placeInfoText(false);
}

void ScanImageVC::takePicture() {
    // Setting the stage first means a failed capture leaves Cancel and No CAM on the buttons.
    setStage(Stage::taken);
    std::optional<QImage> frame;
    // Only a current frame is a picture of the student (a stopped or hung camera keeps its last).
    if (cameraView->captureSession) frame = cameraView->captureSession->capture().fresh(platform::cameraFrameMaxAge);
    cameraView->layerBoxHidden = true;
    stopCamera();
    if (!frame || frame->isNull()) return showStatus(FaceVerificationStatus::failed);
    QPointer<ScanImageVC> self(this);
    const QImage picture = *frame;
    // The check runs later through the scheduler; the guard drops it if the window has been
    // destroyed meanwhile.
    Scheduler::shared().post([self, picture] {
        if (self) self->checkPicture(picture);
    });
}

void ScanImageVC::checkPicture(const QImage& picture) {
    cameraView->layerBoxHidden = true;
    stopCamera();
    const PictureCheck check = examine(picture, boxSide, previewHeight);
    infoBox->setPicture(check.square);
    // The face count is recorded for every outcome, not only for one face.
    Response::shared().faceCount = check.faceCount;
    // Exactly one face keeps the square and the face and offers Ok; 0 asks to try again, and any
    // other count, including -1 for an unreadable picture, asks for the student alone.
    if (check.faceCount == 1) {
        scannedImage = check.square;
        faceImage = check.face;
        infoBox->label->clear();
        setStage(Stage::oneFace);
        return;
    }
    scannedImage.reset();
    faceImage.reset();
    infoBox->label->setText(check.faceCount != 0
                                ? QStringLiteral("Please make sure its only YOU in the frame.")
                                : QStringLiteral("Please try again."));
    placeInfoText(true);
}

void ScanImageVC::didTappedRight() {
    switch (stage_) {
    // In the live stage End scan closes without telling the delegate.
    case Stage::live: return closeCaptureWindow();
    case Stage::taken:
        // Going on without a camera: only the way out is left.
        cameraView->layerBoxHidden = true;
        stopCamera();
        cameraView->removePreview();
        cameraView->hide();
        buttonLeft->hide();
        buttonRight->hide();
        infoBox->hide();
        buttonNoCamera->show();
        return;
    case Stage::oneFace:
        // A single-face picture whose face could not be cut from the square leaves Ok doing
        // nothing.
        if (!scannedImage || !faceImage) return;
        // The window that opened the capture gets its warning flag set and is raised before the
        // delegate hears of the result.
        if (auto* w = qobject_cast<ui::Window*>(orderIn ? orderIn->window() : nullptr)) {
            w->warningAlert = true;
            w->raise();
        }
        if (delegate) delegate->didScan(*scannedImage, *faceImage);
        return closeCaptureWindow();
    }
}

void ScanImageVC::didTappedNoCamera() {
    if (auto* w = qobject_cast<ui::Window*>(orderIn ? orderIn->window() : nullptr)) {
        w->warningAlert = true;
        w->raise();
    }
    // The delegate learns of the choice before the capture window closes.
    if (delegate) delegate->cameraUnavailable();
    closeCaptureWindow();
}

void ScanImageVC::stopCamera() {
    // Returns quietly when there is no view or no session, as when the camera was never granted.
    if (!cameraView || !cameraView->captureSession) return;
    cameraView->captureSession->stop();
    // The camera monitor's session: the monitor is off now, and its next run starts the camera.
    if (cameraView->captureSession == Monitor::Camera::shared().captureSession) Monitor::Camera::shared().isOn = false;
}

void ScanImageVC::closeCaptureWindow() {
    stopCamera();
    // The capture window's own warning flag is cleared before it is closed.
    if (auto* w = hostWindow()) {
        w->warningAlert = false;
        w->close();
    }
}

}  // namespace zelvan
