/*
 * Gives the road's entry and splash steps their application-side answers by forwarding to other
 * services: reference-face preparation, detection of running recording programs, the delegate's
 * watch service, companion pairing, and the check, new-version and login screens.
 */
#include "Road.h"

#include "AppDelegate.h"
#include "SplashVC.h"
#include "checks/FaceIDScaningVC.h"
#include "core/Logger.h"
#include "face/FaceMatcher.h"
#include "messaging/Pairing.h"
#include "monitoring/SystemMonitor.h"
#include "exam/Warnings.h"
#include "server/LoginVC.h"
#include "server/NewVersionVC.h"

namespace zelvan {

void RoadEntry::prepareReferenceFace() { FaceMatcher::prepareReferenceFace(); }

// Returns true after removing the caller's own views and installing the alert with the programs
// found; returns false and leaves the screen untouched when none run.
bool RoadEntry::recordingProgramsRunning(QWidget* screenView, std::function<void()> removeOwnViews) {
    const QList<RecordingProgram> programs = Monitor::System::shared().runningRecordingPrograms();
    if (programs.isEmpty()) return false;
    if (removeOwnViews) removeOwnViews();
    RecordingProgramAlertView::install(screenView, programs);
    return true;
}

// The delegate's behaviour carries over: on failure its alert closes the screen's window instead
// of running the continuation.
void RoadEntry::startWatchService(ui::ViewController* screen, std::function<void()> continuation) {
    delegate_.startWatchService(screen, std::move(continuation));
}

void RoadEntry::showCompanionPairing() { Companion::showPairing(false); }

// The pre-exam checks take the place of the screen that finished the road in.
ui::ViewController* RoadEntry::makeCheckScreen() {
    // The check screen receives checks_, not the entry itself.
    ZLOG("Check window shown");
    return new FaceIDScaningVC(checks_);
}

void RoadSplash::checkVersion(std::function<void(std::optional<NewVersion>)> done) {
    checkForNewVersion(std::move(done));
}

ui::ViewController* RoadSplash::makeNewVersionScreen(const NewVersion& version) {
    return new NewVersionVC(version);
}

ui::ViewController* RoadSplash::makeLoginScreen() { return new LoginVC(entry_); }

}  // namespace zelvan
