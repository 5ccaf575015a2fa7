#include "browser/PrimarySelectionGuard.h"

#include "core/Logger.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace zelvan {

PrimarySelectionGuard& PrimarySelectionGuard::shared() {
    static PrimarySelectionGuard* guard = new PrimarySelectionGuard;
    return *guard;
}

void PrimarySelectionGuard::setActive(bool active) {
    if (active == active_)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard || !clipboard->supportsSelection()) {
        // No primary selection on this display: nothing can leak through it.
        active_ = active;
        return;
    }
    active_ = active;
    if (!active) {
        QObject::disconnect(watch_);
        ZLOG("Primary selection released");
        return;
    }
    // Direct: the page's selection is replaced before the event loop can answer another program
    // asking for it.
    watch_ = connect(clipboard, &QClipboard::selectionChanged, this, &PrimarySelectionGuard::empty,
                     Qt::DirectConnection);
    ZLOG("Primary selection kept empty");
    empty();
}

void PrimarySelectionGuard::empty() {
    if (!active_ || emptying_)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Already ours and empty (the change this guard made itself): nothing to do.
    if (clipboard->ownsSelection()) {
        const QMimeData* held = clipboard->mimeData(QClipboard::Selection);
        if (held && held->formats() == QStringList{"text/plain"} && held->text().isEmpty())
            return;
    }
    emptying_ = true;
    clipboard->setText(QString(), QClipboard::Selection);
    emptying_ = false;
}

} // namespace zelvan
