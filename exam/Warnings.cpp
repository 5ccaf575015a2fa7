/*
 * Builds three alerts the student sees during the exam: a red warning window whose text follows a
 * warning kind, a removal window that cannot be closed until the exam report has all been sent,
 * and an overlay listing screen-recording programs to close. The warning window is tracked through
 * a file-level guarded pointer, so a later warning rewrites the open one instead of opening
 * another. Each window's controller is deleted along with its window. The removal screen polls the
 * report on the shared scheduler and cancels that timer when done or when destroyed.
 */
#include "exam/Warnings.h"

#include "monitoring/Exam.h"
#include "core/Scheduler.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace zelvan {

using namespace std::chrono_literals;

// ------------------------------------------------------------------- warning window

QString warningText(int kind) {
    // Kinds 0, 1 and 2 have their own texts; any other value, negative ones included, gets the
    // general focus reminder.
    switch (kind) {
    case 0: return QStringLiteral("Hello 👋 Please keep your face in the camera view.");
    case 1:
        return QStringLiteral("Hello 👋 Your Mobile Companion app 📱 is minimized. Please return to it and don't "
                              "close the app during the exam.");
    case 2:
        return QStringLiteral("Hello 👋 Your Mobile Companion app 📱 camera view is all dark. Please make sure it's "
                              "capturing properly during the exam.");
    default:
        return QStringLiteral("Hello 👋 Please make sure you focus on your exam. Your session will be reviewed by "
                              "the instructor 👍");
    }
}

// Builds a single red, 20-pixel serif label wrapped to a fixed 300-pixel width; setText keeps
// labelText and the label in step.
RecordSessionWarningVC::RecordSessionWarningVC(QWidget* parent)
    : ui::ExamWindow(QStringLiteral("Warning! Recorded session!"), parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFixedWidth(300);
    QFont font(QStringLiteral("Times"));  // Times-compatible serif (Liberation Serif)
    font.setStyleHint(QFont::Serif);
    font.setPixelSize(20);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgbF(1, 0, 0, 1));
    label->setPalette(palette);
    layout->addWidget(label);
}

void RecordSessionWarningVC::setText(const QString& text) {
    labelText = text;
    label->setText(text);
}

namespace {
QPointer<ui::Window> warningWindow;
QPointer<ui::Window> removalWindow;
}  // namespace

ui::Window* openWarningWindow() { return warningWindow; }

ui::Window* showWarning(int kind) {
    // An open warning window is reused and only its text changes, so repeated warnings never stack
    // windows.
    if (warningWindow) {
        if (auto* vc = qobject_cast<RecordSessionWarningVC*>(warningWindow->contentViewController())) {
            vc->setText(warningText(kind));
            return warningWindow;
        }
    }
    // Reached when no window is open or its content is not a warning screen: a new screen,
    // controller and window are made.
    auto* vc = new RecordSessionWarningVC();
    vc->setText(warningText(kind));
    // The panel controller insets the asked size by 50 on each side: 332 x 164 in the end.
    auto* controller = new ui::WindowController(vc, 332 + 100, 164 + 100);
    ui::Window* window = controller->window();
    window->setWindowTitle(QStringLiteral("Warning! Recorded session!"));
    // Closing the warning window asks for no confirmation.
    window->warningAlert = false;
    // On close the guarded pointer is cleared at once, so the next warning builds a fresh window,
    // and the controller is deleted once control returns to the event loop.
    QObject::connect(window, &ui::Window::closed, controller, [controller] {
        warningWindow.clear();
        controller->deleteLater();
    });
    warningWindow = window;
    return window;
}

// ------------------------------------------------------------------- removal window

StudentRemovedMessageVC::StudentRemovedMessageVC(std::optional<QString> msg, QWidget* parent)
    : ui::ExamWindow(std::nullopt, parent), message(std::move(msg)) {
    identifier = QStringLiteral("StudentRemovedMessageVC");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);  // the message comes from the instructor or a monitor
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setText(message.value_or(QString()));
    layout->addWidget(label);
    labelMessage = label;
}

StudentRemovedMessageVC::~StudentRemovedMessageVC() {
    // A removal screen destroyed while still polling stops its timer, whose callback captures this
    // screen.
    if (timer_) Scheduler::shared().cancel(*timer_);
}

void StudentRemovedMessageVC::viewDidAppear() {
    ui::ExamWindow::viewDidAppear();
    if (auto* w = hostWindow()) w->warningAlert = false;  // closing never asks
    watchSending();
}

