// The check window and its sequence: which step comes after which, the microphone and
// environment steps, the permission step and the end. The step views, the identity step, the
// companion step and the admission requests have files of their own (FaceIDScaning*.cpp).
#include "FaceIDScaningVC.h"

#include "CheckServices.h"
#include "IdentityPicture.h"
#include "SettingsTutorialVC.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/PermissionHandler.h"
#include "server/Response.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;

// Every step reads the event afresh from the shared Response, so it acts on the flags of the event
// held when it is called, not when the screen was built.
const Response::Event& currentEvent() { return Response::shared().event(); }
}  // namespace

FaceIDScaningVC::FaceIDScaningVC(CheckServices& services)
    : ui::ExamWindow(QStringLiteral("Zelvan")), services_(services) {
    loadView();
}

FaceIDScaningVC::~FaceIDScaningVC() {
    // Nothing of the sequence runs after the window has gone, and the capture window it opened
    // has nobody to report to.
    if (ScanImageVC* scan = ScanImageVC::current(); scan && scan->delegate == this) {
        scan->delegate = nullptr;
        if (ui::Window* window = ScanImageVC::currentWindow()) window->close();
    }
    // The companion round and any admission request are stopped as well, so no companion timer or
    // decision poll is left running for this screen.
    endCompanionRound();
    admission_.cancel();
}

// With a host window the screen only swaps into it and keeps that window's settings. Otherwise it
// gets a window of its own that deletes itself on close and has the warning and cancel flags
// turned on.
FaceIDScaningVC* FaceIDScaningVC::present(CheckServices& services, ui::ViewController* current) {
    auto* vc = new FaceIDScaningVC(services);
    if (current && current->hostWindow()) {
        current->replaceContent(vc);
        return vc;
    }
    auto* window = new ui::Window();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->warningAlert = true;
    window->canCancelOperation = true;
    window->applyPanelStyle();
    window->setContentViewController(vc);
    // Centring uses the available geometry. On a 1920 x 1080 area at 0,0 the window lands at x =
    // 960 - 351 = 609 and y = 540 - 260 = 280; 351 and 260 are about half of 703 x 521. Without a
    // primary screen the window keeps its default place.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        window->setGeometry(visible.x() + visible.width() / 2 - 351, visible.y() + visible.height() / 2 - 260,
                            703, 521);
    }
    window->show();
    window->raise();
    window->activateWindow();
    return vc;
}

void FaceIDScaningVC::setUp() {
    // The step area takes all spare height (stretch 1) and centres whichever step view is shown.
    // Below it sit the spinner and the status line that every step shares.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    area_ = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(area_);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setAlignment(Qt::AlignCenter);
    column->addWidget(area_, 1);
    statusSpinner = new QProgressBar(this);
    // A 0..0 range makes the bar indeterminate, so it acts as a spinner. It stays hidden until
    // setStatus asks for spinning.
    statusSpinner->setRange(0, 0);
    statusSpinner->setFixedSize(24, 24);
    statusSpinner->setTextVisible(false);
    statusSpinner->setAccessibleName(QStringLiteral("Progress"));
    statusSpinner->hide();
    labelStatus = CheckUI::label(QString(), this);
    labelStatus->setAccessibleName(QStringLiteral("Status"));
    column->addWidget(statusSpinner, 0, Qt::AlignHCenter);
    column->addWidget(labelStatus);
    column->addStretch();
}

void FaceIDScaningVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    begin();
}

void FaceIDScaningVC::begin() {
    // began_ makes the sequence start only once, even if firstAppearance runs again.
    if (began_) return;
    began_ = true;
    QPointer<FaceIDScaningVC> self(this);
    // The channel callback acts only on an error: it shows an alert and, once the alert is
    // dismissed, ends the checks through finish. A successful connection changes nothing here.
    services_.connectChannel([self](std::optional<AppError> error) {
        if (!self || !error) return;
        self->alert(
            QStringLiteral(
                "Please enter your system password to validate your computer in order to connect exam "
                "server"),
            [self] {
                if (self) self->finish();
            },
            QStringLiteral("Unable to connect server"));
    });
    const auto& event = currentEvent();
    // The first step is chosen from the event. Any identity flag leads to the identity step,
    // otherwise the microphone step, otherwise the environment check. With manual_approve the face
    // and ID view is used; with canUseSameProf alone, the face-only view; with canRecordFace
    // alone, the face and ID view again, which is the same choice identityView makes.
    if (event.canUseSameProf || event.canRecordFace || event.manual_approve) {
        currentView = View::faceIdScaning;
        ScaningView* view = event.manual_approve   ? static_cast<ScaningView*>(faceAndIdView())
                            : event.canUseSameProf ? static_cast<ScaningView*>(faceOnlyView())
                                                   : static_cast<ScaningView*>(faceAndIdView());
        view->refresh();
        // Continue starts disabled each time the identity step is shown.
        view->buttonContinue->setEnabled(false);
        showStep(view);
    } else if (event.canUseMicrophone) {
        microphoneStep();
    } else {
        environmentStep();
    }
}

