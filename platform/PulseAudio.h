#pragma once
// Small pieces of the PulseAudio client API: a connected context, the list of sources and a
// probe that opens a record stream once (what "access" means on a Linux sound server).

#include <QString>
#include <optional>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;

namespace zelvan::platform::PulseAudio {

// A context connected to the server named by PULSE_SERVER (else the user's default), on a
// threaded main loop. The destructor disconnects unless the parts were released.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // 0 when connected, else the PulseAudio error code (PA_ERR_*). At most timeoutMs.
    int open(int timeoutMs = 5000);
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* releaseLoop();
    pa_context* releaseContext();

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct SourceInfo {
    QString name;
    QString description;
    bool isMonitor = false; // the monitor of an output (what is played, not what is heard)
};

// Every source of the server; nullopt when the server cannot be reached.
std::optional<std::vector<SourceInfo>> sources();
// A microphone for this system: not a monitor, and no "line" in its description (lower case).
bool isMicrophone(const SourceInfo& source);
// The name of the default source, empty when unknown.
QString defaultSource();

// Opens and closes one record stream on the source (empty: the default source).
// 0 on success, else the PulseAudio error code (PA_ERR_ACCESS for a refused client,
// PA_ERR_NOENTITY for a missing source, PA_ERR_CONNECTIONREFUSED without a server).
int probeRecord(const QString& source);

} // namespace zelvan::platform::PulseAudio
