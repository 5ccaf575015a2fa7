#pragma once
// What the pre-exam checks ask of the rest of the application and of the machine: the
// instructor channel, the device and permission checks, the virtual-machine test and the exam
// dashboard. The check screens are given one at construction: the application's is
// SystemCheckServices; tests replace what the machine cannot give them (a camera, a desktop
// that refuses screen recording, a physical machine).

#include "core/AppError.h"
#include "monitoring/PermissionHandler.h"
#include "platform/GnomeShellExtension.h"
#include "platform/MachineProbes.h"

#include <QString>
#include <functional>
#include <optional>

namespace zelvan {

class CheckServices {
public:
    template <typename T> using Callback = std::function<void(T)>;

    virtual ~CheckServices() = default;

    // Connects the instructor channel; nullopt on success.
    virtual void connectChannel(Callback<std::optional<AppError>> done) = 0;
    // Announces to the phone and the instructor that the companion is present.
    virtual void publishCompanionPresent() = 0;

    // Whether the computer is a virtual machine. May take seconds: the answer comes later, on
    // the main queue.
    virtual void isVirtualMachine(Callback<bool> done) = 0;
    // Nothing when the screen may be recorded, else the error text.
    virtual std::optional<QString> screenRecordingCheck() = 0;
    // Takes one picture of the screen (asks for access where the desktop does so).
    virtual bool screenCaptureProbe() = 0;
    // The program monitor's accessibility check; the answer comes later, on the main queue.
    virtual void accessibilityCheck(Callback<bool> done) = 0;

    // The GNOME Shell extension that tells the program monitor which program is in front, on
    // GNOME's Wayland session only (elsewhere nothing is installed, so nothing is asked), and its
    // enabling once the student agreed.
    virtual platform::GnomeExtensionStatus frontWindowExtension() { return {}; }
    virtual bool enableFrontWindowExtension(QString* error) {
        if (error) *error = QStringLiteral("not a GNOME Wayland session");
        return false;
    }

    virtual bool hasMicrophone() = 0;
    // nullopt when the microphone may be used and works, else the error.
    virtual void requestMicrophoneAccess(Callback<std::optional<AppError>> done) = 0;
    virtual bool hasCamera() = 0;
    // Starts the shared camera: the session once frames arrive, or a status other than done.
    virtual void requestCameraAccess(Callback<FaceVerificationStatus> status,
                                     Callback<PermissionHandler::CameraSession> session) = 0;

    // Opens the exam dashboard. Answers whether the dashboard window exists now; while it
    // answers false the checks ask again every 0.3 s.
    virtual bool showDashboard() = 0;
};

// The real services: the process's instructor channel, companion monitor, camera and
// microphone, the desktop's permission checks and the machine probes.
class SystemCheckServices : public CheckServices {
public:
    // showDashboard opens the exam dashboard (see CheckServices::showDashboard); without one the
    // checks end with one log line.
    explicit SystemCheckServices(std::function<bool()> showDashboard = nullptr);

    void connectChannel(Callback<std::optional<AppError>> done) override;
    void publishCompanionPresent() override;
    void isVirtualMachine(Callback<bool> done) override;
    std::optional<QString> screenRecordingCheck() override;
    bool screenCaptureProbe() override;
    void accessibilityCheck(Callback<bool> done) override;
    platform::GnomeExtensionStatus frontWindowExtension() override;
    bool enableFrontWindowExtension(QString* error) override;
    bool hasMicrophone() override;
    void requestMicrophoneAccess(Callback<std::optional<AppError>> done) override;
    bool hasCamera() override;
    void requestCameraAccess(Callback<FaceVerificationStatus> status,
                             Callback<PermissionHandler::CameraSession> session) override;
    bool showDashboard() override;

private:
    std::function<bool()> showDashboard_;
};

// Runs platform::isVirtualMachine on a worker thread and hands the answer to the main queue.
void virtualMachineCheck(platform::MachineProbes probes, std::function<void(bool)> done);

}  // namespace zelvan
