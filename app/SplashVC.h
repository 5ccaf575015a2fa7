#pragma once
// The first screen: version check, then connectivity, then the login screen.

#include "AppDelegate.h"
#include "ui/Window.h"

#include <QLabel>
#include <functional>
#include <optional>

namespace zelvan {

// What the splash hands on to: the version check and the screens that take its place. The
// built-in answers: no newer version, no screens (a newer version is only logged).
class SplashRoad {
public:
    virtual ~SplashRoad() = default;
    // Asks for a newer version; done with it, or with nullopt when there is none.
    virtual void checkVersion(std::function<void(std::optional<NewVersion>)> done) { done(std::nullopt); }
    virtual ui::ViewController* makeNewVersionScreen(const NewVersion&) { return nullptr; }
    virtual ui::ViewController* makeLoginScreen() { return nullptr; }

    // A built-in road, for the screens that lead nowhere.
    static SplashRoad& none();
};

class SplashVC : public ui::ExamWindow {
    Q_OBJECT
public:
    // road outlives the screen.
    explicit SplashVC(SplashRoad& road, const QString& title = "Zelvan", QWidget* parent = nullptr);
    std::optional<NewVersion> version;

    QLabel* welcomeLabel() const { return welcome_; }

protected:
    void firstAppearance() override;
    // With a version: the new-version screen; otherwise the connectivity step.
    void proceed(std::optional<NewVersion> v);
    void connectivityStep();
    void showLogin();

    SplashRoad& road_;
    QLabel* logo_ = nullptr;
    QLabel* welcome_ = nullptr;
    QLabel* tagLine_ = nullptr;
    QLabel* versionLabel_ = nullptr;
};

// A splash-like screen that shows an error title and message.
class SystemErrorVC : public SplashVC {
    Q_OBJECT
public:
    // road: where the screen goes on to when asked to show the login (none for the screens
    // that lead nowhere).
    SystemErrorVC(const QString& errorTitle, const QString& message, SplashRoad& road = SplashRoad::none(),
                  QWidget* parent = nullptr);
    QString errorTitle;
    QString message;

protected:
    void firstAppearance() override;
};

}  // namespace zelvan
