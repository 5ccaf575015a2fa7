#pragma once
// The settings tutorial: shows, picture by picture, how to give the program screen-recording
// or accessibility access, watches every 0.5 s until the access is there, counts down
// "Launch in 3s" and then lets the pre-exam checks go on. The desktop applies a granted access
// at once, so nothing has to be restarted: the checks simply continue.

#include "core/Scheduler.h"
#include "platform/DesktopPermissions.h"
#include "ui/Window.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <functional>
#include <optional>

namespace zelvan {

class CheckServices;

class SettingsTutorialVC : public ui::ExamWindow {
    Q_OBJECT
public:
    enum class Settings { screenRecord, accessablity };

    static constexpr Millis pictureInterval{3000};
    static constexpr Millis recheckInterval{500};
    static constexpr int countdownSeconds = 3;

    // done runs once the access is there and the countdown has ended (for accessibility after
    // the channel answered); the tutorial's window is closed first. services: the permission
    // checks and the channel.
    SettingsTutorialVC(CheckServices& services, Settings settings, std::function<void()> done);
    ~SettingsTutorialVC() override;
    // Opens the tutorial in a window of its own titled "Zelvan".
    static SettingsTutorialVC* open(CheckServices& services, Settings settings, std::function<void()> done);

    // The line under the title: what to give, and where.
    static QString guidance(Settings settings, platform::AccessKind kind, bool waylandSession = false);
    // Picture names: img0, img1, then 2scr, 3scr (screen recording) or 2acc, 3acc, 4acc.
    static QString pictureName(Settings settings, int index);
    static int lastPictureIndex(Settings settings) { return settings == Settings::screenRecord ? 3 : 4; }

    Settings settings;
    QPointer<QLabel> labelTitle;
    QPointer<QLabel> labelText;
    QPointer<QLabel> imageView;
    QPointer<QPushButton> button;
    int imageIndex = -1;

    QString currentPicture() const { return imageIndex < 0 ? QString() : pictureName(settings, imageIndex); }
    bool isRechecking() const { return recheckTimer_.has_value(); }
    bool isCountingDown() const { return countdownTimer_.has_value(); }

    // "Try Again".
    void refresh();

protected:
    void setUp() override;
    void firstAppearance() override;

private:
    void nextPicture();
    void checkPermission();
    void recheck();
    void startCountdown();
    void countdownTick();
    void countdownEnded();
    void backToTryAgain();
    void proceed();
    void askAccessibility(std::function<void(bool)> answer);
    // GNOME asks its keyboard-shortcuts question when a window of the program asks for the
    // keyboard lock: the tutorial's own window asks (again on "Try Again") and gives it back.
    bool asksForShortcuts() const;
    void askForShortcuts();
    void giveBackShortcuts();
    void stopTimer(std::optional<TimerId>& timer);

    CheckServices& services_;
    std::function<void()> done_;
    std::optional<TimerId> pictureTimer_;
    std::optional<TimerId> recheckTimer_;
    std::optional<TimerId> countdownTimer_;
    int secondsLeft_ = 0;
    bool allowed_ = false;  // the accessibility checker's allowed flag
    bool asking_ = false;   // an accessibility check is on its way
    bool proceeding_ = false;
    QPointer<QWindow> lockedWindow_;  // the window that asked for the keyboard lock
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelvan
