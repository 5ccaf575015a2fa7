#pragma once
// What the pre-exam checks ask of the rest of the application and of the machine: the
// instructor channel, the device and permission checks, the virtual-machine test and the exam
// dashboard. One shared set, filled with the real services; the application wiring sets the
// dashboard hooks, and tests replace what the machine cannot give them (a camera, a desktop
// that refuses screen recording, a physical machine).

#include "core/AppError.h"
#include "monitoring/PermissionHandler.h"
#include "platform/MachineProbes.h"

#include <QString>
#include <functional>
#include <optional>

namespace zelvan {

struct CheckServices {
    template <typename T> using Callback = std::function<void(T)>;

    // Connects the instructor channel; nullopt on success.
    std::function<void(Callback<std::optional<AppError>>)> connectChannel;
    // Announces to the phone and the instructor that the companion is present.
    std::function<void()> publishCompanionPresent;

    // Whether the computer is a virtual machine. May take seconds: the answer comes later, on
    // the main queue.
    std::function<void(Callback<bool>)> isVirtualMachine;
    // Nothing when the screen may be recorded, else the error text.
    std::function<std::optional<QString>()> screenRecordingCheck;
    // Takes one picture of the screen (asks for access where the desktop does so).
    std::function<bool()> screenCaptureProbe;
    // The program monitor's accessibility check; the answer comes later, on the main queue.
    std::function<void(Callback<bool>)> accessibilityCheck;

    std::function<bool()> hasMicrophone;
    // nullopt when the microphone may be used and works, else the error.
    std::function<void(Callback<std::optional<AppError>>)> requestMicrophoneAccess;
    std::function<bool()> hasCamera;
    // Starts the shared camera: the session once frames arrive, or a status other than done.
    std::function<void(Callback<FaceVerificationStatus>, Callback<PermissionHandler::CameraSession>)>
        requestCameraAccess;

    // Opens the exam dashboard. Answers whether the dashboard window exists now; while it
    // answers false the checks ask again every 0.3 s. Set by the application wiring; the
    // built-in one writes one log line and answers true.
    std::function<bool()> showDashboard;

    static CheckServices& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(CheckServices* instance);
    // The real services (and the built-in dashboard hook).
    static CheckServices system();
};

// Runs platform::isVirtualMachine on a worker thread and hands the answer to the main queue.
void virtualMachineCheck(platform::MachineProbes probes, std::function<void(bool)> done);

}  // namespace zelvan
