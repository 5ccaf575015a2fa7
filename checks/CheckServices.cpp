#include "CheckServices.h"

#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"
#include "platform/DesktopPermissions.h"

#include <thread>

namespace zelvan {

void virtualMachineCheck(platform::MachineProbes probes, std::function<void(bool)> done) {
    // systemd-detect-virt may take seconds: never on the main queue.
    std::thread([probes = std::move(probes), done = std::move(done)]() mutable {
        const bool answer = platform::isVirtualMachine(probes);
        Scheduler::shared().post([done = std::move(done), answer] { done(answer); });
    }).detach();
}

CheckServices CheckServices::system() {
    CheckServices s;
    s.connectChannel = [](Callback<std::optional<AppError>> done) {
        MQTT::shared().connect(std::move(done));
    };
    s.publishCompanionPresent = [] { Monitor::Mobile::shared().publishStatus(false); };
    s.isVirtualMachine = [](Callback<bool> done) { virtualMachineCheck({}, std::move(done)); };
    s.screenRecordingCheck = [] { return platform::screenRecordingCheck(); };
    s.screenCaptureProbe = [] { return platform::screenCaptureProbe(); };
    s.accessibilityCheck = [](Callback<bool> done) {
        std::thread([done = std::move(done)]() mutable {
            const bool allowed = platform::accessibilityGranted();
            Scheduler::shared().post([done = std::move(done), allowed] { done(allowed); });
        }).detach();
    };
    s.hasMicrophone = [] { return PermissionHandler::hasMicrophone(); };
    s.requestMicrophoneAccess = [](Callback<std::optional<AppError>> done) {
        PermissionHandler::requestMicrophoneAccess(Monitor::Microhone::shared(), std::move(done));
    };
    s.hasCamera = [] { return PermissionHandler::hasCamera(); };
    s.requestCameraAccess = [](Callback<FaceVerificationStatus> status,
                               Callback<PermissionHandler::CameraSession> session) {
        PermissionHandler::requestCameraAccess(Monitor::Camera::shared(), std::move(status),
                                               std::move(session));
    };
    s.showDashboard = [] {
        ZLOG(QStringLiteral("Pre-exam checks passed: no exam dashboard is installed"));
        return true;
    };
    return s;
}

static CheckServices* g_installedCheckServices = nullptr;

void CheckServices::setShared(CheckServices* instance) { g_installedCheckServices = instance; }

CheckServices& CheckServices::shared() {
    if (g_installedCheckServices) return *g_installedCheckServices;
    static CheckServices services = system();
    return services;
}

}  // namespace zelvan
