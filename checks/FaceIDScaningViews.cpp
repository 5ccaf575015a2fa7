// The check window's step views: each is built the first time it is needed, wired to its
// actions and kept in the step area; one step shows at a time.
#include "FaceIDScaningVC.h"

#include "server/Response.h"

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;

// Gives the title of the sent-request view from the step the request was sent from. The identity
// and camera steps share the camera title, both microphone views share one title, as do both
// mobile views, and the ID and virtual machine steps each have their own. The empty string comes
// back only for a value outside the enum.
QString requestTitle(View view) {
    switch (view) {
    case View::faceIdScaning:
    case View::cameraScaning: return QStringLiteral("NoCam Request is Sent");
    case View::audioTesting:
    case View::audioTestingError: return QStringLiteral("NoAudio Request is Sent");
    case View::mobileTesting:
    case View::mobileTestingError: return QStringLiteral("NoMobile Request is Sent");
    case View::idTesting: return QStringLiteral("ID Request is Sent");
    case View::virtualBox: return QStringLiteral("VMware Request is Sent");
    }
    return QString();
}

const Response::Event& currentEvent() { return Response::shared().event(); }
}  // namespace

// Every direct child widget of the step area other than view is hidden. One step therefore shows
// even when several views have been built, including a request-state view still waiting for
// deleteLater.
void FaceIDScaningVC::showStep(QWidget* view) {
    for (QWidget* other : area_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (other != view) other->hide();
    view->show();
}

// A step is only hidden, never destroyed, so its lazily built view can be reused. A null QPointer,
// from a view never built or already deleted, is ignored.
void FaceIDScaningVC::removeStep(QWidget* view) {
    if (view) view->hide();
}

QWidget* FaceIDScaningVC::shownStep() const {
    // isHidden is tested rather than isVisible, so the shown step is found even while the window
    // itself is not visible; the first direct child that is not hidden is returned.
    for (QWidget* view : area_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!view->isHidden()) return view;
    return nullptr;
}

// Empty text with spinning set shows the spinner alone, as the environment check does.
void FaceIDScaningVC::setStatus(const QString& text, bool spinning) {
    labelStatus->setText(text);
    statusSpinner->setVisible(spinning);
}

void FaceIDScaningVC::clearStatus() { setStatus(QString(), false); }

void FaceIDScaningVC::alert(const QString& message, std::function<void()> handler,
                            std::optional<QString> title) {
    ui::showStandardAlert(this, std::move(title), message, std::move(handler));
}

// Each step view is named, hidden until showStep picks it, and added to the step area's centred
// layout.
template <typename T> static T* addView(QWidget* area, T* view, const char* name) {
    view->setObjectName(QString::fromLatin1(name));
    view->hide();
    area->layout()->addWidget(view);
    return view;
}

FaceAndIDScaningView* FaceIDScaningVC::faceAndIdView() {
    // Each view getter builds its view on first use, or again once its QPointer has been emptied.
    // It connects the view's buttons with this as context, so the connections end with the window.
    // Both identity views send Continue to didTappedContinue, which picks the action from
    // currentView.
    if (!faceAndIdScaningView) {
        faceAndIdScaningView = addView(area_, new FaceAndIDScaningView(area_), "faceAndIdScaningView");
        connect(faceAndIdScaningView->buttonContinue, &QPushButton::clicked, this,
                [this] { didTappedContinue(); });
        connect(faceAndIdScaningView->buttonFaceScan, &QPushButton::clicked, this,
                [this] { didTappedFaceScan(); });
        connect(faceAndIdScaningView->buttonBrowseFiles, &QPushButton::clicked, this,
                [this] { didTappedBrowseFiles(); });
    }
    return faceAndIdScaningView;
}

FaceScanningView* FaceIDScaningVC::faceOnlyView() {
    if (!faceOnlyScaningView) {
        faceOnlyScaningView = addView(area_, new FaceScanningView(area_), "faceOnlyScaningView");
        connect(faceOnlyScaningView->buttonContinue, &QPushButton::clicked, this,
                [this] { didTappedContinue(); });
        connect(faceOnlyScaningView->buttonFaceScan, &QPushButton::clicked, this,
                [this] { didTappedFaceScan(); });
    }
    return faceOnlyScaningView;
}

FaceIDScanningErrorView* FaceIDScaningVC::faceIdErrorView() {
    if (!faceAndIdScaningErrorView) {
        faceAndIdScaningErrorView =
            addView(area_, new FaceIDScanningErrorView(area_), "faceAndIdScaningErrorView");
        connect(faceAndIdScaningErrorView->backButton, &QPushButton::clicked, this,
                [this] { didTapBackButton(); });
    }
    return faceAndIdScaningErrorView;
}

AudioTestingView* FaceIDScaningVC::audioView() {
    if (!audioTestingView) {
        audioTestingView = addView(area_, new AudioTestingView(area_), "audioTestingView");
        connect(audioTestingView->buttonNext, &QPushButton::clicked, this, [this] { didTappedContinue(); });
    }
    return audioTestingView;
}

AudioTestingErrorView* FaceIDScaningVC::audioErrorView() {
    if (!audioTestingErrorView) {
        audioTestingErrorView = addView(area_, new AudioTestingErrorView(area_), "audioTestingErrorView");
        // Repeat Test reruns the microphone test, which hides this view again.
        connect(audioTestingErrorView->buttonRepeatTest, &QPushButton::clicked, this,
                [this] { processAudioTest(); });
        connect(audioTestingErrorView->buttonSendRequest, &QPushButton::clicked, this,
                [this] { didTappedSendRequest(); });
    }
    return audioTestingErrorView;
}

MobileTestingErrorView* FaceIDScaningVC::mobileErrorView() {
    if (!mobileTestErrorView) {
        mobileTestErrorView = addView(area_, new MobileTestingErrorView(area_), "mobileTestErrorView");
        connect(mobileTestErrorView->buttonRepeatTest, &QPushButton::clicked, this,
                [this] { processMobileTest(); });
        connect(mobileTestErrorView->buttonSendRequest, &QPushButton::clicked, this,
                [this] { didTapSendMobileRequst(); });
    }
    return mobileTestErrorView;
}

SendRequestView* FaceIDScaningVC::cameraRequestView() {
    if (!requestViewCamera) {
        requestViewCamera = addView(area_, SendRequestView::cameraRequest(area_), "requestViewCamera");
        connect(requestViewCamera->buttonSendRequest, &QPushButton::clicked, this,
                [this] { didTappedSendRequest(); });
    }
    return requestViewCamera;
}

SendRequestView* FaceIDScaningVC::virtualMachineView() {
    if (!virtualEnvironmentView) {
        virtualEnvironmentView =
            addView(area_, SendRequestView::virtualMachineRequest(area_), "virtualEnvironmentView");
        connect(virtualEnvironmentView->buttonSendRequest, &QPushButton::clicked, this,
                [this] { didTappedSendRequest(); });
    }
    return virtualEnvironmentView;
}

void FaceIDScaningVC::showRequestState(int state) {
    // A new request-state view replaces the previous one each time. The old view is deleted later
    // but stays a child of the step area until then, and showStep hides it. The title follows
    // currentView at the moment of the call: from audioTestingError it reads NoAudio Request is
    // Sent. The int is cast to SendRequestView::State.
    if (requestStateView) requestStateView->deleteLater();
    requestStateView =
        addView(area_,
                SendRequestView::requestState(requestTitle(currentView),
                                              static_cast<SendRequestView::State>(state), area_),
                "requestStateView");
    showStep(requestStateView);
}

ScaningView* FaceIDScaningVC::identityView() {
    const auto& event = currentEvent();
    // This is the same choice as the first step in begin: manual_approve, or no canUseSameProf,
    // gives the face and ID view; otherwise the face-only view.
    if (event.manual_approve || !event.canUseSameProf) return faceAndIdView();
    return faceOnlyView();
}

}  // namespace zelvan
