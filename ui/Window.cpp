#include "Window.h"

#include "core/GlobalConstants.h"
#include "core/Scheduler.h"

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
#include <array>
#include <cstring>
#include <xcb/xcb.h>

namespace zelvan::ui {

using namespace std::chrono_literals;

// ------------------------------------------------------------------------ Window

Window::Window(QWidget* parent) : QWidget(parent, Qt::Window) {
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
            handle->removeEventFilter(this);
            handle->installEventFilter(this);
        }
    }
    QWidget::showEvent(event);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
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
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    question_ = box;
    connect(box, &QMessageBox::buttonClicked, this, [this, ok](QAbstractButton* b) {
        if (b != ok) return;
        if (delegate_) delegate_->closing(this);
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
    if (w && w->contentViewController() == this) return w;
    return nullptr;
}

void ViewController::replaceContent(ViewController* next) {
    Window* w = hostWindow();
    if (!w) {
        QPointer<ViewController> self(this), n(next);
        Scheduler::shared().after(300ms, [self, n] {
            if (self && n) self->replaceContent(n);
        });
        return;
    }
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
    w->warningAlert = warning;
    w->close();
}

void ViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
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
        int x = vis.x() + vis.width() / 2 - width / 2;
        int y = vis.y() + vis.height() / 2 - height / 2;
        // Asked w x h centred, then inset by 50 on every side.
        window_->setGeometry(x + 50, y + 50, width - 100, height - 100);
    }
    if (auto* d = dynamic_cast<WindowDelegate*>(content)) window_->setWindowDelegate(d);
    else window_->setWindowDelegate(nullptr);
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

namespace {
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return atom;
}
}  // namespace

void joinAllWorkspaces(QWidget* window) {
    if (!window || !qApp || QGuiApplication::platformName() != "xcb") return;
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c) return;
    const auto win = static_cast<xcb_window_t>(window->window()->winId());
    const xcb_atom_t state = internAtom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = internAtom(c, "_NET_WM_STATE_STICKY");
    const xcb_atom_t desktop = internAtom(c, "_NET_WM_DESKTOP");
    if (!state || !sticky || !desktop) return;
    constexpr uint32_t allDesktops = 0xFFFFFFFF;

    // Read when the window manager maps the window (the platform keeps atoms it finds there).
    bool present = false;
    if (auto* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, win, state, XCB_ATOM_ATOM, 0, 1024), nullptr)) {
        const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
        const int n = reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
        for (int i = 0; i < n; ++i) present = present || atoms[i] == sticky;
        free(reply);
    }
    if (!present) xcb_change_property(c, XCB_PROP_MODE_APPEND, win, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);

    // A managed window changes only through the window manager: ask it (EWMH client messages;
    // ignored while the window is not managed yet).
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto ask = [&](xcb_atom_t type, std::array<uint32_t, 5> data) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = win;
        ev.type = type;
        for (int i = 0; i < 5; ++i) ev.data.data32[i] = data[i];
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
    };
    ask(state, {1 /* add */, sticky, 0, 1 /* application */, 0});
    ask(desktop, {allDesktops, 1 /* application */, 0, 0, 0});
    xcb_flush(c);
}

// ---------------------------------------------------------------------- alerts

QPixmap appImage(const QString& name) {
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
    QObject::connect(box, &QMessageBox::buttonClicked, box, [handler](QAbstractButton*) {
        if (handler) handler();
    });
    box->open();
    return box;
}

}  // namespace zelvan::ui
