#pragma once
// The session-end screen: shown in the exam window while the last report, recordings and answers
// go to the server. Its window cannot be closed (close button, window manager, Alt+F4) until
// finish() says everything was sent; its button closes the browser windows at any time.

#include "ui/Window.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace zelvan {

class CloseBrowserVC : public ui::ExamWindow, public ui::WindowDelegate {
    Q_OBJECT
public:
    CloseBrowserVC();

    static QString waitingText();
    static QString finishedText();

    // Made on first use.
    QLabel* label();
    QPushButton* button();
    // Under the label while waiting: what holds the end up (hidden when nothing is known).
    QLabel* reasonLabel();
    void setWaitingReason(const QString& reason);
    bool isSessionEnded = false;

    void setButtonTitle(const QString& title);
    // Everything was sent: the window may close, the button reads "Close".
    void finish();
    // The button: the browser windows close; after finish() this screen's window too.
    void buttonDidTappedOk();
    // The window's close button: the same as the button after finish(), nothing before.
    void isCloseButtonTapped();
    // Refused while the close button is disabled (before finish()).
    bool windowCanClose(ui::Window* window) override;
    // Whether the window's close button is usable.
    bool isCloseButtonEnabled() const;

protected:
    void setUp() override;
    void firstAppearance() override;
    void viewDidAppear() override;

private:
    void setCloseButtonEnabled(bool enabled);
    void closeBrowsers(std::function<void()> completion);

    QPointer<QLabel> label_;
    QPointer<QPushButton> button_;
    QPointer<QLabel> reason_;
};

}  // namespace zelvan
