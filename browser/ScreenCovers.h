#pragma once
// During full lockdown every screen but the one that shows the exam is covered by a black window
// that stays on top and takes no focus, so that the mouse cannot use another screen while the
// exam holds the keyboard. The covers follow screens that come, go or change size.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <vector>

class QScreen;
class QWindow;
class QWidget;

namespace zelvan {

class ScreenCovers : public QObject {
    Q_OBJECT
public:
    explicit ScreenCovers(QObject* parent = nullptr);
    ~ScreenCovers() override;

    // The areas to cover: every screen that does not overlap the exam's screen (a screen that
    // shows part of the exam, such as a mirror, stays uncovered). Empty areas are skipped.
    static QList<QRect> coverAreas(const QList<QRect>& screens, const QRect& examScreen);

    // Covers the other screens of frame's screen (frame: the exam's top-level window), or
    // takes the covers away.
    void setActive(bool on, QWidget* frame = nullptr);
    bool isActive() const { return active_; }
    // The cover windows now shown (tests look at them).
    std::vector<QWidget*> covers() const;
    // Whether window is the native window of one of the covers.
    bool isCover(const QWindow* window) const;

signals:
    // The covers were made anew (or taken away).
    void changed();

private:
    void rebuild();
    QWidget* makeCover(const QRect& area);
    void dropCover(QWidget* cover);
    static constexpr const char* areaProperty = "zelvanCoverArea";
    QList<QRect> lastAreas_;
    void watchScreen(QScreen* screen);
    bool active_ = false;
    QPointer<QWidget> frame_;
    QMetaObject::Connection frameScreen_;
    std::vector<QPointer<QWidget>> covers_;
};

} // namespace zelvan
