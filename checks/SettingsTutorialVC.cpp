/*
 * Shows a permission tutorial, for accessibility or for screen recording, with guidance text and a
 * cycling slideshow, and waits until the permission is granted. When the first check finds it
 * missing, a timer re-checks every recheckInterval; once granted, the button counts down one
 * second at a time, the permission is checked again at the end, and proceed closes the window and
 * calls done. Try Again asks anew, and on accessibility a granted answer skips the countdown.
 * Asynchronous answers hold a weak pointer to alive_ and are dropped once the window is destroyed,
 * while scheduler timers hold a guarded pointer.
 */
#include "SettingsTutorialVC.h"

#include "CheckServices.h"
#include "CheckViews.h"
#include "platform/DisplaySession.h"
#include "platform/KeyboardLock.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace zelvan {

SettingsTutorialVC::SettingsTutorialVC(CheckServices& services, Settings settings, std::function<void()> done)
    : ui::ExamWindow(QStringLiteral("Zelvan")), settings(settings), services_(services),
      done_(std::move(done)) {
    loadView();
}

SettingsTutorialVC::~SettingsTutorialVC() {
    *alive_ = false;
    // Gives back a shortcut lock still held and cancels all three timers.
    giveBackShortcuts();
    stopTimer(pictureTimer_);
    stopTimer(recheckTimer_);
    stopTimer(countdownTimer_);
}

SettingsTutorialVC* SettingsTutorialVC::open(CheckServices& services, Settings settings,
                                             std::function<void()> done) {
    auto* vc = new SettingsTutorialVC(services, settings, std::move(done));
    auto* window = new ui::Window();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Zelvan"));
    window->applyPanelStyle();
    window->setContentViewController(vc);
    // Unlike the capture window, each call makes a new window, 782 x 640 and centred on the
    // primary screen.
    window->resize(782, 640);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect visible = screen->availableGeometry();
        window->move(visible.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
    window->raise();
    window->activateWindow();
    return vc;
}

QString SettingsTutorialVC::guidance(Settings settings, platform::AccessKind kind, bool waylandSession) {
    // GNOME on Wayland asks the student once whether the program may keep the desktop's keyboard
    // shortcuts, and remembers the answer (changed later under Settings, Apps).
    if (settings == Settings::accessablity && kind == platform::AccessKind::keyboardShortcuts)
        return QStringLiteral("Choose Allow when the desktop asks to inhibit shortcuts, or open Settings ->  Apps -> "
                              "Zelvan, and give keyboard shortcuts permission by following the steps");
    // On Wayland the screen is shared through the desktop's own dialog (its consent is kept for
    // later exams); a Linux desktop has no such preferences pane.
    if (settings == Settings::screenRecord && waylandSession)
        return QStringLiteral("Choose Share when the desktop asks to share your screen, and give screen recording "
                              "permission by following the steps");
    // Every other case, including screen recording outside Wayland and accessibility without the
    // keyboard-shortcuts kind, gets the preferences wording.
    return QStringLiteral("Open System Preferences ->  Security and Privacy, and give ") +
           (settings == Settings::accessablity ? QStringLiteral("Accessiblity & Automation")
                                               : QStringLiteral("screen recording")) +
           QStringLiteral(" permission by following the steps");
}

QString SettingsTutorialVC::pictureName(Settings settings, int index) {
    // Example: index 0 and 1 give "img0" and "img1"; index 2 gives "2scr" for screen recording and
    // "2acc" for accessibility.
    if (index < 2) return QStringLiteral("img%1").arg(index);
    return QStringLiteral("%1%2").arg(index).arg(settings == Settings::screenRecord ? "scr" : "acc");
}

void SettingsTutorialVC::setUp() {
    setStyleSheet(QStringLiteral("SettingsTutorialVC { background: black; }"));
    // The style sheet selects the class by name, and its background is painted only with this
    // attribute set.
    setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    const auto whiteLabel = [this](const QString& text) {
        auto* label = CheckUI::label(text, this, 20);
        label->setStyleSheet(QStringLiteral("color: white; background: black;"));
        return label;
    };
    labelTitle = whiteLabel(QStringLiteral("This program use screen record feature during the exam"));
    labelText = whiteLabel(guidance(settings, platform::accessKind(), platform::isWaylandSession()));
    imageView = new QLabel(this);
    imageView->setFixedSize(750, 380);
    imageView->setAlignment(Qt::AlignCenter);
    imageView->setAccessibleName(QStringLiteral("Tutorial picture"));
    button = CheckUI::button(QStringLiteral("Try Again"), this);
    button->setFixedSize(207, 50);
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #FF9500; }"
                                         "QPushButton:disabled { color: black; }"));
    connect(button, &QPushButton::clicked, this, [this] { refresh(); });
    column->addWidget(labelTitle);
    column->addWidget(labelText);
    column->addWidget(imageView, 0, Qt::AlignHCenter);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addStretch();

    // Pictures change every 3 s, starting at once.
    nextPicture();
    QPointer<SettingsTutorialVC> self(this);
    pictureTimer_ = Scheduler::shared().every(pictureInterval, [self] {
        if (self) self->nextPicture();
    });
    checkPermission();
}

void SettingsTutorialVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    if (auto* w = hostWindow()) w->warningAlert = false;
    // The shortcut request needs the window's native handle, so it is made when the window first
    // appears; askForShortcuts returns without a handle.
    if (asksForShortcuts()) askForShortcuts();
}

bool SettingsTutorialVC::asksForShortcuts() const {
    const platform::KeyboardLock& lock = platform::KeyboardLock::shared();
    // All four must hold: accessibility settings, the keyboard-shortcuts access kind, the
    // shortcuts-inhibitor lock, and that lock being available.
    return settings == Settings::accessablity && platform::accessKind() == platform::AccessKind::keyboardShortcuts &&
           lock.kind() == platform::KeyboardLock::Kind::ShortcutsInhibitor && lock.available();
}

void SettingsTutorialVC::askForShortcuts() {
    ui::Window* w = hostWindow();
    QWindow* window = w ? w->windowHandle() : nullptr;
    if (!window) return;
    // A lock held for an earlier native window is released before the new one is locked, so at
    // most one window holds it.
    if (lockedWindow_ && lockedWindow_ != window) giveBackShortcuts();
    lockedWindow_ = window;
    // A request of the window's own is renewed: the desktop takes it as a new question.
    platform::KeyboardLock::shared().lock(window);
}

void SettingsTutorialVC::giveBackShortcuts() {
    if (lockedWindow_) platform::KeyboardLock::shared().release(lockedWindow_);
    lockedWindow_.clear();
}

void SettingsTutorialVC::stopTimer(std::optional<TimerId>& timer) {
    if (timer) Scheduler::shared().cancel(*timer);
    timer.reset();
}

