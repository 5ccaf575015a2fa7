#pragma once
// The set-up shared by the camera and microphone monitor tests: the local exam server, the
// virtual clock, an exam screen that records what the monitors ask of it, the face models and
// the student's reference photo, and the file-fed devices.

#include "ExamServerFixture.h"
#include "core/Scheduler.h"
#include "monitoring/Capture.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"

#include <QImage>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace zelvan::test {

// The exam screen as the monitors see it: the dashboard is shown; warnings and ends are kept.
struct RecordingHost : Monitor::Host {
    VirtualScheduler* clock = nullptr;
    Scheduler::Clock::time_point start;
    std::vector<std::pair<int, int>> warnings; // (second since start, kind)
    std::vector<std::optional<QString>> ended;
    bool isDashboardShown() const override { return true; }
    void showWarning(int kind) override;
    void endExam(const std::optional<QString>& message) override { ended.push_back(message); }
    std::vector<std::pair<int, int>> warningsUpTo(int second) const;
};

class MonitorFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Fresh monitors, report and exam state (the event and the server stay).
    void resetMonitors();
    void stopMonitors();
    void useCamera(std::unique_ptr<platform::CameraSource> source);
    void useMicrophone(std::unique_ptr<platform::MicrophoneSource> source);
    // The sequence number the server gives its next request.
    int nextSeq();
    // Uploads of a route whose sequence number is at least firstSeq.
    std::vector<nlohmann::json> uploadsSince(const std::string& route, int firstSeq);

    ExamServerFixture server;
    VirtualScheduler clock;
    RecordingHost host;
};

QString cameraVideo(const QString& name);
QString sound(const QString& name);
// Frame n of a video file (decoded with ffmpeg); null when there is none.
QImage videoFrame(const QString& video, int n);

} // namespace zelvan::test
