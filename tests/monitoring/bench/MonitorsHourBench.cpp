// Detection quality and cost over a simulated hour of exam (virtual time), not a test:
//
//   build-*/tests/monitors_hour_bench [camera minutes] [microphone minutes]   (60 and 60 by default)
//
// Camera: the student video, looped, alternating with copies made brighter/darker and noisier
// with ffmpeg; counts the "Visual" attempts (the goal is none) and the CPU time per simulated
// exam minute (the file camera's own decoding measured apart and subtracted).
// Microphone: the quiet room, looped; counts the pieces sent and the report rows, with the
// local exam server answering "saved_voice": false as a server would for a room without voice.
#include "ExamServerFixture.h"
#include "core/Scheduler.h"
#include "face/FaceModels.h"
#include "monitoring/Camera.h"
#include "monitoring/Exam.h"
#include "monitoring/Microhone.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>

using namespace zelvan;

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

bool ffmpeg(const QStringList& arguments) {
    return QProcess::execute("ffmpeg", QStringList{"-v", "error", "-y"} + arguments) == 0;
}

// student.mp4, then a brighter noisier copy, then a darker noisier one (3 minutes).
QString variedStudent(const QString& folder, const QString& shared) {
    const QString student = shared + "/test-media/camera/student.mp4";
    const QString bright = folder + "/bright.mp4", dark = folder + "/dark.mp4", all = folder + "/varied.mp4";
    ffmpeg({"-i", student, "-vf", "eq=brightness=0.08:contrast=1.1,noise=alls=14:allf=t", "-c:v", "libx264",
            bright});
    ffmpeg({"-i", student, "-vf", "eq=brightness=-0.08:gamma=0.9,noise=alls=10:allf=t", "-c:v", "libx264",
            dark});
    QFile list(folder + "/list.txt");
    list.open(QIODevice::WriteOnly);
    list.write(("file '" + student + "'\nfile '" + bright + "'\nfile '" + dark + "'\n").toUtf8());
    list.close();
    ffmpeg({"-f", "concat", "-safe", "0", "-i", list.fileName(), "-c", "copy", all});
    return all;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    const QByteArray base = QFile::encodeName(home.path());
    QDir().mkpath(home.path() + "/Documents");
    ::setenv("HOME", base.constData(), 1);
    ::setenv("TMPDIR", base.constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int cameraMinutes = argc > 1 ? std::atoi(argv[1]) : 60;
    const int microphoneMinutes = argc > 2 ? std::atoi(argv[2]) : 60;
    const QString shared = QStringLiteral(ZELVAN_SHARED_DIR);
    if (!loadFaceModels(shared + "/models/face_detection_yunet_2023mar.onnx",
                        shared + "/models/fr_feature_sfin.onnx"))
        return 1;
    test::ExamServerFixture server;
    if (!server.running())
        return 1;
    server.useAsService();
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    Response::Event event;
    event.eventName = "Bench";
    event.eventCode = "BENCH";
    event.studentCode = 1;
    event.removePerson = true;
    Response::shared()._event = event;
    Response::shared().setProfileImage(QImage(shared + "/test-media/faces/astronaut.png"));
    Exam::shared().isRunning = true;
    const auto simulate = [&clock](int minutes) {
        for (int s = 0; s < minutes * 60; ++s) {
            clock.advance(Millis(1000));
            if (s % 30 == 0)
                test::waitFor([] { return false; }, 1, &clock);
        }
        test::waitFor([] { return false; }, 2000, &clock);
    };

    // ---- camera
    const QString varied = variedStudent(home.path(), shared);
    {
        // The stand-in's own decoding, measured apart.
        auto capture =
            std::make_shared<platform::CameraCapture>(std::make_unique<platform::FileCamera>(varied, true));
        auto session = platform::CameraCapture::makeSession(capture);
        session->start();
        const double before = cpuSeconds();
        for (int s = 0; s < cameraMinutes * 60; ++s)
            clock.advance(Millis(1000));
        const double decoding = cpuSeconds() - before;
        session->stop();

        platform::sharedCamera()->replaceSource(std::make_unique<platform::FileCamera>(varied, true));
        auto& camera = test::fresh<Monitor::Camera>();
        const double start = cpuSeconds();
        camera.run();
        simulate(cameraMinutes);
        const double used = cpuSeconds() - start;
        std::printf(
            "camera: %d simulated minutes of the student (varied light and noise): %lld Visual attempt(s), "
            "%zu report row(s); CPU %.3f s per simulated minute (%.3f s with the file camera's decoding)\n",
            cameraMinutes, static_cast<long long>(camera.currentCheatingAttempt),
            static_cast<std::size_t>(Exam::shared().report.excel.size()), (used - decoding) / cameraMinutes,
            used / cameraMinutes);
        camera.stop();
        test::fresh<Monitor::Camera>();
        platform::sharedCamera()->replaceSource(nullptr);
    }

    // ---- microphone
    {
        test::fresh<Exam>();
        Exam::shared().isRunning = true;
        server.admin("next-answer", {{"route", "external_notifications/audio_cheat/"},
                                          {"body", {{"status", "done"}, {"saved_voice", false}}},
                                          {"count", 100000}});
        platform::sharedMicrophone()->replaceSource(
            std::make_unique<platform::FileMicrophone>(shared + "/test-media/audio/room-quiet.wav", true));
        auto& mic = test::fresh<Monitor::Microhone>();
        const double start = cpuSeconds();
        mic.turnOnAndTest(nullptr);
        clock.advance(Millis(300));
        mic.startCapture();
        simulate(microphoneMinutes);
        const double used = cpuSeconds() - start;
        test::waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 60000, &clock);
        std::printf(
            "microphone: %d simulated minutes of the quiet room: %lld attempt(s), %d piece(s) sent, "
            "%zu report row(s); CPU %.3f s per simulated minute (conversions in ffmpeg not counted)\n",
            microphoneMinutes, static_cast<long long>(mic.currentCheatingAttempt), mic.piecesSent(),
            static_cast<std::size_t>(Exam::shared().report.excel.size()), used / microphoneMinutes);
        test::fresh<Monitor::Microhone>();
        platform::sharedMicrophone()->replaceSource(nullptr);
    }
    Scheduler::setShared(nullptr);
    return 0;
}
