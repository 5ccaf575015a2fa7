#include "Road.h"

#include "AppDelegate.h"
#include "LaunchLinks.h"
#include "SplashVC.h"
#include "checks/FaceIDScaningVC.h"
#include "core/Logger.h"
#include "face/FaceMatcher.h"
#include "messaging/Pairing.h"
#include "monitoring/SystemMonitor.h"
#include "exam/Warnings.h"
#include "server/EntrySteps.h"
#include "server/LoginVC.h"
#include "server/NewVersionVC.h"

namespace zelvan {

void wireEntryScreens(AppDelegate& delegate) {
    SplashVC::makeLoginScreen() = []() -> ui::ViewController* { return new LoginVC(); };
    SplashVC::makeNewVersionScreen() = [](const NewVersion& v) -> ui::ViewController* {
        return new NewVersionVC(v);
    };
    delegate.openLaunchLink = [](const QString& text) { LaunchLinks::openLaunchLink(text); };

    EntryHandoffs& h = EntryHandoffs::shared();
    h.prepareReferenceFace = [] { FaceMatcher::prepareReferenceFace(); };
    h.recordingProgramsRunning = [](QWidget* screenView, std::function<void()> removeOwnViews) {
        const QList<RecordingProgram> programs = Monitor::System::shared().runningRecordingPrograms();
        if (programs.isEmpty()) return false;
        if (removeOwnViews) removeOwnViews();
        RecordingProgramAlertView::install(screenView, programs);
        return true;
    };
    h.startWatchService = [&delegate](ui::ViewController* screen, std::function<void()> continuation) {
        delegate.startWatchService(screen, std::move(continuation));
    };
    h.showCompanionPairing = [] { Companion::showPairing(false); };
    // The pre-exam checks take the place of the screen that finished the road in.
    h.makeCheckScreen = []() -> ui::ViewController* {
        ZLOG("Check window shown");
        return new FaceIDScaningVC();
    };
}

}  // namespace zelvan
