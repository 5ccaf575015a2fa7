/*
 * Builds the exam's own window and drives it through one exam: the dashboard, the start of
 * monitoring and the exam browser, the end screens, and the side dialogs. ExamScreenController is
 * reached through shared(), and setShared can replace it. install makes it Exam's delegate and the
 * host of the monitors and MessageRouter. It is also the EndView of its own EndProcedure. When the
 * dashboard first appears it posts dashboardShown, which asks Exam to start and, on success,
 * starts monitoring and opens the browser. endExam hands off to the EndProcedure, which calls back
 * into showRemoval or showSessionEnd and the status methods.
 */
#include "exam/ExamScreen.h"

#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/CloseBrowserVC.h"
#include "browser/Panels.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "exam/ExamDocuments.h"
#include "exam/MessageRouter.h"
#include "exam/Warnings.h"
#include "messaging/Chat.h"
#include "messaging/MQTT.h"
#include "messaging/Pairing.h"
#include "monitoring/Camera.h"
#include "monitoring/CompanionMonitor.h"
#include "monitoring/Microhone.h"
#include "monitoring/PermissionHandler.h"
#include "monitoring/ScreenMonitor.h"
#include "monitoring/SystemMonitor.h"
#include "server/Network.h"
#include "server/Response.h"
#include "server/Router.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <iostream>

namespace zelvan {

using namespace std::chrono_literals;

namespace {
// The dashboard window's starting size in pixels. makeWindow centres a window of this size on the
// primary screen's available area.
constexpr int dashboardWidth = 703;
constexpr int dashboardHeight = 521;

// The chat window, opened from the browser's toolbar.
struct MessengerPanel : ChatPanel {
    // The parent widget is ignored; Messenger::show alone decides where the chat window appears.
    void show(QWidget*) override { Messenger::show(); }
};
}  // namespace

// ----------------------------------------------------------------------- screens

ExamViewController::ExamViewController(QWidget* parent) : ui::ExamWindow(std::nullopt, parent) {}

DashboardVC::DashboardVC() {
    setAccessibleName(QStringLiteral("Exam dashboard"));
    loadView();
}

void DashboardVC::setUp() {
    // From top to bottom: status block, instructions, busy bar, phone button.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(dashboardView());
    layout->addWidget(instructionView());
    layout->addWidget(loadingIndicator(), 0, Qt::AlignCenter);
    layout->addWidget(connectorButton(), 0, Qt::AlignCenter);
    // Hidden until dashboardShown starts the exam request.
    loadingIndicator()->hide();
    // Shown only for events with mobile set. dashboardShown sets the visibility again.
    connectorButton()->setVisible(Response::shared().event().mobile);
}

// Each view getter builds its widget on the first call and returns that same widget afterwards, so
// setUp and later callers share it.
QPushButton* DashboardVC::connectorButton() {
    if (!connector_) {
        connector_ = new QPushButton(QStringLiteral("Connect your phone"), this);
        connector_->setAccessibleName(QStringLiteral("Companion connector"));
        connector_->setFocusPolicy(Qt::StrongFocus);
        // Goes through shared() at click time, so an installed replacement controller receives the
        // tap.
        connect(connector_, &QPushButton::clicked, this,
                [] { ExamScreenController::shared().didTappedConnector(); });
    }
    return connector_;
}

QWidget* DashboardVC::dashboardView() {
    if (!dashboard_) {
        auto* view = new QWidget(this);
        view->setAccessibleName(QStringLiteral("Exam status"));
        auto* layout = new QVBoxLayout(view);
        auto* title = new QLabel(QStringLiteral("Your exam session"), view);
        QFont font = title->font();
        font.setPointSize(18);
        font.setBold(true);
        title->setFont(font);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        status_ = new QLabel(view);
        // Plain text, so status strings are never read as rich-text markup.
        status_->setTextFormat(Qt::PlainText);
        status_->setAlignment(Qt::AlignCenter);
        status_->setWordWrap(true);
        status_->setAccessibleName(QStringLiteral("Exam status text"));
        layout->addWidget(status_);
        dashboard_ = view;
    }
    return dashboard_;
}

QLabel* DashboardVC::instructionView() {
    if (!instruction_) {
        instruction_ = new QLabel(
            QStringLiteral(
                "Your exam runs in the exam browser. Keep your face in the camera view and stay in the "
                "exam until it ends."),
            this);
        instruction_->setTextFormat(Qt::PlainText);
        instruction_->setWordWrap(true);
        instruction_->setAlignment(Qt::AlignCenter);
        instruction_->setAccessibleName(QStringLiteral("Instructions"));
    }
    return instruction_;
}

QProgressBar* DashboardVC::loadingIndicator() {
    if (!loading_) {
        // A busy indicator, four times the usual size, centred in the view.
        loading_ = new QProgressBar(this);
        // A 0..0 range makes QProgressBar show an indeterminate busy animation.
        loading_->setRange(0, 0);
        loading_->setTextVisible(false);
        loading_->setFixedSize(128, 16);
        loading_->setAccessibleName(QStringLiteral("Loading"));
    }
    return loading_;
}

void DashboardVC::setStatus(const QString& text) {
    // Called only to make sure status_ exists before it is used.
    dashboardView();
    status_->setText(text);
}

void DashboardVC::startLoading() { loadingIndicator()->show(); }
void DashboardVC::stopLoading() { loadingIndicator()->hide(); }

void DashboardVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    // started_ stops dashboardShown from running again when the window is hidden and shown later.
    if (started_) return;
    started_ = true;
    // Run from the event loop, after the window is on screen.
    QPointer<DashboardVC> self(this);
    // The QPointer guards against the dashboard being deleted before the posted task runs.
    Scheduler::shared().post([self] {
        if (self) ExamScreenController::shared().dashboardShown(self);
    });
}

