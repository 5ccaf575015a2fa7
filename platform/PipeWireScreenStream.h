#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zelvan::platform {

// The frames of one PipeWire video node, read on PipeWire's own thread. Offers 32-bit RGB
// formats only (no DMA-BUF), so that every frame can be copied straight from shared memory.
class PipeWireScreenStream {
public:
    PipeWireScreenStream();
    ~PipeWireScreenStream();
    PipeWireScreenStream(const PipeWireScreenStream&) = delete;
    PipeWireScreenStream& operator=(const PipeWireScreenStream&) = delete;

    // Connects to the node over the given PipeWire connection (the fd is taken over, also on
    // failure). ended runs on PipeWire's thread once, when the stream fails or goes away.
    std::optional<QString> open(int fd, quint32 nodeId, std::function<void(const QString&)> ended);
    // The newest frame; null before the first.
    QImage latest() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace zelvan::platform
