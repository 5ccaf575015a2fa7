#pragma once
// The window kit: the application's top-level window with its closing rules, the panel
// window controller, the base view controllers and the standard alert.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include <QMessageBox>

namespace zelvan::ui {

class Window;
class ViewController;

// Answers whether a window may close, and hears that it is about to close after the question.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowCanClose(Window* window) = 0;
    virtual void closing(Window* window) {}
};

// Top-level window. close() passes through the rules:
//  - a delegate that answers false to windowCanClose keeps the window open;
//  - with warningAlert set, the sheet "Do you want to quite?" (OK / Cancel) decides;
//  - otherwise it closes at once.
// Escape (cancelOperation) reaches the content only when canCancelOperation is set.
class Window : public QWidget {
    Q_OBJECT
public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    WindowDelegate* windowDelegate() const { return delegate_; }
    void setWindowDelegate(WindowDelegate* d) { delegate_ = d; }
    bool warningAlert = false;
    bool canCancelOperation = false;

    // Floating level (stays on top), title + close + minimise buttons, all workspaces.
    void applyPanelStyle();
    // Whether the window is shown on every workspace (sticky).
    bool joinsAllWorkspaces() const { return allWorkspaces_; }

    void setContentViewController(ViewController* vc);
    ViewController* contentViewController() const;

    // The sheet currently asking "Do you want to quite?", if any (tests answer it).
    QMessageBox* closeQuestion() const { return question_; }

    // Closes without asking anybody (used after the question was answered with OK).
    void forceClose();

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool allWorkspaces_ = false;
    bool rejoinWhenExposed_ = false;
    WindowDelegate* delegate_ = nullptr;
    QPointer<ViewController> content_;
    QPointer<QMessageBox> question_;
    bool bypass_ = false;
};

// Base of the application's screens: a widget that becomes a window's content.
class ViewController : public QWidget {
    Q_OBJECT
public:
    enum class State { none, appearing, disappearing };
    explicit ViewController(QWidget* parent = nullptr);

    State state() const { return state_; }
    QString identifier;

    // The Window this controller is the content of (nullptr when none yet).
    Window* hostWindow() const;

    // The next controller takes this one's place (and frame) in its window; retried every
    // 0.3 s while this controller has no window yet.
    void replaceContent(ViewController* next);
    static void replaceContent(ViewController* next, ViewController* current) {
        current->replaceContent(next);
    }
    // Sets the window's warningAlert to warning and closes it through the Window rules;
    // retried every 0.3 s while there is no window yet.
    void closeWindow(bool warning);

    // Escape, when the window lets it through.
    virtual void cancelOperation() {}

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    virtual void viewDidAppear() {}

private:
    State state_ = State::none;
};

// Base of screens and panels: white opaque view, a set-up step on load and a
// first-appearance step (by default titling the window) on the first appearance.
class ExamWindow : public ViewController {
    Q_OBJECT
public:
    explicit ExamWindow(std::optional<QString> title = std::nullopt, QWidget* parent = nullptr);
    QString title() const { return title_; }
    bool isStoryboard = false;
    bool isViewSet() const { return isViewSet_; }

protected:
    // Runs once, at the first appearance. Default: window title = title ("Zelvan" when none).
    virtual void firstAppearance();
    // Runs when the view is made (call loadView() from the derived constructor to run it).
    virtual void setUp() {}
    void loadView();
    void viewDidAppear() override;

private:
    QString title_;
    bool isViewSet_ = false;
    bool loaded_ = false;
};

// Opens a panel: asked w x h centred on the screen, then inset 50 points on every side
// (703 x 521 -> 603 x 421). The content becomes the windowDelegate when it implements WindowDelegate.
class WindowController : public QObject, public WindowDelegate {
    Q_OBJECT
public:
    // Show::byCaller: the window is made but not shown, for callers that place it first (a window
    // shown and at once hidden again to be placed can be dropped by the window manager, which may
    // still be taking the first mapping when the withdrawal arrives).
    enum class Show { now, byCaller };
    WindowController(ViewController* content, int width, int height, Show show = Show::now);
    ~WindowController() override;
    Window* window() const { return window_; }
    ViewController* contentViewController() const { return content_; }
    // Shows the window again (show, key, front), for callers that reopen a panel.
    void showWindow();
    bool windowCanClose(Window*) override { return true; }

private:
    QPointer<Window> window_;
    QPointer<ViewController> content_;
};

// Puts the widget's top-level window on every workspace (platform::joinAllWorkspaces). Call it
// when the window's native window exists and again whenever it is shown.
void joinAllWorkspaces(QWidget* window);

// Window-modal alert on the screen's window: title as message text (default "Zelvan"),
// message as informative text, one "Ok" button, the "logo" image as icon.
QMessageBox* showStandardAlert(QWidget* screen, std::optional<QString> title, const QString& message,
                               std::function<void()> handler = nullptr);

// The application image of a name from the resources folder (png, then jpg, then svg).
QPixmap appImage(const QString& name);

}  // namespace zelvan::ui