QMessageBox* DashboardVC::confirmEndExam(QWidget* over) { return askToEndExam(over ? over : this); }

QMessageBox* askToEndExam(QWidget* over) {
    // The box is modal to the given widget's top-level window. With no widget it is a free window
    // without window modality.
    QWidget* parent = over ? over->window() : nullptr;
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    box->setText(QStringLiteral("Do you want to end your exam?"));
    box->setInformativeText(QString());
    const QPixmap logo = ui::appImage(QStringLiteral("logo"));
    if (!logo.isNull())
        box->setIconPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QPushButton* ok = box->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // The box deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (parent) box->setWindowModality(Qt::WindowModal);
    // Only Ok ends the exam, with no message, which leads to the ordinary session-end screen
    // rather than a removal.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [ok](QAbstractButton* b) {
        if (b == ok) ExamScreenController::shared().endExam(std::nullopt);
    });
    // open() returns at once; the answer arrives through buttonClicked.
    box->open();
    return box;
}

// -------------------------------------------------------------------- controller

namespace {

// The reports of the built-in exam screen: the identity report is only logged.
struct LoggedReports : ExamStartReports {
    void sendIdentityReport() override { ZLOG("Identity report requested"); }
    // With no machine description, startMonitoring skips that upload.
    std::optional<QByteArray> systemInfo() override { return std::nullopt; }
};

// Set by setShared. When it is null, shared() falls back to its own built-in controller.
ExamScreenController* g_installedController = nullptr;

}  // namespace

ExamScreenController& ExamScreenController::shared() {
    if (g_installedController) return *g_installedController;
    static LoggedReports reports;
    // Created on first use with the LoggedReports and kept for the life of the process.
    static ExamScreenController* controller = new ExamScreenController(reports);
    return *controller;
}

void ExamScreenController::setShared(ExamScreenController* controller) { g_installedController = controller; }

namespace {
// What reports to the exam screen: the monitors and the instructor's removal.
std::vector<Monitor::Hosted*> reporters() {
    // install and the destructor walk this same list of five reporters.
    return {&Monitor::Camera::shared(), &Monitor::System::shared(), &Monitor::Screen::shared(),
            &Monitor::Mobile::shared(), &MessageRouter::shared()};
}
}  // namespace

ChatPanel& ExamScreenController::chatPanel() {
    static MessengerPanel messenger;
    return messenger;
}

void ExamScreenController::install() {
    // showDashboard sets the delegate again each time it is called.
    Exam::shared().delegate = this;
    for (Monitor::Hosted* reporter : reporters())
        reporter->setHost(*this);
}

// The EndProcedure receives this controller as its EndView.
ExamScreenController::ExamScreenController(ExamStartReports& reports) : reports_(reports), end_(*this) {}

