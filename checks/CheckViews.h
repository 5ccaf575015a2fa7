#pragma once
// The step views of the pre-exam check window: identity (face picture, ID card, ID number),
// the face-ID mismatch, the microphone test and its failure, the companion failure, and the
// admission requests with their waiting and denied states. Every control carries an
// accessible name (its visible text or its role).

#include <QBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

namespace zelvan {

namespace CheckUI {
QPushButton* button(const QString& title, QWidget* parent);
QLabel* label(const QString& text, QWidget* parent, int points = 13, bool bold = false);
// The picture scaled into the label, proportions kept.
void showPicture(QLabel* view, const QImage& image);
}  // namespace CheckUI

// The admission request and the state of a sent request.
class SendRequestView : public QWidget {
    Q_OBJECT
public:
    enum class State { waiting, denied };

    SendRequestView(const QString& title, const QString& text, QWidget* parent = nullptr);
    // "Camera Permission Required!" and "Virtual Environment Detected" with "Send Request".
    static SendRequestView* cameraRequest(QWidget* parent);
    static SendRequestView* virtualMachineRequest(QWidget* parent);
    // A sent request: waiting for or denied by the instructor (the button is hidden).
    static SendRequestView* requestState(const QString& title, State state, QWidget* parent);

    QPointer<QLabel> labelTitle;
    QPointer<QLabel> labelError;
    QPointer<QPushButton> buttonSendRequest;
    QPointer<QLabel> symbol;
    std::optional<State> state;
};

// Face picture (and, with ScaningView's subclass, the ID card) with Continue.
class ScaningView : public QWidget {
    Q_OBJECT
public:
    explicit ScaningView(const QString& title, QWidget* parent = nullptr);
    QPointer<QLabel> imageViewFace;
    QPointer<QPushButton> buttonContinue;
    QPointer<QPushButton> buttonFaceScan;
    std::optional<QImage> scannedImage;

    // Sets Continue after a change of the pictures.
    virtual void refresh() = 0;

protected:
    QPointer<QLabel> labelTitle_;
    QHBoxLayout* pictures_ = nullptr;
    QVBoxLayout* column_ = nullptr;
};

class FaceAndIDScaningView : public ScaningView {
    Q_OBJECT
public:
    explicit FaceAndIDScaningView(QWidget* parent = nullptr);
    QPointer<QLabel> imageViewIdCard;
    QPointer<QPushButton> buttonBrowseFiles;
    QPointer<QLineEdit> idNumber;
    QPointer<QLabel> labelIdNumber;
    // Continue: an ID card picture and exactly one face. The ID number only with manual approval.
    void refresh() override;
};

class FaceScanningView : public ScaningView {
    Q_OBJECT
public:
    explicit FaceScanningView(QWidget* parent = nullptr);
    // Continue: exactly one face.
    void refresh() override;
};

class FaceIDScanningErrorView : public QWidget {
    Q_OBJECT
public:
    explicit FaceIDScanningErrorView(QWidget* parent = nullptr);
    QPointer<QLabel> labelTitle;
    QPointer<QLabel> labelError;
    QPointer<QPushButton> backButton;
};

class AudioTestingView : public QWidget {
    Q_OBJECT
public:
    explicit AudioTestingView(QWidget* parent = nullptr);
    QPointer<QLabel> labelTitle;
    QPointer<QPushButton> buttonNext;
};

class AudioTestingErrorView : public QWidget {
    Q_OBJECT
public:
    explicit AudioTestingErrorView(QWidget* parent = nullptr);
    QPointer<QLabel> labelTitle;
    QPointer<QPushButton> buttonRepeatTest;
    QPointer<QPushButton> buttonSendRequest;
    QPointer<QLabel> labelError;
};

class MobileTestingErrorView : public QWidget {
    Q_OBJECT
public:
    explicit MobileTestingErrorView(QWidget* parent = nullptr);
    QPointer<QPushButton> buttonSendRequest;
    QPointer<QLabel> labelError;
    QPointer<QPushButton> buttonRepeatTest;
    QPointer<QLabel> labelTitle;
    QPointer<QLabel> symbol;  // "No mobile"
};

}  // namespace zelvan
