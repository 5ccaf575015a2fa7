// The requests to go on without a camera, a microphone or on a virtual machine, and the wait
// for the instructor's decision.
#include "FaceIDScaningVC.h"

#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"
#include "server/Network.h"

#include <iostream>

namespace zelvan {

namespace {
using View = FaceIDScaningVC::CurrentView;
}  // namespace

void FaceIDScaningVC::didTappedSendRequest() {
    QPushButton* button = nullptr;
    switch (currentView) {
    case View::cameraScaning: button = cameraRequestView()->buttonSendRequest; break;
    case View::audioTestingError: button = audioErrorView()->buttonSendRequest; break;
    case View::virtualBox: button = virtualMachineView()->buttonSendRequest; break;
    default: return;
    }
    sendAdmissionRequest(button);
}

void FaceIDScaningVC::sendAdmissionRequest(QPushButton* button) {
    std::optional<Router::Request> request;
    std::optional<Router::Check> check;
    QWidget* stepView = nullptr;
    switch (currentView) {
    case View::cameraScaning:
        request = Router::Request::allowNoCam;
        check = Router::Check::checkCamPermission;
        stepView = requestViewCamera;
        break;
    case View::audioTestingError:
        request = Router::Request::allowNoMic;
        check = Router::Check::checkMicPermission;
        stepView = audioTestingErrorView;
        break;
    case View::virtualBox:
        request = Router::Request::allowVM;
        check = Router::Check::checkVMPermission;
        stepView = virtualEnvironmentView;
        break;
    default: return;
    }
    button->setEnabled(false);
    QPointer<FaceIDScaningVC> self(this);
    QPointer<QPushButton> sender(button);
    QPointer<QWidget> view(stepView);
    const View step = currentView;
    const Router::Check poll = *check;
    Network::send(Network::request(*request), [self, sender, view, step, poll](const SendResult& result) {
        if (!self) return;
        const auto again = [sender] {
            if (sender) sender->setEnabled(true);
        };
        if (!result.ok()) {
            self->alert(result.error);
            return again();
        }
        const nlohmann::json& answer = *result.answer;
        std::cout << answer.dump() << std::endl;
        const auto status = answer.is_object() ? answer.find("status") : answer.end();
        if (!answer.is_object() || status == answer.end() || !status->is_string()) {
            self->alert(QStringLiteral("Unknown error while sending request!"));
            return again();
        }
        const QString text = QString::fromStdString(status->get<std::string>());
        if (text.toLower() != QLatin1String("done")) {
            self->alert(text);
            return again();
        }
        self->removeStep(view);
        self->showRequestState(static_cast<int>(SendRequestView::State::waiting));
        self->poll(poll, [self, step](bool allowed) {
            if (!self) return;
            self->removeStep(self->requestStateView);
            if (!allowed) {
                if (auto* w = self->hostWindow()) w->warningAlert = false;
                self->showRequestState(static_cast<int>(SendRequestView::State::denied));
                return;
            }
            if (step == View::cameraScaning) Monitor::Camera::cameraWaived = true;
            if (step == View::audioTestingError) Monitor::Microhone::microphoneWaived = true;
            self->currentView = step;
            self->didTappedContinue();
        });
    });
}

void FaceIDScaningVC::cancelPoll() {
    ++pollGeneration_;
    if (pollTimer_) Scheduler::shared().cancel(*pollTimer_);
    pollTimer_.reset();
    pollAsk_.reset();
}

void FaceIDScaningVC::poll(const Router::Route& route, std::function<void(bool)> decided) {
    cancelPoll();
    const std::uint64_t generation = pollGeneration_;
    QPointer<FaceIDScaningVC> self(this);
    // One request at a time: the next one is armed only when the answer of this one is in.
    auto ask = std::make_shared<std::function<void()>>();
    *ask = [self, route, decided, generation, weak = std::weak_ptr<std::function<void()>>(ask)] {
        Network::send(Network::request(route), [self, decided, generation, weak](const SendResult& result) {
            if (!self || generation != self->pollGeneration_) return;
            if (result.ok() && result.answer->is_object()) {
                const auto allowed = result.answer->find("allowed");
                if (allowed != result.answer->end() && allowed->is_boolean()) {
                    self->pollTimer_.reset();
                    return decided(allowed->get<bool>());
                }
            }
            auto next = weak.lock();
            if (!next) return;
            self->pollTimer_ = Scheduler::shared().after(pollInterval, [next] { (*next)(); });
        });
    };
    pollAsk_ = ask;
    (*ask)();
}

}  // namespace zelvan