ExamScreenController::~ExamScreenController() {
    // Uninstalls itself, so shared() never returns a destroyed controller.
    if (g_installedController == this) g_installedController = nullptr;
    // Reset first, so no pending end timer or release calls back into a controller being
    // destroyed.
    end_.reset();
    for (QPointer<ui::Window> w : {window_, removal_}) {
        if (w) {
            // forceClose bypasses the close guard, and deleteLater leaves the deletion to the
            // event loop.
            w->forceClose();
            w->deleteLater();
        }
    }
    if (confirmation_) confirmation_->deleteLater();
    if (captureAlert_) captureAlert_->deleteLater();
    DeviceScaner::shared().removeObserver(this);
    if (Exam::shared().delegate == this) Exam::shared().delegate = nullptr;
    // Only reporters this controller hosts are cleared, so reporters of another host keep theirs.
    for (Monitor::Hosted* reporter : reporters())
        if (reporter->isHostedBy(*this))
            reporter->clearHost();
}

DashboardVC* ExamScreenController::dashboard() const {
    // Null when there is no window or its content is no longer a DashboardVC, for example after
    // showSessionEnd replaced it.
    return window_ ? qobject_cast<DashboardVC*>(window_->contentViewController()) : nullptr;
}

QWidget* ExamScreenController::dashboardWindow() const { return window_; }

bool ExamScreenController::isDashboardShown() const { return dashboard() != nullptr && window_->isVisible(); }

ui::Window* ExamScreenController::makeWindow(ui::ViewController* content) {
    auto* window = new ui::Window();
    window->warningAlert = true;
    window->canCancelOperation = true;
    window->applyPanelStyle();  // titled, closable, minimisable; floating; every workspace
    window->setContentViewController(content);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->availableGeometry();
        // Centred on the available area. For a 1920x1080 area at the origin, x is 960-351=609 and
        // y is 540-260=280.
        window->setGeometry(frame.x() + frame.width() / 2 - dashboardWidth / 2,
                            frame.y() + frame.height() / 2 - dashboardHeight / 2, dashboardWidth,
                            dashboardHeight);
    } else {
        window->resize(dashboardWidth, dashboardHeight);
    }
    // Content that also implements ui::WindowDelegate handles the window's events.
    if (auto* d = dynamic_cast<ui::WindowDelegate*>(content)) window->setWindowDelegate(d);
    return window;
}

ui::Window* ExamScreenController::showDashboard() {
    // A window closed at the end of an earlier exam, or showing its session-end screen, stays with
    // that exam: the new exam gets a window of its own.
    DashboardVC* current = dashboard();
    // A fresh window is made when there is none, its content is not a dashboard, this exam's end
    // has begun, or a started dashboard was hidden. Otherwise the existing window is reused.
    if (!window_ || !current || end_.hasStarted() || (current->hasStarted() && !window_->isVisible())) {
        // Only a hidden old window is deleted; a visible one is left to its exam.
        if (window_ && !window_->isVisible()) window_->deleteLater();
        window_ = makeWindow(new DashboardVC());
        // A new window means a new exam, so the message router and the end procedure start afresh.
        MessageRouter::shared().reset();
        end_.newExam();
    }
    Exam::shared().delegate = this;
    window_->show();
    window_->raise();
    window_->activateWindow();
    return window_;
}

void ExamScreenController::dashboardShown(DashboardVC* vc) {
    vc->dashboardView()->show();
    vc->connectorButton()->setVisible(Response::shared().event().mobile);
    // eventType 3 skips the start request and the loading bar.
    if (Response::shared().eventType == 3) {
        // LMS: the session starts at once; monitoring starts on the quiz attempt page.
        vc->dashboardView()->hide();
        Exam::shared().start();
        openExamBrowser();
        return;
    }
    vc->startLoading();
    QPointer<DashboardVC> self(vc);
    QPointer<ExamScreenController> controller(this);
    // If the controller is gone, the callback does nothing. If only the dashboard is gone, it
    // skips the loading bar.
    Exam::shared().requestStart([controller, self](std::optional<AppError> error) {
        if (!controller) return;
        if (self) self->stopLoading();
        if (error) {
            // The alert goes over the dashboard, else over the exam window.
            ui::showStandardAlert(self ? static_cast<QWidget*>(self) : controller->window_.data(), std::nullopt,
                                  error->message);
            return;
        }
        controller->startMonitoring();
        controller->openExamBrowser();
    });
}

