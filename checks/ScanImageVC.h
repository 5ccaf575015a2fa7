#pragma once
// The face capture window: the live picture of the shared camera with the green box, the
// picture taken from it, the single-face rule and the way out without a camera.

#include "monitoring/PermissionHandler.h"
#include "ui/Window.h"

#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <optional>

namespace zelvan {

class CheckServices;

// What the check screen hears from the capture window.
class ScanImageDelegate {
public:
    virtual ~ScanImageDelegate() = default;
    // The square picture inside the green box and the face cut out of it.
    virtual void didScan(const QImage& scannedImage, const QImage& faceImage) = 0;
    // The student goes on without a camera.
    virtual void cameraUnavailable() = 0;
};

// The live camera picture, drawn aspect-fill from the shared camera capture.
class FaceDetectionCameraView : public QWidget {
    Q_OBJECT
public:
    explicit FaceDetectionCameraView(QSize size = {264, 196}, QWidget* parent = nullptr);
    ~FaceDetectionCameraView() override;
    QSize rect;
    PermissionHandler::CameraSession captureSession;
    bool layerBoxHidden = false;
    // Shows the session's pictures (the preview refreshes ten times a second).
    void setCaptureSession(PermissionHandler::CameraSession session);
    void removePreview();
    // The picture drawn last (null before the first frame).
    QImage shownFrame() const { return shown_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refreshFrame();
    std::optional<std::uint64_t> timer_;
    QImage shown_;
};

class ScanImageVC : public ui::ExamWindow {
    Q_OBJECT
public:
    // The green box: 500 x 500 with a 2-point pure green border and its text at the bottom left.
    class InfoBox : public QLabel {
    public:
        explicit InfoBox(QWidget* parent);
        QPointer<QLabel> label;
        void setPicture(const QImage& picture);
        QImage picture() const { return picture_; }

    private:
        QImage picture_;
    };

    // What a taken picture holds.
    struct PictureCheck {
        QImage square;               // the square inside the box, drawn opaque
        int faceCount = 0;           // faces in the whole picture (-1: unreadable)
        std::optional<QImage> face;  // first face cut from the square
    };
    // side = round(box height / preview height x picture height), shrunk to fit the picture.
    static int squareSide(double boxHeight, double previewHeight, const QImage& picture);
    static PictureCheck examine(const QImage& picture, double boxHeight, double previewHeight);

    enum class Stage { live, taken, oneFace };

    // services: the camera checks.
    ScanImageVC(CheckServices& services, ScanImageDelegate* delegate);
    ~ScanImageVC() override;

    // Opens the capture window (one window, reused), 960 x 560, centred and floating.
    static ScanImageVC* open(CheckServices& services, ScanImageDelegate* delegate, QWidget* orderIn);
    static ScanImageVC* current();
    static ui::Window* currentWindow();

    ScanImageDelegate* delegate = nullptr;
    QPointer<QPushButton> buttonLeft;
    QPointer<QPushButton> buttonNoCamera;
    QPointer<QPushButton> buttonRight;
    QPointer<FaceDetectionCameraView> cameraView;
    InfoBox* infoBox = nullptr;
    std::optional<QImage> scannedImage;
    std::optional<QImage> faceImage;
    QPointer<QWidget> orderIn;
    Stage stage() const { return stage_; }
    // The text in the green box.
    QString infoText() const { return infoBox->label->text(); }

    void didTappedLeft();
    void didTappedRight();
    void didTappedNoCamera();

protected:
    void setUp() override;

private:
    void startCamera();
    void showStatus(FaceVerificationStatus status);
    void setStage(Stage stage);
    void takePicture();
    void checkPicture(const QImage& picture);
    void placeInfoText(bool raised);
    void closeCaptureWindow();
    // Stops the camera capture (the camera monitor is then off: its next run starts it again).
    void stopCamera();
    CheckServices* services_;
    Stage stage_ = Stage::live;
};

}  // namespace zelvan