void SettingsTutorialVC::nextPicture() {
    // The index wraps to 0 after lastPictureIndex, so the slides cycle without end.
    imageIndex = imageIndex >= lastPictureIndex(settings) ? 0 : imageIndex + 1;
    const QPixmap picture = ui::appImage(currentPicture());
    // A missing picture clears the view instead of keeping the previous slide.
    if (!picture.isNull())
        imageView->setPixmap(
            picture.scaled(imageView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else imageView->clear();
}

void SettingsTutorialVC::askAccessibility(std::function<void(bool)> answer) {
    // asking_ stays true until the checker answers, which keeps recheck from starting a second
    // check meanwhile.
    asking_ = true;
    std::weak_ptr<bool> alive = alive_;
    services_.accessibilityCheck([this, alive, answer](bool allowed) {
        if (alive.expired()) return;
        asking_ = false;
        answer(allowed);
    });
}

void SettingsTutorialVC::checkPermission() {
    bool granted = false;
    if (settings == Settings::accessablity) {
        // The checker answers later; its allowed flag is looked at now and by every re-check.
        askAccessibility([this](bool allowed) { allowed_ = allowed; });
        // allowed_ is read right away: it holds this answer only if the checker answered
        // synchronously, otherwise an earlier one.
        granted = allowed_;
    } else {
        // An absent error from the screen-recording check means the permission is granted.
        granted = !services_.screenRecordingCheck().has_value();
    }
    // Granted at once, no re-check timer is started.
    if (granted) return;
    QPointer<SettingsTutorialVC> self(this);
    // An older re-check timer is cancelled so backToTryAgain never leaves two running.
    stopTimer(recheckTimer_);
    recheckTimer_ = Scheduler::shared().every(recheckInterval, [self] {
        if (self) self->recheck();
    });
}

void SettingsTutorialVC::recheck() {
    bool granted = false;
    if (settings == Settings::accessablity) {
        if (!asking_) askAccessibility([this](bool allowed) { allowed_ = allowed; });
        granted = allowed_;
    } else {
        granted = !services_.screenRecordingCheck().has_value();
    }
    // Once granted, polling stops and the countdown begins.
    if (!granted) return;
    stopTimer(recheckTimer_);
    startCountdown();
}

void SettingsTutorialVC::refresh() {
    // Ignored while counting down or leaving, so a press cannot open a second path out.
    if (countdownTimer_ || proceeding_) return;
    if (settings == Settings::screenRecord) {
        // Asks the desktop for a picture of the screen; the re-checks notice the change.
        services_.screenCaptureProbe();
        return;
    }
    if (asksForShortcuts()) askForShortcuts();
    askAccessibility([this](bool allowed) {
        allowed_ = allowed;
        // A granted answer here skips the countdown; checking countdownTimer_ leaves a countdown
        // that recheck started in the meantime to finish on its own.
        if (allowed && !countdownTimer_) {
            stopTimer(recheckTimer_);
            proceed();
        }
    });
}

void SettingsTutorialVC::startCountdown() {
    secondsLeft_ = countdownSeconds;
    // The button is disabled during the countdown, so refresh cannot be reached from it.
    button->setEnabled(false);
    button->setText(QStringLiteral("Launch in %1s").arg(secondsLeft_));
    button->setAccessibleName(button->text());
    QPointer<SettingsTutorialVC> self(this);
    countdownTimer_ = Scheduler::shared().every(Millis(1000), [self] {
        if (self) self->countdownTick();
    });
}

void SettingsTutorialVC::countdownTick() {
    // Example: with secondsLeft_ at 2 the first tick shows "Launch in 1s" and the next reaches 0,
    // which stops the timer and ends the countdown.
    --secondsLeft_;
    if (secondsLeft_ > 0) {
        button->setText(QStringLiteral("Launch in %1s").arg(secondsLeft_));
        button->setAccessibleName(button->text());
        return;
    }
    stopTimer(countdownTimer_);
    countdownEnded();
}

void SettingsTutorialVC::countdownEnded() {
    if (settings == Settings::screenRecord) {
        // Screen recording is checked once more; a returned error goes back to Try Again.
        if (services_.screenRecordingCheck()) return backToTryAgain();
        return proceed();
    }
    // Accessibility needs both the last stored answer and a fresh one to proceed.
    if (!allowed_) return backToTryAgain();
    askAccessibility([this](bool allowed) {
        if (!allowed) {
            allowed_ = false;
            return backToTryAgain();
        }
        proceed();
    });
}

void SettingsTutorialVC::backToTryAgain() {
    button->setText(QStringLiteral("Try Again"));
    button->setAccessibleName(button->text());
    button->setEnabled(true);
    // Restarting the checks brings back the re-check timer while the permission is still missing.
    checkPermission();
}

void SettingsTutorialVC::proceed() {
    // proceeding_ makes the window close and done run once, whichever path arrived first.
    if (proceeding_) return;
    proceeding_ = true;
    stopTimer(recheckTimer_);
    stopTimer(countdownTimer_);
    std::weak_ptr<bool> alive = alive_;
    const auto leave = [this, alive] {
        if (alive.expired()) return;
        stopTimer(pictureTimer_);
        giveBackShortcuts();
        // done is copied out of the member before the window closes, so the call does not read
        // this object afterwards.
        auto done = done_;
        if (auto* w = hostWindow()) {
            w->warningAlert = false;
            w->close();
        }
        if (done) done();
    };
    // Screen recording leaves at once; only accessibility connects the channel first.
    if (settings == Settings::screenRecord) return leave();
    // Accessibility: the channel first; a failure is told before the checks go on.
    services_.connectChannel([this, alive, leave](std::optional<AppError> error) {
        if (alive.expired()) return;
        if (!error) return leave();
        // leave is handed to the alert as its callback, so a connection failure still leads out of
        // the window once it has been told.
        ui::showStandardAlert(
            this, QStringLiteral("Unable to connect server"),
            QStringLiteral(
                "Please enter your system password to validate your computer in order to connect exam "
                "server"),
            leave);
    });
}

}  // namespace zelvan
