#pragma once
// The road into an exam as the application leads it: where the splash goes (version check, new
// version, login) and what the entry screens hand to the rest of the application.

#include "SplashVC.h"
#include "server/EntrySteps.h"

namespace zelvan {

class AppDelegate;
class CheckServices;

// What the entry screens hand on, as the application does it: the face matcher, the program
// monitor's recording-program alert, the delegate's watch service, the companion window and the
// pre-exam check window.
class RoadEntry : public EntryHost {
public:
    RoadEntry(AppDelegate& delegate, CheckServices& checks) : delegate_(delegate), checks_(checks) {}

    void prepareReferenceFace() override;
    bool recordingProgramsRunning(QWidget* screenView, std::function<void()> removeOwnViews) override;
    void startWatchService(ui::ViewController* screen, std::function<void()> continuation) override;
    void showCompanionPairing() override;
    ui::ViewController* makeCheckScreen() override;

private:
    AppDelegate& delegate_;
    CheckServices& checks_;
};

// Where the splash leads, as the application does it: the server's version route, the
// new-version screen and the login screen (which hands on to entry).
class RoadSplash : public SplashRoad {
public:
    explicit RoadSplash(EntryHost& entry) : entry_(entry) {}

    void checkVersion(std::function<void(std::optional<NewVersion>)> done) override;
    ui::ViewController* makeNewVersionScreen(const NewVersion& version) override;
    ui::ViewController* makeLoginScreen() override;

private:
    EntryHost& entry_;
};

}  // namespace zelvan