void ExamScreenController::openExamBrowser() {
    // The browsers of an earlier exam in this process were closed at its end.
    BrowserService::startNewSession();
    BrowserService::shared().presentExamBrowser(window_);
}

void ExamScreenController::showExamStatus(const QString& text) {
    if (DashboardVC* vc = dashboard()) vc->setStatus(text);
    if (Response::shared().eventType != 3 && BrowserService::exists())
        BrowserService::shared().setRemainingTimeText(text);
}

void ExamScreenController::startMonitoring() {
    // 1. The identity report and the machine description.
    reports_.sendIdentityReport();
    if (std::optional<QByteArray> info = reports_.systemInfo()) {
        // Sent with sendUntilSuccess and an empty reply handler; startMonitoring does not wait for
        // it.
        Network::sendUntilSuccess(Network::request(Router::Notification::Upload::singleData(
                                      *info, QStringLiteral("system_info.txt"))),
                                  [](const nlohmann::json&) {});
    }
    // Only makes sure the status block exists.
    if (DashboardVC* vc = dashboard()) vc->dashboardView();
    // 2. The instructor channel, with the presence messages of the running exam.
    MQTT::shared().connect([](std::optional<AppError> error) {
        if (error) std::cout << "MQTT connect error: " << error->message.toStdString() << std::endl;
    });
    // Published right after connect is requested, without waiting for its callback.
    MQTT::shared().publishOnline();
    // 3. The monitors.
    startMonitors();
    // 4. Channel messages.
    MessageRouter::shared().subscribe();
    // 5, 6. Devices that must stay on.
    observeDeviceScanner();
}

void ExamScreenController::startMonitors() {
    const Response::Event& event = Response::shared().event();
    Monitor::System& program = Monitor::System::shared();
    // The program scan starts only when proctorMethod is nonzero and no scan is running, so a
    // repeated start does not add a second scan.
    if (event.proctorMethod != 0 && !program.isScaning) program.startScan();
    if (event.canUseMicrophone) Monitor::Microhone::shared().startCapture();
    // Always asked: the camera monitor itself does nothing when the camera was waived.
    Monitor::Camera::shared().run();
    // A repeated start (every quiz attempt page of an LMS event) keeps the running recording.
    if (!Monitor::Screen::shared().timer) Monitor::Screen::shared().startForEvent();
}

void ExamScreenController::observeDeviceScanner() {
    DeviceScaner& scanner = DeviceScaner::shared();
    // One observer however often monitoring starts.
    scanner.removeObserver(this);
    // Any status other than micDeactived is reported as the camera. The end is posted, not run
    // inside the scanner's callback, and is guarded against the controller being gone.
    scanner.addObserver(this, [this](const DeviceScanerStatus& status) {
        const QString device =
            status == DeviceScanerStatus::micDeactived ? QStringLiteral("Mic") : QStringLiteral("Camera");
        QPointer<ExamScreenController> self(this);
        Scheduler::shared().post([self, device] {
            if (self)
                self->endExam("You are disabled the " + device + ". So, You will be removed from the exam.");
        });
    });
    if (scanner.needsCamera || scanner.needsMic) scanner.startScanning();  // first scan 5 s from now
}

void ExamScreenController::closeAuxiliaryWindows() {
    // Each controller or its window may be absent; only existing windows are closed.
    for (ui::WindowController* c :
         {InstructorNotice::controller(), Messenger::controller(), NotificationWindow::controller()}) {
        if (c && c->window()) c->window()->forceClose();
    }
    Companion::closeAll();
    if (ui::Window* warning = openWarningWindow()) warning->forceClose();
    // close rather than forceClose; askToEndExam's box deletes itself on close.
    if (confirmation_) confirmation_->close();
}

// end_.run does nothing while an end runs or after the exam has ended, so a repeated request is
// ignored.
void ExamScreenController::endExam(const std::optional<QString>& message) { end_.run(message); }

void ExamScreenController::allowClosingExamWindow() {
    if (window_) window_->canCancelOperation = true;
}

