#pragma once
// What the device checks ask of the machine: is there a camera and a microphone, and can this
// user read them. A camera is a V4L2 node that captures video; access means the node opens
// (EACCES/EPERM: refused; a busy node does not work). A microphone is a PulseAudio source that
// is no monitor and has no "line" in its description; access means a record stream opens.
// The file stand-ins of ZELVAN_CAMERA / ZELVAN_MICROPHONE count as present when readable.

#include "platform/PulseAudio.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace zelvan::platform::DeviceAccess {

enum class Access { granted, denied, notWorking, absent };

// errno of an open(2) of a device node (0 = opened).
Access fromErrno(int error);
// A PulseAudio error code of a record probe (0 = opened).
Access fromPulseError(int error);
// Opens the node for reading and writing without blocking and closes it: 0 or errno.
int openNode(const QString& node);

struct Probe {
    // The camera devices: capture nodes, or the stand-in file.
    std::function<QStringList()> cameras;
    std::function<Access(const QString& camera)> cameraAccess;
    // The sound sources (nullopt: no sound server); the stand-in file is one source.
    std::function<std::optional<std::vector<PulseAudio::SourceInfo>>()> audioSources;
    std::function<Access(const QString& source)> microphoneAccess;
};

// The machine as the ZELVAN_CAMERA / ZELVAN_MICROPHONE settings choose it.
Probe systemProbe();

} // namespace zelvan::platform::DeviceAccess
