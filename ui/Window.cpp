/*
 * Implements the window kit: Window sends every close through bypass_, the delegate and an
 * optional window-modal question, and keeps panels on all workspaces by rejoining on show and on
 * first exposure. ViewController content is swapped through Window::setContentViewController.
 * replaceContent and closeWindow retry every 300 ms until the controller is some Window's content.
 * ExamWindow runs setUp once and firstAppearance once. WindowController builds, sizes and
 * optionally shows a panel Window.
 */
#include "Window.h"

#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "platform/Workspaces.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace zelvan::ui {

using namespace std::chrono_literals;

// ------------------------------------------------------------------------ Window

Window::Window(QWidget* parent) : QWidget(parent, Qt::Window) {
    // A close only hides the window and never deletes it; WindowController deletes it later in its
    // destructor.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

Window::~Window() = default;

void Window::applyPanelStyle() {
    // Title bar with close and minimise buttons only; floating (stays on top).
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
    allWorkspaces_ = true;
    // A window not yet shown is joined by showEvent instead, since allWorkspaces_ is now set.
    if (isVisible()) joinAllWorkspaces(this);
}

void Window::showEvent(QShowEvent* event) {
    // The native window exists now and is mapped right after this event.
    if (allWorkspaces_ && !event->spontaneous()) {
        joinAllWorkspaces(this);
        // After a hide the window manager may still be withdrawing the window when the
        // properties above are written, and then drops them; ask again once the window is
        // managed and on screen.
        rejoinWhenExposed_ = true;
        if (QWindow* handle = windowHandle()) {
            // Removing first keeps the filter installed once across repeated shows.
            handle->removeEventFilter(this);
            handle->installEventFilter(this);
        }
    }
    QWidget::showEvent(event);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    // Only the first exposure after a show rejoins; clearing the flag makes later exposures do
    // nothing.
    if (event->type() == QEvent::Expose && rejoinWhenExposed_ && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        rejoinWhenExposed_ = false;
        joinAllWorkspaces(this);
    }
    return QWidget::eventFilter(watched, event);
}

void Window::setContentViewController(ViewController* vc) {
    if (content_ == vc) return;
    auto* l = static_cast<QVBoxLayout*>(layout());
    if (content_) {
        l->removeWidget(content_);
        content_->hide();
        // The old content is detached and hidden but not deleted; replaceContent deletes it with
        // deleteLater.
        content_->setParent(nullptr);
    }
    content_ = vc;
    if (vc) {
        vc->setParent(this);
        l->addWidget(vc);
        vc->show();
    }
}

ViewController* Window::contentViewController() const { return content_; }

void Window::forceClose() {
    // bypass_ is set only around the synchronous close() call, so closeEvent accepts without
    // consulting the delegate or asking.
    bypass_ = true;
    close();
    bypass_ = false;
}

void Window::closeEvent(QCloseEvent* event) {
    if (bypass_) {
        event->accept();
        emit closed();
        return;
    }
    if (delegate_ && !delegate_->windowCanClose(this)) {
        event->ignore();
        return;
    }
    if (!warningAlert) {
        event->accept();
        emit closed();
        return;
    }
    // The close is refused while the question is open and the answer decides later; a second close
    // while it shows adds no second box.
    event->ignore();
    if (question_) return;  // already asking
    auto* box = new QMessageBox(this);
    box->setIcon(QMessageBox::Warning);
    box->setText("Do you want to quite?");
    box->setTextFormat(Qt::PlainText);
    QPixmap logo = appImage("logo");
    if (!logo.isNull())
        box->setIconPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    QPushButton* ok = box->addButton("OK", QMessageBox::AcceptRole);
    box->addButton("Cancel", QMessageBox::RejectRole);
    // The box is window-modal and opened with open(), so this returns at once; WA_DeleteOnClose
    // frees the box, and question_ (a QPointer) then becomes null.
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    question_ = box;
    connect(box, &QMessageBox::buttonClicked, this, [this, ok](QAbstractButton* b) {
        if (b != ok) return;
        if (delegate_) delegate_->closing(this);
        // OK tells the delegate, then hands forceClose and hide to the Scheduler; the QPointer
        // makes this do nothing if the window was destroyed meanwhile. Cancel leaves the window
        // open.
        Scheduler::shared().post([self = QPointer<Window>(this)] {
            if (self) {
                self->forceClose();
                self->hide();
            }
        });
    });
    box->open();
}

void Window::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Escape is consumed even when it is not passed on, so it never reaches QWidget's default
        // handling.
        if (canCancelOperation && content_) content_->cancelOperation();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------- ViewController

ViewController::ViewController(QWidget* parent) : QWidget(parent) {}

Window* ViewController::hostWindow() const {
    auto* w = qobject_cast<Window*>(parentWidget());
    // Being a child of a Window is not enough; the controller must also be that window's current
    // content.
    if (w && w->contentViewController() == this) return w;
    return nullptr;
}

void ViewController::replaceContent(ViewController* next) {
    Window* w = hostWindow();
    // Without a host window the swap is retried 300 ms later; the chain stops if either controller
    // is destroyed.
    if (!w) {
        QPointer<ViewController> self(this), n(next);
        Scheduler::shared().after(300ms, [self, n] {
            if (self && n) self->replaceContent(n);
        });
        return;
    }
    // next takes this controller's frame, and this controller is then deleted from the event loop.
    next->setGeometry(geometry());
    w->setContentViewController(next);
    deleteLater();
}

void ViewController::closeWindow(bool warning) {
    Window* w = hostWindow();
    if (!w) {
        QPointer<ViewController> self(this);
        Scheduler::shared().after(300ms, [self, warning] {
            if (self) self->closeWindow(warning);
        });
        return;
    }
    // With true the OK/Cancel question decides; with false the window closes at once unless the
    // delegate refuses.
    w->warningAlert = warning;
    w->close();
}

void ViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // state_ stays appearing from each show until the next hide, and viewDidAppear runs on every
    // show.
    state_ = State::appearing;
    viewDidAppear();
}

