#include "MonitorsTestSupport.h"

#include "MonitoringTestSupport.h"
#include "face/FaceModels.h"
#include "face/FaceTestSupport.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QProcess>

namespace zelvan::test {

void RecordingHost::showWarning(int kind) {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start).count();
    warnings.emplace_back(static_cast<int>(second), kind);
}

std::vector<std::pair<int, int>> RecordingHost::warningsUpTo(int second) const {
    std::vector<std::pair<int, int>> out;
    for (const auto& w : warnings)
        if (w.first <= second)
            out.push_back(w);
    return out;
}

void MonitorFixture::SetUp() {
    ASSERT_TRUE(server.running());
    server.useAsService();
    static const bool models = loadFaceModels(yunetModel(), sfaceModel());
    ASSERT_TRUE(models);
    Scheduler::setShared(&clock);
    host.clock = &clock;
    test::fresh<Network>();
    test::fresh<Network::Que>();
    // The server knows the event: it takes its evidence (a refused upload would go again).
    server.admin("events", {{"code", "EVT-4711"}, {"eve_name", "Final Exam"}, {"duration", 60}});
    useEvent("Final Exam", "EVT-4711", 4711);
    Response::shared().setProfileImage(QImage(testMedia("faces/astronaut.png")));
    ASSERT_TRUE(Response::shared().faceImage());
    resetMonitors();
}

void MonitorFixture::resetMonitors() {
    stopMonitors();
    test::fresh<Monitor::Camera>().setHost(host);
    test::fresh<Monitor::Microhone>();
    test::fresh<Exam>();
    Exam::shared().isRunning = true;
    host.start = clock.now();
    host.warnings.clear();
    host.ended.clear();
}

void MonitorFixture::stopMonitors() {
    // An attempt still open closes as at the end of an exam; the monitors then go with their timers.
    Monitor::Camera::shared().stop();
}

void MonitorFixture::TearDown() {
    stopMonitors();
    test::fresh<Monitor::Camera>();
    test::fresh<Monitor::Microhone>();
    platform::sharedCamera()->replaceSource(nullptr);
    platform::sharedMicrophone()->replaceSource(nullptr);
    // Evidence still on its way (a piece converting, an upload unanswered) arrives before the
    // clock goes away, so that it is not counted by the next test.
    settle(&clock);
    waitFor([] {
        return FFMPEG::compositionsInFlight() == 0 && Network::Que::shared().unanswered(Network::Que::List::que) == 0;
    }, 30000, &clock);
    test::fresh<Exam>();
    Scheduler::setShared(nullptr);
}

void MonitorFixture::useCamera(std::unique_ptr<platform::CameraSource> source) {
    platform::sharedCamera()->replaceSource(std::move(source));
}

void MonitorFixture::useMicrophone(std::unique_ptr<platform::MicrophoneSource> source) {
    platform::sharedMicrophone()->replaceSource(std::move(source));
}

int MonitorFixture::nextSeq() {
    int next = 0;
    const nlohmann::json requests = server.admin("requests");
    const nlohmann::json uploads = server.admin("uploads");
    for (const auto& e : requests["requests"])
        next = std::max(next, e["seq"].get<int>() + 1);
    for (const auto& e : uploads["uploads"])
        next = std::max(next, e["seq"].get<int>() + 1);
    return next;
}

std::vector<nlohmann::json> MonitorFixture::uploadsSince(const std::string& route, int firstSeq) {
    std::vector<nlohmann::json> out;
    for (const auto& e : server.uploads(route))
        if (e["seq"].get<int>() >= firstSeq)
            out.push_back(e);
    return out;
}

QString cameraVideo(const QString& name) {
    return testMedia("camera/" + name);
}

QString sound(const QString& name) {
    return testMedia("audio/" + name);
}

QImage videoFrame(const QString& video, int n) {
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-nostdin", "-loglevel", "error", "-i", video, "-vf", QString("select=eq(n\\,%1)").arg(n),
                  "-frames:v", "1", "-f", "image2pipe", "-c:v", "png", "-"});
    if (!ffmpeg.waitForFinished(30000))
        return {};
    return QImage::fromData(ffmpeg.readAllStandardOutput(), "PNG");
}

} // namespace zelvan::test
