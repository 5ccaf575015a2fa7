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

void ScreenCovers::rebuild() {
    for (auto& c : covers_)
        if (c) {
            c->hide();
            c->deleteLater();
        }
    covers_.clear();
    if (!active_ || !frame_ || !frame_->screen()) {
        emit changed();
        return;
    }
    QScreen* examScreen = frame_->screen();
    QList<QRect> screens;
    for (QScreen* s : QGuiApplication::screens())
        screens.append(s->geometry());
    const QList<QRect> areas = coverAreas(screens, examScreen->geometry());
    for (const QRect& area : areas) {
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
        covers_.emplace_back(cover);
    }
    if (screens.size() > 1 + areas.size())
        ZLOG("Lockdown: " + QString::number(screens.size() - 1 - areas.size()) +
             " screen(s) overlapping the exam's screen stay uncovered");
    emit changed();
}

} // namespace zelvan
