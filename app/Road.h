#pragma once
// Wires the screens of the road into an exam (login, new version, launch links, exam start)
// and what they hand to the rest of the application.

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

// The login and new-version screens of the splash and the delegate's launch links, with entry
// handed to the screens they open.
void wireEntryScreens(AppDelegate& delegate, EntryHost& entry);

}  // namespace zelvan