void StudentRemovedMessageVC::setCloseEnabled(bool enabled) {
    // canClose_ is recorded even without a host window, and once true it makes watchSending do
    // nothing.
    canClose_ = enabled;
    ui::Window* w = hostWindow();
    if (!w) return;
    const bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowCloseButtonHint, enabled);
    if (visible && !w->isVisible()) w->show();  // changing the flags hides a top-level window
}

void StudentRemovedMessageVC::watchSending() {
    // Runs at most once per screen, not once closing has been allowed, and not before the screen
    // has a host window. When showRemoval's call has already started watching, the later call from
    // viewDidAppear returns here.
    if (watching_ || canClose_ || !hostWindow()) return;
    watching_ = true;
    setCloseEnabled(false);
    // Every 300 ms it checks whether the exam report has all been sent. At the first yes the timer
    // is cancelled and the close button comes back, and the window stays closable from then on.
    timer_ = Scheduler::shared().every(300ms, [this] {
        if (!Exam::shared().report.isAllSent()) return;
        if (timer_) Scheduler::shared().cancel(*timer_);
        timer_.reset();
        setCloseEnabled(true);
    });
}

ui::Window* showRemoval(const std::optional<QString>& message) {
    auto* vc = new StudentRemovedMessageVC(message);
    // Asked 500 x 180 so that the panel inset leaves the 400 x 80 window, centred on the screen.
    auto* controller = new ui::WindowController(vc, 400 + 100, 80 + 100);
    ui::Window* window = controller->window();
    window->warningAlert = false;
    // Centred on the primary screen's available area: on a 1920 x 1080 area at the origin the
    // window lands at (760, 500), since 960 - 200 = 760 and 540 - 40 = 500. With no primary screen
    // the controller's own placement stays.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect frame = screen->availableGeometry();
        window->setGeometry(frame.x() + frame.width() / 2 - 200, frame.y() + frame.height() / 2 - 40, 400, 80);
    }
    // Closing is locked here already, not only once viewDidAppear runs.
    vc->watchSending();
    removalWindow = window;
    // Shown once and kept for the rest of the session: the controller stays with it.
    QObject::connect(window, &QObject::destroyed, controller, &QObject::deleteLater);
    return window;
}

// ------------------------------------------------------------ recording-program alert

RecordingProgramAlertView::RecordingProgramAlertView(const QList<RecordingProgram>& programs, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("RecordingProgramAlertView"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Please close the following screen recording programs:"), this);
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* names = new QLabel(this);
    names->setTextFormat(Qt::PlainText);  // names come from running processes
    names->setWordWrap(true);
    QStringList list;
    // All program names are joined with commas in the order given.
    for (const auto& p : programs) list << p.localizedName;
    names->setText(list.join(QStringLiteral(", ")));
    layout->addWidget(names);
    labelProgramNames = names;
    closeButton = new QPushButton(QStringLiteral("Close"), this);
    connect(closeButton, &QPushButton::clicked, this, [this] { actionClose(); });
    layout->addWidget(closeButton, 0, Qt::AlignRight);
}

void RecordingProgramAlertView::actionClose() {
    // Closes the whole top-level window the overlay sits in, not just the overlay.
    QWidget* top = window();
    if (auto* w = qobject_cast<ui::Window*>(top)) {
        // Cleared first so that closing the exam window does not ask for confirmation.
        w->warningAlert = false;
        w->close();
    } else if (top) {
        top->close();
    }
}

RecordingProgramAlertView* RecordingProgramAlertView::install(QWidget* screenView,
                                                              const QList<RecordingProgram>& programs) {
    auto* view = new RecordingProgramAlertView(programs, screenView);
    // The overlay covers its parent inset by 16 pixels on each side: an 800 x 600 view gives a 768
    // x 568 overlay at (16, 16).
    view->setGeometry(screenView->rect().adjusted(16, 16, -16, -16));
    // The filter keeps that inset after each resize of the parent.
    screenView->installEventFilter(view);
    view->show();
    // Raised above the parent's other children so that none of them hides it.
    view->raise();
    return view;
}

bool RecordingProgramAlertView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize)
        setGeometry(static_cast<QWidget*>(watched)->rect().adjusted(16, 16, -16, -16));
    // The event is passed on and never consumed, so the parent still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace zelvan
