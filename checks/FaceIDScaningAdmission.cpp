// The requests to go on without a camera, a microphone or on a virtual machine, and the wait
// for the instructor's decision (AdmissionRequest).
#include "FaceIDScaningVC.h"

#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;
}  // namespace

// Picks the Send Request button of the step being shown, so sendAdmissionRequest can disable it;
// taps in any other step do nothing.
void FaceIDScaningVC::didTappedSendRequest() {
    QPushButton* button = nullptr;
    switch (currentView) {
    case View::cameraScaning: button = cameraRequestView()->buttonSendRequest; break;
    case View::audioTestingError: button = audioErrorView()->buttonSendRequest; break;
    case View::virtualBox: button = virtualMachineView()->buttonSendRequest; break;
    default: return;
    }
    sendAdmissionRequest(button);
}

// Pairs each step with the request to send and the check to poll afterwards: camera with
// allowNoCam and checkCamPermission, microphone failure with allowNoMic and checkMicPermission,
// virtual machine with allowVM and checkVMPermission.
void FaceIDScaningVC::sendAdmissionRequest(QPushButton* button) {
    std::optional<Router::Request> request;
    std::optional<Router::Check> check;
    QWidget* stepView = nullptr;
    switch (currentView) {
    case View::cameraScaning:
        request = Router::Request::allowNoCam;
        check = Router::Check::checkCamPermission;
        stepView = requestViewCamera;
        break;
    case View::audioTestingError:
        request = Router::Request::allowNoMic;
        check = Router::Check::checkMicPermission;
        stepView = audioTestingErrorView;
        break;
    case View::virtualBox:
        request = Router::Request::allowVM;
        check = Router::Check::checkVMPermission;
        stepView = virtualEnvironmentView;
        break;
    default: return;
    }
    // The button stays disabled while the request is out and is enabled again only after a
    // refusal, so a second tap cannot send a duplicate.
    button->setEnabled(false);
    // The answers arrive later, so the window, button and view are held through QPointers. The
    // step and the check are copied because currentView may change before the answers come.
    QPointer<FaceIDScaningVC> self(this);
    QPointer<QPushButton> sender(button);
    QPointer<QWidget> view(stepView);
    const View step = currentView;
    const Router::Check poll = *check;
    admission_.send(*request, [self, sender, view, step, poll](std::optional<QString> refusal) {
        if (!self) return;
        if (refusal) {
            self->alert(*refusal);
            if (sender) sender->setEnabled(true);
            return;
        }
        // Once the request is accepted, the step view gives way to the waiting view until the
        // instructor decides.
        self->removeStep(view);
        self->showRequestState(static_cast<int>(SendRequestView::State::waiting));
        self->admission_.poll(poll, [self, step](bool allowed) {
            if (!self) return;
            self->removeStep(self->requestStateView);
            if (!allowed) {
                if (auto* w = self->hostWindow()) w->warningAlert = false;
                self->showRequestState(static_cast<int>(SendRequestView::State::denied));
                return;
            }
            // On approval the camera or microphone is marked as waived (a virtual machine needs no
            // flag). The step is then restored and didTappedContinue carries on as if the check
            // had passed.
            if (step == View::cameraScaning) Monitor::Camera::shared().cameraWaived = true;
            if (step == View::audioTestingError) Monitor::Microhone::shared().microphoneWaived = true;
            self->currentView = step;
            self->didTappedContinue();
        });
    });
}

}  // namespace zelvan
