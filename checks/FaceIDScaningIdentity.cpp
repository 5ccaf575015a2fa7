// The identity step: the face picture from the capture window, the ID card picture, the ID
// number, and the match sent for manual admission.
#include "FaceIDScaningVC.h"

#include "IdentityPicture.h"
#include "face/FaceMatcher.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;

const Response::Event& currentEvent() { return Response::shared().event(); }

// An empty string is returned when the view or its field no longer exists. Trimming makes an ID of
// spaces count as empty.
QString idNumberText(const FaceAndIDScaningView* view) {
    return view && view->idNumber ? view->idNumber->text().trimmed() : QString();
}
}  // namespace

void FaceIDScaningVC::didTappedFaceScan() { scanImageVC = ScanImageVC::open(services_, this, this); }

// The captured picture is shown and stored both on the view and in the shared response, alongside
// the face image, before refresh updates Continue.
void FaceIDScaningVC::didScan(const QImage& scannedImage, const QImage& faceImage) {
    ScaningView* view = identityView();
    CheckUI::showPicture(view->imageViewFace, scannedImage);
    view->scannedImage = scannedImage;
    Response& r = Response::shared();
    r.setProfileImage(scannedImage);
    r.setFaceImage(faceImage);
    view->refresh();
}

void FaceIDScaningVC::didTappedBrowseFiles() {
    // The dialog is made once and reused, so its folder and its single fileSelected connection
    // persist; creating it on every tap would add another connection each time.
    if (idCardPanel) return idCardPanel->open();
    idCardPanel = new QFileDialog(this);
    idCardPanel->setOption(QFileDialog::DontUseNativeDialog);
    idCardPanel->setOption(QFileDialog::ReadOnly);  // no new folders
    idCardPanel->setFileMode(QFileDialog::ExistingFile);
    idCardPanel->setAcceptMode(QFileDialog::AcceptOpen);
    idCardPanel->setNameFilter(QStringLiteral("ID card pictures (*.jpeg *.jpg *.png *.tiff)"));
    idCardPanel->setLabelText(QFileDialog::FileName, QStringLiteral("Select ID card"));
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // The dialog starts on the desktop when that folder exists, else in the home folder.
    idCardPanel->setDirectory(QDir(desktop).exists() ? desktop : QDir::homePath());
    // open() returns at once and blocks only this window; the chosen file arrives through
    // fileSelected.
    idCardPanel->setWindowModality(Qt::WindowModal);
    idCardPanel->setAccessibleName(QStringLiteral("Select ID card"));
    connect(idCardPanel, &QFileDialog::fileSelected, this,
            [this](const QString& file) { didChooseIdCard(file); });
    idCardPanel->open();
}

void FaceIDScaningVC::didChooseIdCard(const QString& file) {
    FaceAndIDScaningView* view = faceAndIdView();
    QImage card;
    QFile f(file);
    // A file that cannot be opened or decoded leaves card null. The stored ID card is then
    // cleared, the label emptied and Continue disabled.
    if (f.open(QIODevice::ReadOnly)) card = QImage::fromData(f.readAll());
    Response& r = Response::shared();
    if (card.isNull()) r.faceIDImage.reset();
    else r.faceIDImage = card;
    CheckUI::showPicture(view->imageViewIdCard, card);
    view->refresh();
}

void FaceIDScaningVC::didTapBackButton() {
    removeStep(faceAndIdScaningErrorView);
    faceAndIdView()->refresh();
    showStep(faceAndIdView());
}

// The ID number is required only for events with manual approval.
bool FaceIDScaningVC::checkIdNumber() {
    if (!currentEvent().manual_approve) return true;
    if (!idNumberText(faceAndIdScaningView).isEmpty()) return true;
    alert(QStringLiteral("The student ID shouldn't be empty!"));
    return false;
}

void FaceIDScaningVC::processId() {
    Response& r = Response::shared();
    if (currentEvent().manual_approve) r.studentEnteredId = idNumberText(faceAndIdScaningView);
    // Nothing happens while either picture is missing or null.
    if (!r.profileImage() || r.profileImage()->isNull() || !r.faceIDImage || r.faceIDImage->isNull()) return;
    const QImage face = *r.profileImage();
    const QImage card = *r.faceIDImage;
    const auto faces = croppedFaces(card);
    // If no face is found on the card, the error view is shown and nothing is sent.
    if (faces.isEmpty()) return showStep(faceIdErrorView());
    QPointer<FaceIDScaningVC> self(this);
    // A match and a mismatch both upload the pair for manual admission, with the outcome as a
    // flag. A refused upload returns the student to the identity view.
    const auto upload = [self, face, card](bool matched) {
        if (!self) return;
        IdentityPicture::sendForManualAdmission(face, card, matched, [self](bool accepted) {
            if (!self) return;
            if (!accepted) {
                // The server has no request to decide: the student sends it again.
                self->clearStatus();
                self->alert(QStringLiteral("Your request could not be sent. Please try again."));
                self->faceAndIdView()->refresh();
                self->showStep(self->faceAndIdView());
                return;
            }
            self->admission_.poll(Router::Check::checkManualAdmission, [self](bool allowed) {
                if (self) self->identityDecided(allowed);
            });
        });
    };
    // Only the first face cropped from the card is compared.
    FaceMatcher::match(
        faces.first(),
        [self, upload] {
            if (!self) return;
            self->removeStep(self->faceAndIdScaningErrorView);
            self->setStatus(QStringLiteral("Processing your information, please wait..."), true);
            upload(true);
        },
        [self, upload](const AppError&) {
            if (!self) return;
            self->showStep(self->faceIdErrorView());
            upload(false);
        });
}

// An approved student goes to the microphone step when the event allows a microphone, else
// straight to the environment step.
void FaceIDScaningVC::identityDecided(bool allowed) {
    removeStep(faceAndIdScaningErrorView);
    if (allowed) {
        if (currentEvent().canUseMicrophone) {
            clearStatus();
            microphoneStep();
        } else {
            clearStatus();
            environmentStep();
        }
        return;
    }
    // A denial also removes the identity view, leaving only the status.
    removeStep(faceAndIdScaningView);
    if (auto* w = hostWindow()) w->warningAlert = false;
    setStatus(QStringLiteral("Instructor denied your request."), true);
}

void FaceIDScaningVC::cameraUnavailable() {
    const auto& event = currentEvent();
    // Removes whichever identity view is in use: face only for invited students or events that
    // reuse the profile picture, else face and ID card.
    removeStep(Response::shared().isInvited || event.canUseSameProf
                   ? static_cast<QWidget*>(faceOnlyScaningView)
                   : faceAndIdScaningView);
    currentView = View::cameraScaning;
    SendRequestView* view = cameraRequestView();
    showStep(view);
    // The camera request is sent at once, without waiting for a tap; sendAdmissionRequest disables
    // the button meanwhile.
    sendAdmissionRequest(view->buttonSendRequest);
}
}  // namespace zelvan
