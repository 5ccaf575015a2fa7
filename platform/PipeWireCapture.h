#pragma once
// Screen capture seen in the PipeWire graph: a screencast node (a "Stream/Output/Video", or a
// "Video/Source" that is not a camera) with an active outgoing link, other than one the
// application itself consumes. When PipeWire is not running the layer reports nothing and
// stays quiet; it connects again on its own once the daemon appears.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace zelvan::PipeWireCapture {

struct Node {
    uint32_t id = 0;
    QString mediaClass;   // media.class
    QString deviceApi;    // device.api
    QString factoryName;  // factory.name
    qint64 processId = 0; // application.process.id (0 when absent)
};

struct Link {
    uint32_t id = 0;
    uint32_t outputNode = 0;
    uint32_t inputNode = 0;
    bool active = false;  // link state "active"
};

// Pure rules over one snapshot of the graph.
bool isScreencastNode(const Node& node);
// isOwnProcess(pid) tells whether a consumer belongs to the application itself.
bool isCapturing(const std::vector<Node>& nodes, const std::vector<Link>& links,
                 const std::function<bool(qint64 pid)>& isOwnProcess = {});

class Layer {
public:
    Layer();
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // The rule above over the current graph; false while PipeWire is not reachable.
    bool isCapturing();
    bool isConnected();
    // The current graph (tests, diagnostics).
    void snapshot(std::vector<Node>& nodes, std::vector<Link>& links);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace zelvan::PipeWireCapture
