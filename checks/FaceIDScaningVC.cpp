#include "FaceIDScaningVC.h"

#include "CheckServices.h"
#include "IdentityPicture.h"
#include "SettingsTutorialVC.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Utility.h"
#include "face/FaceMatcher.h"
#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <iostream>

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;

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

QString idNumberText(const FaceAndIDScaningView* view) {
    return view && view->idNumber ? view->idNumber->text().trimmed() : QString();
}
}  // namespace

FaceIDScaningVC::FaceIDScaningVC() : ui::ExamWindow(QStringLiteral("Zelvan")) { loadView(); }

FaceIDScaningVC::~FaceIDScaningVC() {
    // Nothing of the sequence runs after the window has gone, and the capture window it opened
    // has nobody to report to.
    if (ScanImageVC* scan = ScanImageVC::current(); scan && scan->delegate == this) {
        scan->delegate = nullptr;
        if (ui::Window* window = ScanImageVC::currentWindow()) window->close();
    }
    endCompanionRound();
    cancelPoll();
}

FaceIDScaningVC* FaceIDScaningVC::present(ui::ViewController* current) {
    auto* vc = new FaceIDScaningVC();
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
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    area_ = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(area_);
    areaLayout->setContentsMargins(0, 0, 0, 0);
    areaLayout->setAlignment(Qt::AlignCenter);
    column->addWidget(area_, 1);
    statusSpinner = new QProgressBar(this);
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
    if (began_) return;
    began_ = true;
    QPointer<FaceIDScaningVC> self(this);
    CheckServices::shared().connectChannel([self](std::optional<AppError> error) {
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
    if (event.canUseSameProf || event.canRecordFace || event.manual_approve) {
        currentView = View::faceIdScaning;
        ScaningView* view = event.manual_approve   ? static_cast<ScaningView*>(faceAndIdView())
                            : event.canUseSameProf ? static_cast<ScaningView*>(faceOnlyView())
                                                   : static_cast<ScaningView*>(faceAndIdView());
        view->refresh();
        view->buttonContinue->setEnabled(false);
        showStep(view);
    } else if (event.canUseMicrophone) {
        microphoneStep();
    } else {
        environmentStep();
    }
}

// ------------------------------------------------------------------------ views

void FaceIDScaningVC::showStep(QWidget* view) {
    for (QWidget* other : area_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (other != view) other->hide();
    view->show();
}

void FaceIDScaningVC::removeStep(QWidget* view) {
    if (view) view->hide();
}

QWidget* FaceIDScaningVC::shownStep() const {
    for (QWidget* view : area_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!view->isHidden()) return view;
    return nullptr;
}

void FaceIDScaningVC::setStatus(const QString& text, bool spinning) {
    labelStatus->setText(text);
    statusSpinner->setVisible(spinning);
}

void FaceIDScaningVC::clearStatus() { setStatus(QString(), false); }

void FaceIDScaningVC::alert(const QString& message, std::function<void()> handler,
                            std::optional<QString> title) {
    ui::showStandardAlert(this, std::move(title), message, std::move(handler));
}

template <typename T> static T* addView(QWidget* area, T* view, const char* name) {
    view->setObjectName(QString::fromLatin1(name));
    view->hide();
    area->layout()->addWidget(view);
    return view;
}

FaceAndIDScaningView* FaceIDScaningVC::faceAndIdView() {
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
    if (event.manual_approve || !event.canUseSameProf) return faceAndIdView();
    return faceOnlyView();
}

// ------------------------------------------------------------------------ identity

void FaceIDScaningVC::didTappedFaceScan() { scanImageVC = ScanImageVC::open(this, this); }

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
    if (idCardPanel) return idCardPanel->open();
    idCardPanel = new QFileDialog(this);
    idCardPanel->setOption(QFileDialog::DontUseNativeDialog);
    idCardPanel->setOption(QFileDialog::ReadOnly);  // no new folders
    idCardPanel->setFileMode(QFileDialog::ExistingFile);
    idCardPanel->setAcceptMode(QFileDialog::AcceptOpen);
    idCardPanel->setNameFilter(QStringLiteral("ID card pictures (*.jpeg *.jpg *.png *.tiff)"));
    idCardPanel->setLabelText(QFileDialog::FileName, QStringLiteral("Select ID card"));
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    idCardPanel->setDirectory(QDir(desktop).exists() ? desktop : QDir::homePath());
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

bool FaceIDScaningVC::checkIdNumber() {
    if (!currentEvent().manual_approve) return true;
    if (!idNumberText(faceAndIdScaningView).isEmpty()) return true;
    alert(QStringLiteral("The student ID shouldn't be empty!"));
    return false;
}

void FaceIDScaningVC::processId() {
    Response& r = Response::shared();
    if (currentEvent().manual_approve) r.studentEnteredId = idNumberText(faceAndIdScaningView);
    if (!r.profileImage() || r.profileImage()->isNull() || !r.faceIDImage || r.faceIDImage->isNull()) return;
    const QImage face = *r.profileImage();
    const QImage card = *r.faceIDImage;
    const auto faces = croppedFaces(card);
    if (faces.isEmpty()) return showStep(faceIdErrorView());
    QPointer<FaceIDScaningVC> self(this);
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
            self->poll(Router::Check::checkManualAdmission, [self](bool allowed) {
                if (self) self->identityDecided(allowed);
            });
        });
    };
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
    removeStep(faceAndIdScaningView);
    if (auto* w = hostWindow()) w->warningAlert = false;
    setStatus(QStringLiteral("Instructor denied your request."), true);
}