// ------------------------------------------------------------------------ Continue

void FaceIDScaningVC::didTappedContinue() {
    const auto& event = currentEvent();
    // Continue means something different on each step, so the dispatch is on currentView, which
    // each step sets when it shows its view. With manual_approve, an ID number that fails
    // checkIdNumber keeps the student on the step.
    switch (currentView) {
    case View::faceIdScaning:
        if (event.manual_approve) {
            if (!checkIdNumber()) return;
            removeStep(faceAndIdScaningView);
            return processId();
        }
        if (event.canUseSameProf) {
            // With canUseSameProf, the stored profile picture is used as the identity picture. It
            // is written to the identity picture path, recompressed when the write succeeds, and
            // that path becomes studentFaceAndIDURL. Without a profile picture the step is simply
            // left.
            if (const auto& profile = Response::shared().profileImage()) {
                // Recompressed in place, as the evidence pictures are.
                if (Utility::saveImage(*profile, IdentityPicture::path()))
                    FFMPEG(IdentityPicture::path()).recompressJPEG(false, nullptr);
                Response::shared().studentFaceAndIDURL = IdentityPicture::path();
            }
            removeStep(faceOnlyScaningView);
            return stepAfterIdentity();
        }
        removeStep(faceAndIdScaningView);
        return stepAfterIdentity();
    case View::audioTesting: removeStep(audioTestingView); return processAudioTest();
    // Continue on the mobile step reruns the mobile test without hiding a view first.
    case View::mobileTesting: return processMobileTest();
    case View::mobileTestingError: removeStep(mobileTestErrorView); return environmentStep();
    case View::idTesting:
        if (!checkIdNumber()) return;
        return processId();
    case View::audioTestingError: removeStep(audioTestingErrorView); return environmentStep();
    case View::cameraScaning:
        // Without a camera the microphone is still heard when the event uses it.
        return stepAfterIdentity();
    // Continue on the virtual machine view goes straight to the permission step, skipping the
    // mobile test that environmentStep would otherwise run.
    case View::virtualBox: return permissionStep();
    }
}

// Both the identity path and the camera path use this: the microphone step when the event uses the
// microphone, else the environment check.
void FaceIDScaningVC::stepAfterIdentity() {
    if (currentEvent().canUseMicrophone) microphoneStep();
    else environmentStep();
}

void FaceIDScaningVC::microphoneStep() {
    currentView = View::audioTesting;
    showStep(audioView());
}

// ------------------------------------------------------------------------ microphone

void FaceIDScaningVC::processAudioTest() {
    // Repeat Test on the error view also lands here. Both microphone views are therefore hidden,
    // and currentView is reset to the test, before the spinner shows.
    currentView = View::audioTesting;
    removeStep(audioTestingErrorView);
    removeStep(audioTestingView);
    setStatus(QStringLiteral("Testing microphone connection..."), true);
    QPointer<FaceIDScaningVC> self(this);
    // One result handler serves both outcomes. An error shows the error view with its message and
    // an enabled request button. Success marks the microphone as needed for the device scan and
    // moves on to the environment check. When no microphone is present, the handler is called at
    // once without asking for access.
    const auto result = [self](std::optional<AppError> error) {
        if (!self) return;
        self->clearStatus();
        if (error) {
            self->currentView = View::audioTestingError;
            AudioTestingErrorView* view = self->audioErrorView();
            view->labelError->setText(error->message);
            view->buttonSendRequest->setEnabled(true);
            self->showStep(view);
            return;
        }
        DeviceScaner::shared().needsMic = true;
        self->environmentStep();
    };
    CheckServices& services = services_;
    if (!services.hasMicrophone())
        return result(AppError::custom(QStringLiteral("Microphone is not connected to this computer!")));
    services.requestMicrophoneAccess(result);
}

// ------------------------------------------------------------------------ environment

void FaceIDScaningVC::environmentStep() {
    // The spinner shows with an empty status while the virtual machine check runs. On a virtual
    // machine the request view is shown; otherwise a mobile event goes to the mobile test and any
    // other event goes to the permission step.
    setStatus(QString(), true);
    QPointer<FaceIDScaningVC> self(this);
    services_.isVirtualMachine([self](bool virtualMachine) {
        if (!self) return;
        self->clearStatus();
        if (virtualMachine) {
            self->currentView = View::virtualBox;
            SendRequestView* view = self->virtualMachineView();
            view->buttonSendRequest->setEnabled(true);
            self->showStep(view);
        } else if (currentEvent().mobile) {
            self->processMobileTest();
        } else {
            self->permissionStep();
        }
    });
}

