#include "DeviceAccess.h"

#include "core/GlobalConstants.h"
#include "platform/Camera.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <pulse/def.h>
#include <unistd.h>

namespace zelvan::platform::DeviceAccess {

Access fromErrno(int error) {
    switch (error) {
    case 0:
        return Access::granted;
    case EACCES:
    case EPERM:
        return Access::denied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return Access::absent;
    default:
        return Access::notWorking; // EBUSY and every other failure
    }
}

Access fromPulseError(int error) {
    switch (error) {
    case 0:
        return Access::granted;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
        return Access::denied;
    case PA_ERR_NOENTITY:
        return Access::absent;
    default:
        return Access::notWorking;
    }
}

int openNode(const QString& node) {
    const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

namespace {

bool isStandIn(const QString& setting) {
    return !setting.isEmpty() && !setting.startsWith(QStringLiteral("/dev/"));
}

// A stand-in is present when its file (or the first picture of its sequence) can be read.
bool standInReadable(const QString& setting) {
    if (FileCamera::isSequencePattern(setting)) {
        for (int i = 0; i < 2; ++i) {
            const QString first = QString::asprintf(QFile::encodeName(setting).constData(), i);
            if (QFileInfo(first).isReadable())
                return true;
        }
        return false;
    }
    return QFileInfo(setting).isFile() && QFileInfo(setting).isReadable();
}

} // namespace

Probe systemProbe() {
    Probe p;
    p.cameras = [] {
        const QString setting = Settings::camera();
        if (isStandIn(setting))
            return standInReadable(setting) ? QStringList{setting} : QStringList{};
        if (!setting.isEmpty()) {
            const auto caps = V4L2::queryCaps(setting);
            return (caps && V4L2::isVideoCapture(*caps)) ? QStringList{setting} : QStringList{};
        }
        return V4L2::captureNodes();
    };
    p.cameraAccess = [](const QString& camera) {
        if (isStandIn(Settings::camera()))
            return standInReadable(camera) ? Access::granted : Access::absent;
        return fromErrno(openNode(camera));
    };
    p.audioSources = []() -> std::optional<std::vector<PulseAudio::SourceInfo>> {
        const QString setting = Settings::microphone();
        if (!setting.isEmpty() && QFileInfo(setting).isFile())
            return std::vector<PulseAudio::SourceInfo>{{setting, QStringLiteral("Sound file"), false}};
        return PulseAudio::sources();
    };
    p.microphoneAccess = [](const QString& source) {
        const QString setting = Settings::microphone();
        if (!setting.isEmpty() && QFileInfo(setting).isFile())
            return QFileInfo(setting).isReadable() ? Access::granted : Access::denied;
        return fromPulseError(PulseAudio::probeRecord(source));
    };
    return p;
}

} // namespace zelvan::platform::DeviceAccess
