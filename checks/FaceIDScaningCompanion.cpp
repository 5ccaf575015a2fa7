// The companion step: the phone is asked for a few times, then the student may ask the
// instructor to go on without it.
#include "FaceIDScaningVC.h"

#include "CheckServices.h"
#include "core/GlobalConstants.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QDir>

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;

const Response::Event& currentEvent() { return Response::shared().event(); }
}  // namespace

// Removes the failure view of a previous attempt before a new round of requests starts.
void FaceIDScaningVC::processMobileTest() {
    currentView = View::mobileTesting;
    removeStep(mobileTestErrorView);
    setStatus(QStringLiteral("Connecting to Zelvan Companion App..."), true);
    startCompanionRound();
}

// Incrementing the round makes every pending request and answer of the old round ignore itself.
// Cancelling the timers alone would not be enough, since the first request is posted rather than
// timed and is not in companionTimers_.
void FaceIDScaningVC::endCompanionRound() {
    ++companionRound_;
    for (TimerId id : companionTimers_) Scheduler::shared().cancel(id);
    companionTimers_.clear();
}

void FaceIDScaningVC::startCompanionRound() {
    endCompanionRound();
    const std::uint64_t round = companionRound_;
    QPointer<FaceIDScaningVC> self(this);
    // With companionRequests at 3, requests would go out at 0, 5 and 10 s, and the failure view
    // would appear as soon as the third is sent, without waiting for its answer.
    for (int i = 0; i < companionRequests; ++i) {
        const bool last = i == companionRequests - 1;
        auto request = [self, round, last] {
            if (!self || round != self->companionRound_) return;
            Network::send(Network::request(Router::App::checkMobileServerCom),
                          [self, round](const SendResult& r) {
                              if (self) self->companionAnswer(round, r);
                          });
            // The round is not ended here, so a late answer reporting the phone can still move the
            // student on from the failure view.
            if (last) self->showCompanionError(round);
        };
        // The first request goes out at once, the others every 5 s after it.
        if (i == 0) Scheduler::shared().post(request);
        else companionTimers_.push_back(Scheduler::shared().after(companionInterval * i, request));
    }
}

void FaceIDScaningVC::showCompanionError(std::uint64_t round) {
    // A failure scheduled by an ended round is dropped.
    if (round != companionRound_) return;
    clearStatus();
    currentView = View::mobileTestingError;
    MobileTestingErrorView* view = mobileErrorView();
    // Send Request is enabled every time the view is shown again.
    view->buttonSendRequest->setEnabled(true);
    showStep(view);
}

void FaceIDScaningVC::companionAnswer(std::uint64_t round, const SendResult& result) {
    // Answers of an ended round (the phone was found, the test started again) are late.
    if (round != companionRound_) return;
    // After a failed send the failure view follows 10 s later. The timer is kept in
    // companionTimers_, so ending the round cancels it.
    if (!result.ok()) {
        QPointer<FaceIDScaningVC> self(this);
        companionTimers_.push_back(Scheduler::shared().after(Millis(10000), [self, round] {
            if (self) self->showCompanionError(round);
        }));
        return;
    }
    const nlohmann::json& answer = *result.answer;
    const auto entered = answer.is_object() ? answer.find("mobile_entered") : answer.end();
    // The answer must be an object holding a boolean mobile_entered; anything else raises an alert
    // and leaves the round running.
    if (!answer.is_object() || entered == answer.end() || !entered->is_boolean()) {
        alert(QStringLiteral("errrrrrrrrrrrrorrrr"));
        return;
    }
    // The phone is not there yet; the next request of the round asks again.
    if (!entered->get<bool>()) return;
    // The phone is present: the round ends so its remaining timers and answers are dropped, and
    // the checks go on to the permissions.
    endCompanionRound();
    services_.publishCompanionPresent();
    currentView = View::mobileTesting;
    clearStatus();
    removeStep(mobileTestErrorView);
    permissionStep();
}

// Ending the round first stops the automatic requests from showing the failure view while the
// instructor is asked.
void FaceIDScaningVC::didTapSendMobileRequst() {
    endCompanionRound();
    setStatus(QStringLiteral("Waiting for instructor approval..."), true);
    removeStep(mobileTestErrorView);
    const QString file = QDir(GlobalConstants::eventFolder(currentEvent().eventName)).filePath("mobile.jpg");
    QPointer<FaceIDScaningVC> self(this);
    Network::sendUpload(Router::Notification::Upload::allowNoMobile(file), [self](bool accepted) {
        if (!self) return;
        if (!accepted) {
            self->alert(QStringLiteral("Your request could not be sent. Please try again."));
            // The failure view comes back with Send Request enabled, so the student can try again.
            self->showCompanionError(self->companionRound_);
            return;
        }
        self->admission_.poll(Router::Check::checkMobilePermission, [self](bool allowed) {
            if (!self) return;
            if (allowed) {
                self->clearStatus();
                self->removeStep(self->mobileTestErrorView);
                return self->permissionStep();
            }
            // On a denial only the status remains; no step view is shown again.
            if (auto* w = self->hostWindow()) w->warningAlert = false;
            self->setStatus(QStringLiteral("Instructor denied your request."), true);
        });
    });
}

}  // namespace zelvan