// ------------------------------------------------------------------------ permissions and finish

void FaceIDScaningVC::openTutorial(int settings) {
    QPointer<FaceIDScaningVC> self(this);
    // The int is cast back to the tutorial's Settings; callers pass a Settings value cast to int.
    const auto kind = static_cast<SettingsTutorialVC::Settings>(settings);
    tutorial = SettingsTutorialVC::open(services_, kind, [self, kind] {
        if (!self) return;
        // Screen recording granted: the accessibility check comes next. Accessibility granted
        // (the channel has answered): the checks are done.
        if (kind == SettingsTutorialVC::Settings::screenRecord) self->permissionStep();
        else self->frontWindowStep();
    });
}

void FaceIDScaningVC::permissionStep() {
    CheckServices& services = services_;
    // A true result from screenRecordingCheck sends the student to the screen-recording tutorial
    // before accessibility is checked.
    if (services.screenRecordingCheck())
        return openTutorial(static_cast<int>(SettingsTutorialVC::Settings::screenRecord));
    setStatus(QStringLiteral("Checking accessibility permission..."), true);
    QPointer<FaceIDScaningVC> self(this);
    services.accessibilityCheck([self](bool allowed) {
        if (!self) return;
        self->clearStatus();
        if (allowed) self->frontWindowStep();
        else self->openTutorial(static_cast<int>(SettingsTutorialVC::Settings::accessablity));
    });
}

void FaceIDScaningVC::frontWindowStep() {
    const platform::GnomeExtensionStatus extension = services_.frontWindowExtension();
    // No question is needed when the extension is missing or already enabled, and the check
    // finishes at once. When a question is already open, nothing happens here, because that
    // question's own answer finishes the check.
    if (!extension.installed || extension.enabled || frontWindowQuestion) {
        if (!frontWindowQuestion) finish();
        return;
    }
    auto* box = new QMessageBox(window());
    box->setAccessibleName(QStringLiteral("Zelvan GNOME Shell extension"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Let the exam's proctor see which program is in front?"));
    box->setInformativeText(QStringLiteral(
        "During the exam the proctor sees which program is in front through a GNOME Shell extension of "
        "Zelvan. Choose Yes to turn it on; with No, only the exam window losing the focus is reported."));
    QAbstractButton* yes = box->addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
    QAbstractButton* no = box->addButton(QStringLiteral("No"), QMessageBox::NoRole);
    yes->setAccessibleName(QStringLiteral("Yes"));
    no->setAccessibleName(QStringLiteral("No"));
    box->setDefaultButton(static_cast<QPushButton*>(yes));
    // The box deletes itself once closed, which also empties the frontWindowQuestion pointer. It
    // is window-modal, so open returns at once and the answer arrives through buttonClicked.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    frontWindowQuestion = box;
    QPointer<FaceIDScaningVC> self(this);
    connect(box, &QMessageBox::buttonClicked, this, [self, yes](QAbstractButton* clicked) {
        if (!self) return;
        // Either answer ends the checks; a failed enable is only logged with the error text.
        if (clicked == yes) {
            QString error;
            if (self->services_.enableFrontWindowExtension(&error))
                ZLOG(QStringLiteral("GNOME Shell extension ") + platform::gnomeExtensionUuid +
                     " enabled with the student's consent");
            else
                ZLOG(QStringLiteral("GNOME Shell extension ") + platform::gnomeExtensionUuid +
                     " could not be enabled: " + error + "; only focus losses are noticed");
        } else {
            ZLOG(QStringLiteral("The student declined the GNOME Shell extension ") + platform::gnomeExtensionUuid +
                 ": only focus losses are noticed");
        }
        self->finish();
    });
    box->open();
}

void FaceIDScaningVC::finish() {
    // finished_ makes finish run only once, since both the channel alert and the permission path
    // can reach it.
    if (finished_) return;
    finished_ = true;
    endCompanionRound();
    admission_.cancel();
    // Identity sits below the exam screen: the application wiring opens the dashboard.
    Scheduler::shared().post([services = &services_] {
        const auto retry = std::make_shared<std::function<void()>>();
        *retry = [services, weak = std::weak_ptr<std::function<void()>>(retry)] {
            if (services->showDashboard()) return;
            if (auto again = weak.lock()) Scheduler::shared().after(dashboardRetry, [again] { (*again)(); });
        };
        (*retry)();
    });
    if (auto* w = hostWindow()) {
        // present turned warningAlert on for a window of its own; it is turned off here before the
        // window is closed.
        w->warningAlert = false;
        w->close();
    }
}

}  // namespace zelvan
