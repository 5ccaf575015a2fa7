#pragma once
// The pre-exam check window: identity (face picture and ID card, matched and sent for manual
// admission), microphone, virtual machine, companion phone, and the screen-recording and
// accessibility permissions, as the current event asks for them. A failed check can be waived
// by the instructor: the student sends a request and the window asks the server every 3 s for
// the decision. At the end the window closes and the exam dashboard opens.

#include "checks/AdmissionRequest.h"
#include "checks/CheckViews.h"
#include "checks/ScanImageVC.h"
#include "server/Network.h"
#include "server/Router.h"
#include "ui/Window.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <functional>
#include <optional>

namespace zelvan {

class CheckServices;
class SettingsTutorialVC;

class FaceIDScaningVC : public ui::ExamWindow, public ScanImageDelegate {
    Q_OBJECT
public:
    enum class CurrentView {
        faceIdScaning,
        audioTesting,
        mobileTesting,
        mobileTestingError,
        idTesting,
        audioTestingError,
        cameraScaning,
        virtualBox
    };

    // services: what the checks ask of the application and the machine; it outlives the screen
    // (the dashboard is asked for after the screen has gone).
    explicit FaceIDScaningVC(CheckServices& services);
    ~FaceIDScaningVC() override;

    // The entry point: the check screen takes the place of `current` in its window, or opens in
    // a window of its own (703 x 521, centred) when there is none. The checks start when it shows.
    static FaceIDScaningVC* present(CheckServices& services, ui::ViewController* current = nullptr);

    // Time between two companion presence requests, and their number.
    static constexpr Millis companionInterval{5000};
    static constexpr int companionRequests = 5;
    // Time between a decision poll's answer and the next poll.
    static constexpr Millis pollInterval = AdmissionRequest::pollInterval;
    // Time between two attempts to open the dashboard.
    static constexpr Millis dashboardRetry{300};

    CurrentView currentView = CurrentView::faceIdScaning;
    std::optional<QString> idn;
    QPointer<FaceAndIDScaningView> faceAndIdScaningView;
    QPointer<FaceIDScanningErrorView> faceAndIdScaningErrorView;
    QPointer<FaceScanningView> faceOnlyScaningView;
    QPointer<AudioTestingView> audioTestingView;
    QPointer<SendRequestView> requestStateView;  // the sent request of the current step
    QPointer<SendRequestView> virtualEnvironmentView;
    QPointer<SendRequestView> requestViewCamera;
    QPointer<AudioTestingErrorView> audioTestingErrorView;
    QPointer<MobileTestingErrorView> mobileTestErrorView;
    QPointer<QLabel> labelStatus;
    QPointer<QProgressBar> statusSpinner;
    QPointer<ScanImageVC> scanImageVC;
    QPointer<QFileDialog> idCardPanel;
    QPointer<SettingsTutorialVC> tutorial;

    // Actions.
    void didTappedContinue();
    void didTapBackButton();
    void didTappedFaceScan();
    void didTappedBrowseFiles();
    void processAudioTest();
    void processMobileTest();
    void didTapSendMobileRequst();
    void processId();
    void didTappedSendRequest();
    // The ID card picture chosen in the panel.
    void didChooseIdCard(const QString& file);

    // From the capture window.
    void didScan(const QImage& scannedImage, const QImage& faceImage) override;
    void cameraUnavailable() override;

    // The step view shown now (nullptr when only the status is shown).
    QWidget* shownStep() const;
    QString statusText() const { return labelStatus->text(); }
    bool isSpinning() const { return statusSpinner->isVisible(); }
    bool isFinished() const { return finished_; }

    // Closes the check window and opens the exam dashboard (once).
    void finish();
    // The permission step: screen recording, then accessibility, then (GNOME's Wayland session,
    // the front-window extension installed but not enabled) the student's consent to enable it.
    void permissionStep();
    void frontWindowStep();
    QPointer<QMessageBox> frontWindowQuestion;

protected:
    void setUp() override;
    void firstAppearance() override;

private:
    void begin();
    void showStep(QWidget* view);
    void removeStep(QWidget* view);
    void setStatus(const QString& text, bool spinning);
    void clearStatus();
    void alert(const QString& message, std::function<void()> handler = nullptr,
               std::optional<QString> title = std::nullopt);

    FaceAndIDScaningView* faceAndIdView();
    FaceScanningView* faceOnlyView();
    FaceIDScanningErrorView* faceIdErrorView();
    AudioTestingView* audioView();
    AudioTestingErrorView* audioErrorView();
    MobileTestingErrorView* mobileErrorView();
    SendRequestView* cameraRequestView();
    SendRequestView* virtualMachineView();
    void showRequestState(int state);
    ScaningView* identityView();

    bool checkIdNumber();
    void stepAfterIdentity();
    void microphoneStep();
    void environmentStep();
    void sendAdmissionRequest(QPushButton* button);
    void startCompanionRound();
    void companionAnswer(std::uint64_t round, const SendResult& result);
    void showCompanionError(std::uint64_t round);
    void endCompanionRound();
    void identityDecided(bool allowed);
    void openTutorial(int settings);
    void showDashboardOrRetry();

    CheckServices& services_;
    bool began_ = false;
    bool finished_ = false;
    std::uint64_t companionRound_ = 0;
    std::vector<TimerId> companionTimers_;
    AdmissionRequest admission_;
    QWidget* area_ = nullptr;
};

}  // namespace zelvan
