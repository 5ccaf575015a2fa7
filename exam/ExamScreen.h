#pragma once
// The exam screen: the conductor of a running exam. Its window (the dashboard) asks the server to
// start the exam, opens the lockdown browser, starts the monitors the event asks for and shows the
// end of the exam (EndProcedure): the session-end screen (or the removal window) keeps the student
// from closing until everything owed to the server has gone out.

#include "browser/CloseBrowserVC.h"
#include "browser/Handoffs.h"
#include "exam/EndProcedure.h"
#include "monitoring/MonitorHost.h"
#include "monitoring/Exam.h"
#include "ui/Window.h"

#include <QByteArray>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zelvan {

// Base screen class of the exam windows.
class ExamViewController : public ui::ExamWindow {
    Q_OBJECT
public:
    explicit ExamViewController(QWidget* parent = nullptr);
    // The companion connector screen registers itself here when its view loads.
    QPointer<QObject> mobileConnectorDelegate;
};

// The exam window's content during the exam: a status view, an instruction view and a loading
// indicator. Its first appearance starts the exam.
class DashboardVC : public ExamViewController, public ui::WindowDelegate {
    Q_OBJECT
public:
    DashboardVC();

    QWidget* dashboardView();
    QLabel* instructionView();
    QProgressBar* loadingIndicator();
    QLabel* statusLabel() const { return status_; }
    // Shows the companion connector window (didTappedConnector); shown for events with a
    // companion phone.
    QPushButton* connectorButton();

    void setStatus(const QString& text);
    void startLoading();
    void stopLoading();

    // Asks "Do you want to end your exam?" on the given window (absent: this screen's window).
    QMessageBox* confirmEndExam(QWidget* over = nullptr);

    bool windowCanClose(ui::Window*) override { return true; }
    bool hasStarted() const { return started_; }

protected:
    void setUp() override;
    void firstAppearance() override;

private:
    QPointer<QWidget> dashboard_;
    QPointer<QLabel> instruction_;
    QPointer<QProgressBar> loading_;
    QPointer<QLabel> status_;
    QPointer<QPushButton> connector_;
    bool started_ = false;
};

// The end confirmation "Do you want to end your exam?" as a sheet on the given window (absent: a
// window of its own); "Ok" ends the exam, "Cancel" does nothing.
QMessageBox* askToEndExam(QWidget* over);

// What the exam screen sends first when monitoring starts, made by the application.
class ExamStartReports {
public:
    virtual ~ExamStartReports() = default;
    // The identity report (the face-and-ID picture).
    virtual void sendIdentityReport() = 0;
    // The machine description, sent as "system_info.txt" (absent: not sent).
    virtual std::optional<QByteArray> systemInfo() = 0;
};

// The process-wide exam screen: the exam session's delegate, the browser's and the monitors' view
// of the exam screen, and the start and end procedures.
class ExamScreenController : public QObject,
                             public ExamDelegate,
                             public ExamScreen,
                             public Monitor::Host,
                             private EndView {
    Q_OBJECT
public:
    // The installed exam screen, else a built-in one made on first use (it only logs the
    // identity report and sends no machine description).
    static ExamScreenController& shared();
    // The application's services install the process's one exam screen (nullptr uninstalls it).
    static void setShared(ExamScreenController* controller);

    // The reports outlive the controller.
    explicit ExamScreenController(ExamStartReports& reports);
    // Closes its windows, drops the end in progress and stops being the exam screen of the
    // monitors and the exam session.
    ~ExamScreenController() override;

    // Makes this the exam screen of the monitors, the channel and the exam session.
    void install();
    // The chat with the proctor, as the browser's toolbar opens it.
    static ChatPanel& chatPanel();

    // Opens (on first use creates) the exam window with the dashboard and brings it to the front.
    // A new window is made when the old one is gone or shows the end of an earlier exam.
    ui::Window* showDashboard();
    ui::Window* window() const { return window_; }
    DashboardVC* dashboard() const;
    // The session-end screen of the current end, when it shows one.
    CloseBrowserVC* closeScreen() const { return closeScreen_; }
    // The removal window of the current end, when it shows one.
    ui::Window* removalWindow() const { return removal_; }

    // The start procedure (the exam runs): reports, channel, monitors, messages, device scanner.
    void startMonitoring() override;
    // The end procedure; does nothing once the exam has ended or while an end runs.
    void endExam(const std::optional<QString>& message) override;
    void endExam() override { endExam(std::nullopt); }
    // An end runs or waits for the student to close its final screen (the process stays).
    bool isEnding() const { return end_.isEnding(); }
    // The last end has sent everything (its final screen may close).
    bool isEndFinished() const { return end_.isFinished(); }
    // Why the end still waits, for the student (see EndProcedure::waitingReason).
    static QString waitingReason() { return EndProcedure::waitingReason(); }

    // ExamDelegate
    void showExamStatus(const QString& text) override;
    void examTimeOver() override { endExam(std::nullopt); }

    // ExamScreen (the browser's view)
    bool isShown() const override { return isDashboardShown(); }
    void confirmEndExam(QWidget* parent) override;
    bool isExamEnded() const override { return Exam::shared().isEnd; }
    QString remainingTimeText() const override { return Exam::shared().remainingTimeText(); }
    QWidget* dashboardWindow() const override;
    void openWordFile() override;
    void openExcelFile() override;
    void showPairingCode() override;
    // The dashboard's connector control: the companion connector window, above the exam browser
    // while that is open.
    void didTappedConnector();

    // Monitor::Host (the monitors' view)
    bool isDashboardShown() const override;
    void showWarning(int kind) override;
    // The screen recorder's error alert; one at a time (a failing display would otherwise stack
    // one alert per tick).
    void showScreenCaptureError(const QString& message) override;
    void showCompanionPairing(bool offline) override;
    // The screen recorder's error alert, while it is open.
    QMessageBox* screenCaptureAlert() const { return captureAlert_; }

    // The end confirmation currently asked, if any.
    QMessageBox* endConfirmation() const { return confirmation_; }

    // The dashboard's first appearance: the start of the exam (server request, or at once for an
    // LMS event) and the exam browser.
    void dashboardShown(DashboardVC* vc);

private:
    void openExamBrowser();
    void startMonitors();
    void observeDeviceScanner();
    ui::Window* makeWindow(ui::ViewController* content);

    // EndView (the windows of the end)
    void allowClosingExamWindow() override;
    void closeAuxiliaryWindows() override;
    void showRemoval(const QString& message, std::function<void()> closed) override;
    void showSessionEnd(std::function<void()> closed) override;
    bool isSessionEndShown() const override { return closeScreen_ != nullptr; }
    void showWaitingReason(const QString& reason) override;
    void reportSending() override;
    void everythingSent() override;
    bool isFinalScreenOpen() const override;

    QPointer<ui::Window> window_;
    QPointer<CloseBrowserVC> closeScreen_;
    QPointer<ui::Window> removal_;
    QPointer<QMessageBox> confirmation_;
    QPointer<QMessageBox> captureAlert_;
    ExamStartReports& reports_;
    EndProcedure end_;
};

}  // namespace zelvan
