#pragma once
// Windows that speak to the student: the recorded-session warning, the removal notice and
// the recording-program alert.

#include "monitoring/SystemMonitor.h"
#include "ui/Window.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace zelvan {

// Content of the warning window.
class RecordSessionWarningVC : public ui::ExamWindow {
    Q_OBJECT
public:
    explicit RecordSessionWarningVC(QWidget* parent = nullptr);
    QLabel* label = nullptr;
    std::optional<QString> labelText;
    void setText(const QString& text);
};

// The warning texts by kind (0 no face, 1 companion minimized, 2 companion camera dark, 3 focus).
QString warningText(int kind);

// Shows (or updates) the one warning window; the caller brings it to the front.
ui::Window* showWarning(int kind);
// The open warning window, if any.
ui::Window* openWarningWindow();

// Content of the removal window: the message, and a close button that stays disabled until
// everything owed to the server has been sent (checked every 0.3 s).
class StudentRemovedMessageVC : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    explicit StudentRemovedMessageVC(std::optional<QString> message, QWidget* parent = nullptr);
    ~StudentRemovedMessageVC() override;
    std::optional<QString> message;
    QPointer<QLabel> labelMessage;

    bool canClose() const { return canClose_; }
    bool windowCanClose(ui::Window*) override { return canClose_; }

    // Disables the close button and checks every 0.3 s whether everything was sent.
    void watchSending();

protected:
    void viewDidAppear() override;

private:
    void setCloseEnabled(bool enabled);
    bool canClose_ = false;
    bool watching_ = false;
    std::optional<std::uint64_t> timer_;
};

// Shows the removal window (400 x 80, centred, floating) for the rest of the session.
ui::Window* showRemoval(const std::optional<QString>& message);

// Stands in for a screen's content while recording programs run.
class RecordingProgramAlertView : public QWidget {
    Q_OBJECT
public:
    explicit RecordingProgramAlertView(const QList<RecordingProgram>& programs, QWidget* parent = nullptr);
    QPointer<QLabel> labelProgramNames;
    QPushButton* closeButton = nullptr;
    // Closes the window without asking.
    void actionClose();

    // Puts the alert over the screen's view, pinned with 16-point margins on every edge. The
    // caller removes its own views first.
    static RecordingProgramAlertView* install(QWidget* screenView, const QList<RecordingProgram>& programs);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace zelvan