void ExamScreenController::showRemoval(const QString& message, std::function<void()> closed) {
    // Both final-screen pointers are cleared first, so isFinalScreenOpen looks only at the screen
    // about to be shown.
    closeScreen_.clear();
    removal_.clear();
    // The dashboard closes its own window when present; otherwise whatever window_ holds is
    // force-closed.
    if (DashboardVC* vc = dashboard()) vc->closeWindow(false);
    else if (window_) window_->forceClose();
    removal_ = zelvan::showRemoval(message);
    if (removal_) {
        removal_->show();
        removal_->raise();
        // closed is tied to the removal window's close signal; EndProcedure uses it to let the
        // process go.
        connect(removal_, &ui::Window::closed, this, std::move(closed));
    }
}

void ExamScreenController::showSessionEnd(std::function<void()> closed) {
    closeScreen_.clear();
    removal_.clear();
    auto* screen = new CloseBrowserVC();
    closeScreen_ = screen;
    if (DashboardVC* vc = dashboard()) {
        // The dashboard's window is reused with the session-end screen as its content. Without a
        // dashboard, a new window is made.
        vc->replaceContent(screen);
    } else {
        if (window_ && !window_->isVisible()) window_->deleteLater();
        window_ = makeWindow(screen);
    }
    // Set on both paths, so the session-end screen handles the window's events.
    window_->setWindowDelegate(screen);
    // The exam browser minimized the exam window; the session-end screen comes back in front.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
    // window_ is non-null here on both branches above. closed fires when this window closes.
    connect(window_, &ui::Window::closed, this, std::move(closed));
}

void ExamScreenController::showWaitingReason(const QString& reason) {
    if (closeScreen_) closeScreen_->setWaitingReason(reason);
}

void ExamScreenController::reportSending() {
    // Shown while the report goes out; everythingSent later lets the screen finish.
    if (closeScreen_) closeScreen_->setButtonTitle(QStringLiteral("Close Browser"));
}

void ExamScreenController::everythingSent() {
    if (closeScreen_) closeScreen_->finish();
}

bool ExamScreenController::isFinalScreenOpen() const {
    // The session-end screen counts as open while window_ is visible, and the removal screen while
    // its own window is visible.
    const bool closeOpen = closeScreen_ && window_ && window_->isVisible();
    const bool removalOpen = removal_ && removal_->isVisible();
    return closeOpen || removalOpen;
}

void ExamScreenController::confirmEndExam(QWidget* parent) {
    // Only one confirmation box at a time: a second request just raises the existing one.
    if (confirmation_) {
        confirmation_->raise();
        return;
    }
    // On the given window, else on the exam window.
    confirmation_ = askToEndExam(parent ? parent : window_.data());
}

// The result is ignored; create reports its own failures.
void ExamScreenController::openWordFile() { ExamDocuments::create(ExamDocuments::Kind::word); }

void ExamScreenController::openExcelFile() { ExamDocuments::create(ExamDocuments::Kind::excel); }

void ExamScreenController::showPairingCode() {
    // Does nothing for events without a companion phone.
    if (Response::shared().event().mobile) Companion::showPairing(false);
}

void ExamScreenController::didTappedConnector() {
    MobileConnectorVC* screen = Companion::makeConnector();
    // Shown only when the connector has a host window.
    if (!screen || !screen->hostWindow()) return;
    QWidget* over = window_;
    // Placed above the exam browser when it is visible, else above the exam window.
    if (BrowserService::exists())
        if (BrowserWindow* browser = BrowserService::shared().mainBrowserWindow(); browser && browser->isVisible())
            over = browser;
    presentAbove(screen->hostWindow(), over);
}

void ExamScreenController::showWarning(int kind) {
    // When zelvan::showWarning returns null, nothing is shown.
    if (ui::Window* w = zelvan::showWarning(kind)) {
        w->show();
        w->raise();
    }
}

void ExamScreenController::showScreenCaptureError(const QString& message) {
    // While captureAlert_ is set, any later message is dropped.
    if (captureAlert_) return;
    captureAlert_ = ui::showStandardAlert(nullptr, std::nullopt, message);
}

void ExamScreenController::showCompanionPairing(bool offline) { Companion::showPairing(offline); }

}  // namespace zelvan
