#include "browser/Panels.h"

#include <QWidget>
#include <QWindow>

#include "ui/Window.h"

namespace zelvan {

void presentAbove(QWidget* panel, QWidget* over) {
    if (!panel)
        return;
    QWidget* top = over ? over->window() : nullptr;
    if (top && top != panel) {
        top->winId();
        QWindow* parent = top->windowHandle();
        if (!panel->windowHandle() || panel->windowHandle()->transientParent() != parent) {
            // The window manager reads the transient-for hint when the window is mapped.
            if (panel->isVisible())
                panel->hide();
            // X11 windows of the plain window type carry no transient-for hint at all, so the
            // window manager would stack the panel as a window of its own: below the full-screen
            // browser, which keeps itself on top. A dialog-type window carries it and is kept
            // above its parent. Set before the native window is made where it is not made yet.
            const Qt::WindowFlags flags = panel->windowFlags();
            if ((flags & Qt::WindowType_Mask) == Qt::Window)
                panel->setWindowFlags((flags & ~Qt::WindowType_Mask) | Qt::Dialog);
            panel->winId();
            if (QWindow* handle = panel->windowHandle())
                handle->setTransientParent(parent);
        }
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
    ui::joinAllWorkspaces(panel);
}

} // namespace zelvan
