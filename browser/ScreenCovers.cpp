#include "browser/ScreenCovers.h"

#include "core/Logger.h"
#include "ui/Window.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace zelvan {

ScreenCovers::ScreenCovers(QObject* parent) : QObject(parent) {
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen* s) {
        watchScreen(s);
        rebuild();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { rebuild(); });
    for (QScreen* s : QGuiApplication::screens())
        watchScreen(s);
}

ScreenCovers::~ScreenCovers() {
    active_ = false;
    rebuild();
}

void ScreenCovers::watchScreen(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, [this] { rebuild(); });
}

QList<QRect> ScreenCovers::coverAreas(const QList<QRect>& screens, const QRect& examScreen) {
    QList<QRect> areas;
    for (const QRect& s : screens) {
        if (s.isEmpty() || s.intersects(examScreen) || areas.contains(s))
            continue;
        areas.append(s);
    }
    return areas;
}

void ScreenCovers::setActive(bool on, QWidget* frame) {
    if (on && frame) {
        // The exam may move to another screen once its window is on screen.
        frame_ = frame;
        disconnect(frameScreen_);
        if (frame->windowHandle())
            frameScreen_ =
                connect(frame->windowHandle(), &QWindow::screenChanged, this, [this] { rebuild(); });
    }
    active_ = on;
    rebuild();
}

std::vector<QWidget*> ScreenCovers::covers() const {
    std::vector<QWidget*> shown;
    for (const auto& c : covers_)
        if (c)
            shown.push_back(c);
    return shown;
}

bool ScreenCovers::isCover(const QWindow* window) const {
    for (const auto& c : covers_)
        if (c && window && c->windowHandle() == window)
            return true;
    return false;
}

QWidget* ScreenCovers::makeCover(const QRect& area) {
    QScreen* target = QGuiApplication::screenAt(area.center());
    auto* cover = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus);
    cover->setObjectName("screenCover");
    cover->setAccessibleName("Screen covered during the exam");
    cover->setAttribute(Qt::WA_ShowWithoutActivating);
    cover->setAttribute(Qt::WA_QuitOnClose, false); // never one of the application's windows
    cover->setAutoFillBackground(true);
    QPalette pal = cover->palette();
    pal.setColor(QPalette::Window, Qt::black);
    cover->setPalette(pal);
    cover->setCursor(Qt::BlankCursor);
    cover->setGeometry(area);
    cover->winId(); // the native window, placed on its screen before it is shown
    if (target && cover->windowHandle())
        cover->windowHandle()->setScreen(target);
    cover->setGeometry(area);
    ui::joinAllWorkspaces(cover);
    cover->showFullScreen();
    return cover;
}

void ScreenCovers::dropCover(QWidget* cover) {
    // A Wayland compositor may give a new cover the keyboard although it asks for none. Closing a
    // window that holds the keyboard lets the compositor hand it to any other program, and Qt
    // then only forgets its focus window without a word: the exam asks for the keyboard first.
    if (cover->windowHandle() && cover->windowHandle() == QGuiApplication::focusWindow() && frame_ &&
        frame_->windowHandle()) {
        frame_->raise();
        frame_->windowHandle()->requestActivate();
    }
    cover->hide();
    cover->deleteLater();
}

void ScreenCovers::rebuild() {
    QList<QRect> areas;
    if (active_ && frame_ && frame_->screen()) {
        QList<QRect> screens;
        for (QScreen* s : QGuiApplication::screens())
            screens.append(s->geometry());
        areas = coverAreas(screens, frame_->screen()->geometry());
        if (screens.size() > 1 + areas.size() && areas != lastAreas_)
            ZLOG("Lockdown: " + QString::number(screens.size() - 1 - areas.size()) +
                 " screen(s) overlapping the exam's screen stay uncovered");
    }
    lastAreas_ = areas;
    // Covers that still cover a wanted area stay as they are (making them anew would take the
    // keyboard from one the compositor gave it to); the others go, and the new areas get one.
    std::vector<QPointer<QWidget>> kept;
    for (auto& c : covers_) {
        if (!c)
            continue;
        if (const qsizetype i = areas.indexOf(c->property(areaProperty).toRect()); i >= 0) {
            areas.removeAt(i);
            kept.push_back(c);
        } else {
            dropCover(c);
        }
    }
    covers_ = std::move(kept);
    for (const QRect& area : std::as_const(areas)) {
        QWidget* cover = makeCover(area);
        cover->setProperty(areaProperty, area);
        covers_.emplace_back(cover);
    }
    emit changed();
}

} // namespace zelvan
