/*
 * Shows a waiting message while the session end is sent and, once finish() is called, switches the
 * text and the button and lets the window close. The label, reason label and button are made
 * lazily by their getters, and the first button() call also builds the layout that holds all
 * three. Whether the window may close is read from its own close-button flag: viewDidAppear sets
 * that flag from isSessionEnded, and windowCanClose refuses while it is off. The browser windows
 * are closed through BrowserService only when that service already exists.
 */
#include "browser/CloseBrowserVC.h"

#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"

#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelvan {

CloseBrowserVC::CloseBrowserVC() : ui::ExamWindow() {
    setAccessibleName(QStringLiteral("Session end"));
    loadView();
}

QString CloseBrowserVC::waitingText() {
    return QStringLiteral(
        "Contacting the server to successfully end your session.\nThis may take some time depending "
        "on your connection.\nDo NOT close the program");
}

QString CloseBrowserVC::finishedText() {
    return QStringLiteral(
        "Your session has been successfully closed with the server.\nYou can close the program!");
}

QLabel* CloseBrowserVC::label() {
    if (!label_) {
        auto* l = new QLabel(waitingText(), this);
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        QFont font(QStringLiteral("ArialUnicodeMS"));
        font.setPointSize(14);
        l->setFont(font);
        l->setAccessibleName(QStringLiteral("Session status"));
        label_ = l;
    }
    return label_;
}

QLabel* CloseBrowserVC::reasonLabel() {
    if (!reason_) {
        auto* l = new QLabel(this);
        l->setTextFormat(Qt::PlainText);
        l->setAlignment(Qt::AlignCenter);
        l->setWordWrap(true);
        l->setAccessibleName(QStringLiteral("Waiting for"));
        l->hide();
        reason_ = l;
    }
    return reason_;
}

// The text is replaced only when it differs, and the label stays hidden for an empty reason or
// once the session has ended, so a reason arriving after finish() is never shown.
void CloseBrowserVC::setWaitingReason(const QString& reason) {
    QLabel* l = reasonLabel();
    if (l->text() != reason) l->setText(reason);
    l->setVisible(!reason.isEmpty() && !isSessionEnded);
}

// The first call builds the whole layout, taking label() and reasonLabel() with it, so nothing is
// laid out until something asks for the button (setUp does, through setButtonTitle).
QPushButton* CloseBrowserVC::button() {
    if (!button_) {
        auto* b = new QPushButton(QStringLiteral("Ok"), this);
        connect(b, &QPushButton::clicked, this, [this] { buttonDidTappedOk(); });
        button_ = b;
        // Label above the button: 16-point margins, the label's centre 16 points above the view's,
        // the button 26 points below the label.
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        // Equal stretches above and below keep the label, reason and button together in the
        // vertical middle.
        layout->addStretch(1);
        // The labels take the whole width (their text is centred): a wrapped label given only its
        // preferred size keeps the height of its first text and cuts a longer one off.
        layout->addWidget(label());
        layout->addSpacing(8);
        layout->addWidget(reasonLabel());
        layout->addSpacing(18);
        layout->addWidget(b, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    }
    return button_;
}

void CloseBrowserVC::setButtonTitle(const QString& title) {
    button()->setText(title);
    button()->setAccessibleName(title);
}

void CloseBrowserVC::setUp() { setButtonTitle(QStringLiteral("Close Browser")); }

void CloseBrowserVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    // As the window's delegate, this screen's windowCanClose decides every close attempt of the
    // host window.
    if (ui::Window* w = hostWindow()) w->setWindowDelegate(this);
}

void CloseBrowserVC::viewDidAppear() {
    ui::ExamWindow::viewDidAppear();
    if (ui::Window* w = hostWindow()) {
        w->warningAlert = false;  // closing never asks
        // Before finish() the close hint is taken off the window; after it, the hint is on again.
        setCloseButtonEnabled(isSessionEnded);
    }
}

bool CloseBrowserVC::isCloseButtonEnabled() const {
    const ui::Window* w = hostWindow();
    // The window flag is the only record of the enabled state, so no separate field can fall out
    // of step with it.
    return w && (w->windowFlags() & Qt::WindowCloseButtonHint);
}

void CloseBrowserVC::setCloseButtonEnabled(bool enabled) {
    ui::Window* w = hostWindow();
    if (!w || isCloseButtonEnabled() == enabled) return;
    const bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowCloseButtonHint, enabled);
    if (visible && !w->isVisible()) w->show();  // changing the flags hides a top-level window
}

// isSessionEnded is set first so a later setWaitingReason keeps the reason label hidden.
void CloseBrowserVC::finish() {
    isSessionEnded = true;
    setCloseButtonEnabled(true);
    button()->show();
    label()->setText(finishedText());
    reasonLabel()->hide();
    setButtonTitle(QStringLiteral("Close"));
}

void CloseBrowserVC::closeBrowsers(std::function<void()> completion) {
    // Nothing to close when no browser was ever made (making one would start the web engine).
    if (!BrowserService::exists()) {
        if (completion) completion();
        return;
    }
    BrowserService::shared().closeBrowsers(std::move(completion));
}

// Before finish() only the browser windows close and this screen stays. After it, the window
// closes once the browsers report closed; the QPointer makes the completion do nothing if the
// screen is gone by then.
void CloseBrowserVC::buttonDidTappedOk() {
    if (!isSessionEnded) {
        closeBrowsers(nullptr);
        return;
    }
    QPointer<CloseBrowserVC> self(this);
    closeBrowsers([self] {
        if (self) self->closeWindow(false);
    });
}

void CloseBrowserVC::isCloseButtonTapped() {
    if (isSessionEnded) buttonDidTappedOk();
}

// Closing is allowed only while the close hint is on; the browser windows are then asked to close
// without waiting for them.
bool CloseBrowserVC::windowCanClose(ui::Window*) {
    if (!isCloseButtonEnabled()) return false;
    closeBrowsers(nullptr);
    return true;
}

}  // namespace zelvan
