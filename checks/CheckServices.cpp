/*
 * Implements the pre-exam check services by forwarding each check to the platform layer, the
 * messaging client, the shared monitors and the permission handler. The virtual-machine and
 * accessibility queries may block, so they run on detached threads and hand their result back
 * through Scheduler::post, and their callbacks never run on the worker thread. The dashboard step
 * uses the callable given at construction and logs a pass when none was given.
 */
#include "CheckServices.h"

#include "core/Logger.h"
#include "core/Scheduler.h"
#include "monitoring/CompanionMonitor.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/Microhone.h"
#include "platform/DesktopPermissions.h"
#include "platform/DisplaySession.h"

#include <thread>

namespace zelvan {

void virtualMachineCheck(platform::MachineProbes probes, std::function<void(bool)> done) {
    // systemd-detect-virt may take seconds: never on the main queue.
    std::thread([probes = std::move(probes), done = std::move(done)]() mutable {
        const bool answer = platform::isVirtualMachine(probes);
        Scheduler::shared().post([done = std::move(done), answer] { done(answer); });
    }).detach();
}

SystemCheckServices::SystemCheckServices(std::function<bool()> showDashboard)
    : showDashboard_(std::move(showDashboard)) {}

void SystemCheckServices::connectChannel(Callback<std::optional<AppError>> done) {
    MQTT::shared().connect(std::move(done));
}

void SystemCheckServices::publishCompanionPresent() { Monitor::Mobile::shared().publishStatus(false); }

// Uses default-constructed probes.
void SystemCheckServices::isVirtualMachine(Callback<bool> done) { virtualMachineCheck({}, std::move(done)); }

std::optional<QString> SystemCheckServices::screenRecordingCheck() {
    return platform::screenRecordingCheck();
}

bool SystemCheckServices::screenCaptureProbe() { return platform::screenCaptureProbe(); }

void SystemCheckServices::accessibilityCheck(Callback<bool> done) {
    std::thread([done = std::move(done)]() mutable {
        const bool allowed = platform::accessibilityGranted();
        Scheduler::shared().post([done = std::move(done), allowed] { done(allowed); });
    }).detach();
}

platform::GnomeExtensionStatus SystemCheckServices::frontWindowExtension() {
    // Outside native Wayland with keyboard-shortcut access, a default status is returned without
    // querying the GNOME extension.
    if (!platform::isNativeWayland() || platform::accessKind() != platform::AccessKind::keyboardShortcuts) return {};
    return platform::gnomeExtensionStatus();
}

bool SystemCheckServices::enableFrontWindowExtension(QString* error) { return platform::enableGnomeExtension(error); }

bool SystemCheckServices::hasMicrophone() { return PermissionHandler::hasMicrophone(); }

void SystemCheckServices::requestMicrophoneAccess(Callback<std::optional<AppError>> done) {
    PermissionHandler::requestMicrophoneAccess(Monitor::Microhone::shared(), std::move(done));
}

bool SystemCheckServices::hasCamera() { return PermissionHandler::hasCamera(); }

void SystemCheckServices::requestCameraAccess(Callback<FaceVerificationStatus> status,
                                              Callback<PermissionHandler::CameraSession> session) {
    PermissionHandler::requestCameraAccess(Monitor::Camera::shared(), std::move(status), std::move(session));
}

bool SystemCheckServices::showDashboard() {
    // Without a callable, the checks count as passed: the step logs and returns true.
    if (showDashboard_) return showDashboard_();
    ZLOG(QStringLiteral("Pre-exam checks passed: no exam dashboard is installed"));
    return true;
}

}  // namespace zelvan