void ViewController::hideEvent(QHideEvent* event) {
    state_ = State::disappearing;
    QWidget::hideEvent(event);
}

// ------------------------------------------------------------------- ExamWindow

ExamWindow::ExamWindow(std::optional<QString> title, QWidget* parent)
    : ViewController(parent), title_(title.value_or("Zelvan")) {
    // Opaque white background.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgbF(0.9999f, 1.0f, 0.9999f, 1.0f));
    setPalette(pal);
}

void ExamWindow::loadView() {
    // loaded_ makes setUp run once, whether a derived constructor or the first viewDidAppear calls
    // loadView.
    if (loaded_) return;
    loaded_ = true;
    setUp();
}

void ExamWindow::firstAppearance() {
    if (QWidget* w = window()) w->setWindowTitle(title_.isEmpty() ? QStringLiteral("Zelvan") : title_);
}

void ExamWindow::viewDidAppear() {
    loadView();
    if (isViewSet_) return;
    isViewSet_ = true;
    firstAppearance();
}

// ------------------------------------------------------------- WindowController

WindowController::WindowController(ViewController* content, int width, int height, Show show)
    : content_(content) {
    window_ = new Window();
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->warningAlert = true;
    window_->canCancelOperation = true;
    window_->applyPanelStyle();
    window_->setContentViewController(content);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect vis = screen->availableGeometry();
        // Worked example: an area of 1920 x 1080 at 0,0 with 703 x 521 gives x 609 and y 280, so
        // the window sits at 659,330 with size 603 x 421.
        int x = vis.x() + vis.width() / 2 - width / 2;
        int y = vis.y() + vis.height() / 2 - height / 2;
        // Asked w x h centred, then inset by 50 on every side.
        window_->setGeometry(x + 50, y + 50, width - 100, height - 100);
    }
    // Content implementing WindowDelegate answers windowCanClose and hears closing; otherwise
    // nothing vetoes a close.
    if (auto* d = dynamic_cast<WindowDelegate*>(content)) window_->setWindowDelegate(d);
    else window_->setWindowDelegate(nullptr);
    // warningAlert ends false, so a later close asks only when closeWindow(true) sets it again.
    window_->warningAlert = false;
    if (show == Show::now) showWindow();
}

WindowController::~WindowController() {
    if (window_) window_->deleteLater();
}

void WindowController::showWindow() {
    if (!window_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// ------------------------------------------------------------------ workspaces

void joinAllWorkspaces(QWidget* window) {
    if (window) platform::joinAllWorkspaces(window->window()->winId());
}

// ---------------------------------------------------------------------- alerts

QPixmap appImage(const QString& name) {
    // The first type found wins, so a png shadows a jpg or svg of the same name; when none is
    // found the pixmap is null, which callers check before using it as an icon.
    for (const char* type : {"png", "jpg", "svg"}) {
        QString p = GlobalConstants::resourcePath(name, type);
        if (!p.isEmpty()) return QPixmap(p);
    }
    return QPixmap();
}

QMessageBox* showStandardAlert(QWidget* screen, std::optional<QString> title, const QString& message,
                               std::function<void()> handler) {
    QWidget* parent = screen ? screen->window() : nullptr;
    auto* box = new QMessageBox(parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(title.value_or("Zelvan"));
    box->setInformativeText(message);
    // Messages may come from the server or pages: always plain text, never markup.
    if (auto* info = box->findChild<QLabel*>("qt_msgbox_informativelabel"))
        info->setTextFormat(Qt::PlainText);
    QPixmap logo = appImage("logo");
    if (!logo.isNull())
        box->setIconPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    box->addButton("Ok", QMessageBox::AcceptRole);
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (parent) box->setWindowModality(Qt::WindowModal);
    // The handler runs when the single Ok button is clicked, and the box deletes itself when
    // closed.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [handler](QAbstractButton*) {
        if (handler) handler();
    });
    box->open();
    return box;
}

}  // namespace zelvan::ui
