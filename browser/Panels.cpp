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
        panel->winId();
        QWindow* parent = top->windowHandle();
        QWindow* handle = panel->windowHandle();
        if (handle && handle->transientParent() != parent) {
            // The window manager reads the transient-for hint when the window is mapped.
            if (panel->isVisible())
                panel->hide();
            handle->setTransientParent(parent);
        }
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
    ui::joinAllWorkspaces(panel);
}

} // namespace zelvan
