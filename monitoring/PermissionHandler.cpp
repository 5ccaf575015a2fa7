#include "PermissionHandler.h"

#include "core/GlobalConstants.h"
#include "platform/Microphone.h"

#include <QFileInfo>

namespace zelvan {

using platform::DeviceAccess::Access;

QString rawValue(FaceVerificationStatus status) {
    switch (status) {
    case FaceVerificationStatus::wait:
        return QStringLiteral("Preparing face verification...");
    case FaceVerificationStatus::noCamera:
        return QStringLiteral("No camera detected — you can request access without one.");
    case FaceVerificationStatus::failed:
        return QStringLiteral("Face verification failed. Please try again.");
    case FaceVerificationStatus::done:
        return QStringLiteral("Face verified successfully!");
    case FaceVerificationStatus::notWorking:
        return QStringLiteral("Camera is not responding. Please check your device.");
    case FaceVerificationStatus::denied:
        return QStringLiteral("Camera access is required to continue.");
    }
    return QString();
}

namespace PermissionHandler {

namespace {

std::optional<platform::DeviceAccess::Probe>& installed() {
    static std::optional<platform::DeviceAccess::Probe> p;
    return p;
}

std::vector<platform::PulseAudio::SourceInfo> microphones() {
    std::vector<platform::PulseAudio::SourceInfo> out;
    if (const auto all = probe().audioSources())
        for (const auto& s : *all)
            if (platform::PulseAudio::isMicrophone(s))
                out.push_back(s);
    return out;
}

// The source the microphone capture reads: the configured one, else the default one.
QString chosenSource() {
    return Settings::microphone();
}

} // namespace

const platform::DeviceAccess::Probe& probe() {
    static const platform::DeviceAccess::Probe system = platform::DeviceAccess::systemProbe();
    return installed() ? *installed() : system;
}

void setProbe(std::optional<platform::DeviceAccess::Probe> p) {
    installed() = std::move(p);
}

bool hasCamera() {
    return !probe().cameras().isEmpty();
}

bool hasMicrophone() {
    return !microphones().empty();
}

void requestCameraAccess(CameraAccessTarget& monitor, std::function<void(FaceVerificationStatus)> status,
                         std::function<void(CameraSession)> session) {
    // One answer only: the first of ready, failure and the silence limit wins.
    struct Once {
        bool answered = false;
        std::optional<TimerId> limit;
        std::function<void(FaceVerificationStatus)> status;
        std::function<void(CameraSession)> session;
        void report(FaceVerificationStatus s) {
            if (answered)
                return;
            answered = true;
            if (limit)
                Scheduler::shared().cancel(*limit);
            if (status)
                status(s);
        }
        void ready(CameraSession c) {
            if (answered)
                return;
            answered = true;
            if (limit)
                Scheduler::shared().cancel(*limit);
            if (session)
                session(std::move(c));
        }
    };
    auto once = std::make_shared<Once>();
    once->status = std::move(status);
    once->session = std::move(session);
    const auto deliver = [once](FaceVerificationStatus s) {
        Scheduler::shared().post([once, s] { once->report(s); });
    };

    const QStringList cameras = probe().cameras();
    if (cameras.isEmpty())
        return deliver(FaceVerificationStatus::denied);
    const auto camera = platform::sharedCamera();
    if (!camera->isStreaming() || camera->hasFailed()) {
        switch (probe().cameraAccess(cameras.first())) {
        case Access::granted:
            break;
        case Access::denied:
        case Access::absent:
            return deliver(FaceVerificationStatus::denied);
        case Access::notWorking:
            return deliver(FaceVerificationStatus::notWorking);
        }
    }
    once->limit = Scheduler::shared().after(cameraSilenceLimit,
                                            [once] { once->report(FaceVerificationStatus::notWorking); });
    monitor.turnOnForAccess(
        [once](CameraSession s) { Scheduler::shared().post([once, s] { once->ready(s); }); },
        [once](const QString&) {
            Scheduler::shared().post([once] { once->report(FaceVerificationStatus::notWorking); });
        });
}

void requestMicrophoneAccess(MicrophoneAccessTarget& monitor,
                             std::function<void(std::optional<AppError>)> completion) {
    const auto fail = [completion](const QString& text) {
        Scheduler::shared().post([completion, text] { completion(AppError::custom(text)); });
    };
    if (microphones().empty())
        return fail(QStringLiteral("Computer doesn't have media!"));
    const auto microphone = platform::sharedMicrophone();
    if (!microphone->isStreaming() || microphone->hasFailed()) {
        switch (probe().microphoneAccess(chosenSource())) {
        case Access::granted:
            break;
        case Access::denied:
            return fail(QStringLiteral("Permission denied!"));
        case Access::absent:
            return fail(QStringLiteral("Computer doesn't have media!"));
        case Access::notWorking:
            return fail(QStringLiteral("Your Mic is not working"));
        }
    }
    monitor.turnOnAndTest([completion](std::optional<QString> error) {
        Scheduler::shared().post([completion, error] {
            completion(error ? std::optional<AppError>(AppError::custom(*error)) : std::nullopt);
        });
    });
}

bool cameraAuthorised() {
    const QStringList cameras = probe().cameras();
    if (cameras.isEmpty())
        return false;
    const auto camera = platform::sharedCamera();
    // A streaming camera counts while it delivers: one whose last frame is older than a few
    // seconds is as good as gone.
    if (camera->isStreaming())
        return !camera->hasFailed() && camera->isDelivering(platform::cameraFrameMaxAge);
    const Access access = probe().cameraAccess(cameras.first());
    // A busy camera is still there and still ours to use; only a refusal or its loss count.
    return access == Access::granted || access == Access::notWorking;
}

bool microphoneAuthorised() {
    const auto all = probe().audioSources();
    if (!all || std::none_of(all->begin(), all->end(), platform::PulseAudio::isMicrophone))
        return false;
    // A source chosen by name must still be there (whatever its kind: it was chosen).
    const QString source = chosenSource();
    if (!source.isEmpty() && !QFileInfo(source).isFile() &&
        std::none_of(all->begin(), all->end(), [&](const auto& s) { return s.name == source; }))
        return false;
    const auto microphone = platform::sharedMicrophone();
    // A streaming microphone counts while it delivers sound: one that sends only digital silence
    // (muted, or a dead input) is not working, however steadily its buffers come.
    if (microphone->isStreaming())
        return !microphone->hasFailed() && microphone->isDelivering(platform::microphoneSilenceMaxAge);
    const Access access = probe().microphoneAccess(source);
    return access == Access::granted || access == Access::notWorking;
}

} // namespace PermissionHandler

// ------------------------------------------------------------------------ device scanner

static DeviceScaner* g_installedDeviceScaner = nullptr;

void DeviceScaner::setShared(DeviceScaner* instance) { g_installedDeviceScaner = instance; }

DeviceScaner& DeviceScaner::shared() {
    if (g_installedDeviceScaner) return *g_installedDeviceScaner;
    static DeviceScaner scanner;
    return scanner;
}

bool DeviceScaner::scan() {
    if (isPaused)
        return true;
    if (needsCamera && !PermissionHandler::cameraAuthorised()) {
        notify(Status::cameraDeactived);
        isPaused = true;
    }
    if (needsMic && !PermissionHandler::microphoneAuthorised()) {
        notify(Status::micDeactived);
        isPaused = true;
    }
    return isPaused;
}

void DeviceScaner::startScanning() {
    stopScanning();
    isPaused = false;
    timer_ = Scheduler::shared().every(Millis(5000), [this] {
        if (scan())
            stopScanning();
    });
}

void DeviceScaner::stopScanning() {
    if (timer_)
        Scheduler::shared().cancel(*timer_);
    timer_.reset();
}

void DeviceScaner::reset() {
    stopScanning();
    needsCamera = false;
    needsMic = false;
    isPaused = true;
    observers_.clear();
}

} // namespace zelvan
