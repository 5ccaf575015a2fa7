#pragma once
// Camera and microphone checks: is there a device, may this user read it, and does it work.
// On Linux a camera is a V4L2 capture node and access means the node opens (refused with
// EACCES/EPERM); a busy or silent camera does not work. A microphone is a PulseAudio source
// that is no monitor and has no "line" in its description; access means a record stream opens.

#include "core/AppError.h"
#include "core/Observable.h"
#include "core/Scheduler.h"
#include "platform/Camera.h"
#include "platform/DeviceAccess.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zelvan {

// Outcome of a camera check; the display text of each case is its raw value.
enum class FaceVerificationStatus { wait, noCamera, failed, done, notWorking, denied };
QString rawValue(FaceVerificationStatus status);

// The camera monitor as the access request drives it.
class CameraAccessTarget {
public:
    virtual ~CameraAccessTarget() = default;
    // Turns the camera on: ready(session) once frames arrive, failed(text) when it cannot start.
    virtual void turnOnForAccess(std::function<void(std::shared_ptr<platform::CameraCapture::Session>)> ready,
                                 std::function<void(const QString&)> failed) = 0;
};

// The microphone monitor as the access request drives it.
class MicrophoneAccessTarget {
public:
    virtual ~MicrophoneAccessTarget() = default;
    // The microphone check: nullopt on success, else the error text.
    virtual void turnOnAndTest(std::function<void(std::optional<QString>)> completion) = 0;
};

namespace PermissionHandler {

using CameraSession = std::shared_ptr<platform::CameraCapture::Session>;

// A camera device is present.
bool hasCamera();
// A microphone is present (a source that is no monitor and has no "line" in its description).
bool hasMicrophone();

// No camera, or access refused: status denied. A camera that is busy, cannot start or gives no
// frame within cameraSilenceLimit: status notWorking. Otherwise the camera monitor is turned
// on and its session reported. A camera already streaming is not opened a second time.
// Both callbacks run on the main queue, at most one of them, once.
void requestCameraAccess(CameraAccessTarget& monitor, std::function<void(FaceVerificationStatus)> status,
                         std::function<void(CameraSession)> session);
inline constexpr Millis cameraSilenceLimit{10000};

// No microphone: "Computer doesn't have media!"; access refused: "Permission denied!"; otherwise
// the microphone monitor's check decides (its error text, e.g. "Your Mic is not working").
void requestMicrophoneAccess(MicrophoneAccessTarget& monitor,
                             std::function<void(std::optional<AppError>)> completion);

// Whether the camera / microphone is (still) there and readable for the device scanner: a
// device that streams is judged by its capture (no second open), any other is probed.
bool cameraAuthorised();
bool microphoneAuthorised();

// The machine the checks look at; tests install a probe of their own (nullopt: the system's).
const platform::DeviceAccess::Probe& probe();
void setProbe(std::optional<platform::DeviceAccess::Probe> probe);

} // namespace PermissionHandler

enum class DeviceScanerStatus { cameraDeactived, micDeactived };

// Watches, while the exam runs, that the camera and the microphone it needs stay usable.
class DeviceScaner : public Observable<DeviceScanerStatus> {
public:
    using Status = DeviceScanerStatus;
    static DeviceScaner& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(DeviceScaner* instance);

    bool needsCamera = false;
    bool needsMic = false;
    bool isPaused = true;

    // One scan: notifies cameraDeactived / micDeactived for a needed device that is no longer
    // usable and pauses. Returns isPaused.
    bool scan();
    // Clears isPaused and scans every 5 seconds (scheduler) while the scan returns false.
    void startScanning();
    void stopScanning();
    bool isScanning() const { return timer_.has_value(); }

    // Tests: initial state.
    void reset();

private:
    std::optional<TimerId> timer_;
};

} // namespace zelvan
