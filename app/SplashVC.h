#pragma once
// The first screen: version check, then connectivity, then the login screen.

#include "AppDelegate.h"
#include "ui/Window.h"

#include <QLabel>
#include <functional>
#include <optional>

namespace zelvan {

class SplashVC : public ui::ExamWindow {
    Q_OBJECT
public:
    explicit SplashVC(const QString& title = "Zelvan", QWidget* parent = nullptr);
    std::optional<NewVersion> version;

    // Hand-offs to the screens and services that own them.
    static std::function<void(std::function<void(std::optional<NewVersion>)>)>& versionCheck();
    static std::function<ui::ViewController*(const NewVersion&)>& makeNewVersionScreen();
    static std::function<ui::ViewController*()>& makeLoginScreen();

    QLabel* welcomeLabel() const { return welcome_; }

protected:
    void firstAppearance() override;
    // With a version: the new-version screen; otherwise the connectivity step.
    void proceed(std::optional<NewVersion> v);
    void connectivityStep();
    void showLogin();

    QLabel* logo_ = nullptr;
    QLabel* welcome_ = nullptr;
    QLabel* tagLine_ = nullptr;
    QLabel* versionLabel_ = nullptr;
};

// A splash-like screen that shows an error title and message.
class SystemErrorVC : public SplashVC {
    Q_OBJECT
public:
    SystemErrorVC(const QString& errorTitle, const QString& message, QWidget* parent = nullptr);
    QString errorTitle;
    QString message;

protected:
    void firstAppearance() override;
};

}  // namespace zelvan