void FaceIDScaningVC::cameraUnavailable() {
    const auto& event = currentEvent();
    removeStep(Response::shared().isInvited || event.canUseSameProf
                   ? static_cast<QWidget*>(faceOnlyScaningView)
                   : faceAndIdScaningView);
    currentView = View::cameraScaning;
    SendRequestView* view = cameraRequestView();
    showStep(view);
    sendAdmissionRequest(view->buttonSendRequest);
}

// ------------------------------------------------------------------------ Continue

void FaceIDScaningVC::didTappedContinue() {
    const auto& event = currentEvent();
    switch (currentView) {
    case View::faceIdScaning:
        if (event.manual_approve) {
            if (!checkIdNumber()) return;
            removeStep(faceAndIdScaningView);
            return processId();
        }
        if (event.canUseSameProf) {
            if (const auto& profile = Response::shared().profileImage()) {
                Utility::saveImage(*profile, IdentityPicture::path());
                Response::shared().studentFaceAndIDURL = IdentityPicture::path();
            }
            removeStep(faceOnlyScaningView);
            return stepAfterIdentity();
        }
        removeStep(faceAndIdScaningView);
        return stepAfterIdentity();
    case View::audioTesting: removeStep(audioTestingView); return processAudioTest();
    case View::mobileTesting: return processMobileTest();
    case View::mobileTestingError: removeStep(mobileTestErrorView); return environmentStep();
    case View::idTesting:
        if (!checkIdNumber()) return;
        return processId();
    case View::audioTestingError: removeStep(audioTestingErrorView); return environmentStep();
    case View::cameraScaning:
        // Without a camera the microphone is still heard when the event uses it.
        return stepAfterIdentity();
    case View::virtualBox: return permissionStep();
    }
}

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
    currentView = View::audioTesting;
    removeStep(audioTestingErrorView);
    removeStep(audioTestingView);
    setStatus(QStringLiteral("Testing microphone connection..."), true);
    QPointer<FaceIDScaningVC> self(this);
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
    CheckServices& services = CheckServices::shared();
    if (!services.hasMicrophone())
        return result(AppError::custom(QStringLiteral("Microphone is not connected to this computer!")));
    services.requestMicrophoneAccess(result);
}

// ------------------------------------------------------------------------ environment

void FaceIDScaningVC::environmentStep() {
    setStatus(QString(), true);
    QPointer<FaceIDScaningVC> self(this);
    CheckServices::shared().isVirtualMachine([self](bool virtualMachine) {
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

// ------------------------------------------------------------------------ companion

void FaceIDScaningVC::processMobileTest() {
    currentView = View::mobileTesting;
    removeStep(mobileTestErrorView);
    setStatus(QStringLiteral("Connecting to Zelvan Companion App..."), true);
    startCompanionRound();
}

void FaceIDScaningVC::endCompanionRound() {
    ++companionRound_;
    for (TimerId id : companionTimers_) Scheduler::shared().cancel(id);
    companionTimers_.clear();
}

void FaceIDScaningVC::startCompanionRound() {
    endCompanionRound();
    const std::uint64_t round = companionRound_;
    QPointer<FaceIDScaningVC> self(this);
    for (int i = 0; i < companionRequests; ++i) {
        const bool last = i == companionRequests - 1;
        auto request = [self, round, last] {
            if (!self || round != self->companionRound_) return;
            Network::send(Network::request(Router::App::checkMobileServerCom),
                          [self, round](const SendResult& r) {
                              if (self) self->companionAnswer(round, r);
                          });
            if (last) self->showCompanionError(round);
        };
        // The first request goes out at once, the others every 5 s after it.
        if (i == 0) Scheduler::shared().post(request);
        else companionTimers_.push_back(Scheduler::shared().after(companionInterval * i, request));
    }
}

void FaceIDScaningVC::showCompanionError(std::uint64_t round) {
    if (round != companionRound_) return;
    clearStatus();
    currentView = View::mobileTestingError;
    MobileTestingErrorView* view = mobileErrorView();
    view->buttonSendRequest->setEnabled(true);
    showStep(view);
}

void FaceIDScaningVC::companionAnswer(std::uint64_t round, const SendResult& result) {
    // Answers of an ended round (the phone was found, the test started again) are late.
    if (round != companionRound_) return;
    if (!result.ok()) {
        QPointer<FaceIDScaningVC> self(this);
        companionTimers_.push_back(Scheduler::shared().after(Millis(10000), [self, round] {
            if (self) self->showCompanionError(round);
        }));
        return;
    }
    const nlohmann::json& answer = *result.answer;
    const auto entered = answer.is_object() ? answer.find("mobile_entered") : answer.end();
    if (!answer.is_object() || entered == answer.end() || !entered->is_boolean()) {
        alert(QStringLiteral("errrrrrrrrrrrrorrrr"));
        return;
    }
    if (!entered->get<bool>()) return;
    endCompanionRound();
    CheckServices::shared().publishCompanionPresent();
    currentView = View::mobileTesting;
    clearStatus();
    removeStep(mobileTestErrorView);
    permissionStep();
}

void FaceIDScaningVC::didTapSendMobileRequst() {
    endCompanionRound();
    setStatus(QStringLiteral("Waiting for instructor approval..."), true);
    removeStep(mobileTestErrorView);
    const QString file = QDir(GlobalConstants::eventFolder(currentEvent().eventName)).filePath("mobile.jpg");
    QPointer<FaceIDScaningVC> self(this);
    Network::sendUpload(Router::Notification::Upload::allowNoMobile(file), [self](bool accepted) {
        if (!self) return;
        if (!accepted) {
            self->alert(QStringLiteral("Your request could not be sent. Please try again."));
            self->showCompanionError(self->companionRound_);
            return;
        }
        self->poll(Router::Check::checkMobilePermission, [self](bool allowed) {
            if (!self) return;
            if (allowed) {
                self->clearStatus();
                self->removeStep(self->mobileTestErrorView);
                return self->permissionStep();
            }
            if (auto* w = self->hostWindow()) w->warningAlert = false;
            self->setStatus(QStringLiteral("Instructor denied your request."), true);
        });
    });
}

// ------------------------------------------------------------------------ admission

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
    button->setEnabled(false);
    QPointer<FaceIDScaningVC> self(this);
    QPointer<QPushButton> sender(button);
    QPointer<QWidget> view(stepView);
    const View step = currentView;
    const Router::Check poll = *check;
    Network::send(Network::request(*request), [self, sender, view, step, poll](const SendResult& result) {
        if (!self) return;
        const auto again = [sender] {
            if (sender) sender->setEnabled(true);
        };
        if (!result.ok()) {
            self->alert(result.error);
            return again();
        }
        const nlohmann::json& answer = *result.answer;
        std::cout << answer.dump() << std::endl;
        const auto status = answer.is_object() ? answer.find("status") : answer.end();
        if (!answer.is_object() || status == answer.end() || !status->is_string()) {
            self->alert(QStringLiteral("Unknown error while sending request!"));
            return again();
        }
        const QString text = QString::fromStdString(status->get<std::string>());
        if (text.toLower() != QLatin1String("done")) {
            self->alert(text);
            return again();
        }
        self->removeStep(view);
        self->showRequestState(static_cast<int>(SendRequestView::State::waiting));
        self->poll(poll, [self, step](bool allowed) {
            if (!self) return;
            self->removeStep(self->requestStateView);
            if (!allowed) {
                if (auto* w = self->hostWindow()) w->warningAlert = false;
                self->showRequestState(static_cast<int>(SendRequestView::State::denied));
                return;
            }
            if (step == View::cameraScaning) Monitor::Camera::cameraWaived = true;
            if (step == View::audioTestingError) Monitor::Microhone::microphoneWaived = true;
            self->currentView = step;
            self->didTappedContinue();
        });
    });
}

void FaceIDScaningVC::cancelPoll() {
    ++pollGeneration_;
    if (pollTimer_) Scheduler::shared().cancel(*pollTimer_);
    pollTimer_.reset();
    pollAsk_.reset();
}

void FaceIDScaningVC::poll(const Router::Route& route, std::function<void(bool)> decided) {
    cancelPoll();
    const std::uint64_t generation = pollGeneration_;
    QPointer<FaceIDScaningVC> self(this);
    // One request at a time: the next one is armed only when the answer of this one is in.
    auto ask = std::make_shared<std::function<void()>>();
    *ask = [self, route, decided, generation, weak = std::weak_ptr<std::function<void()>>(ask)] {
        Network::send(Network::request(route), [self, decided, generation, weak](const SendResult& result) {
            if (!self || generation != self->pollGeneration_) return;
            if (result.ok() && result.answer->is_object()) {
                const auto allowed = result.answer->find("allowed");
                if (allowed != result.answer->end() && allowed->is_boolean()) {
                    self->pollTimer_.reset();
                    return decided(allowed->get<bool>());
                }
            }
            auto next = weak.lock();
            if (!next) return;
            self->pollTimer_ = Scheduler::shared().after(pollInterval, [next] { (*next)(); });
        });
    };
    pollAsk_ = ask;
    (*ask)();
}

// ------------------------------------------------------------------------ permissions and finish

void FaceIDScaningVC::openTutorial(int settings) {
    QPointer<FaceIDScaningVC> self(this);
    const auto kind = static_cast<SettingsTutorialVC::Settings>(settings);
    tutorial = SettingsTutorialVC::open(kind, [self, kind] {
        if (!self) return;
        // Screen recording granted: the accessibility check comes next. Accessibility granted
        // (the channel has answered): the checks are done.
        if (kind == SettingsTutorialVC::Settings::screenRecord) self->permissionStep();
        else self->finish();
    });
}

void FaceIDScaningVC::permissionStep() {
    CheckServices& services = CheckServices::shared();
    if (services.screenRecordingCheck())
        return openTutorial(static_cast<int>(SettingsTutorialVC::Settings::screenRecord));
    setStatus(QStringLiteral("Checking accessibility permission..."), true);
    QPointer<FaceIDScaningVC> self(this);
    services.accessibilityCheck([self](bool allowed) {
        if (!self) return;
        self->clearStatus();
        if (allowed) self->finish();
        else self->openTutorial(static_cast<int>(SettingsTutorialVC::Settings::accessablity));
    });
}

void FaceIDScaningVC::finish() {
    if (finished_) return;
    finished_ = true;
    endCompanionRound();
    cancelPoll();
    // Identity sits below the exam screen: the application wiring opens the dashboard.
    Scheduler::shared().post([] {
        const auto retry = std::make_shared<std::function<void()>>();
        *retry = [weak = std::weak_ptr<std::function<void()>>(retry)] {
            if (CheckServices::shared().showDashboard()) return;
            if (auto again = weak.lock()) Scheduler::shared().after(dashboardRetry, [again] { (*again)(); });
        };
        (*retry)();
    });
    if (auto* w = hostWindow()) {
        w->warningAlert = false;
        w->close();
    }
}

}  // namespace zelvan
