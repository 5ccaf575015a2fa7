// Figures of the exam screen, not a test. Needs an X display with a window manager (DISPLAY).
//
//   build/tests/exam_bench end     time from endExam to the session-end screen's finish with 10
//                                  evidence pieces still being composed and sent (real time,
//                                  local exam server and broker over loopback)
//   build/tests/exam_bench exam|exam-nocamera [minutes]
//                                  main-process CPU and memory over a simulated exam (virtual
//                                  time, 10 minutes by default) with every monitor on and the
//                                  exam browser idle; the idle browser's own cost is measured
//                                  first and subtracted
//   build/tests/exam_bench memory [minutes]
//                                  main-process anonymous memory (RssAnon) on the exam page
//                                  against the bare Qt WebEngine program (tests/bench/
//                                  zelvan_bare_webengine) showing the same page at the same size,
//                                  and its growth over a simulated exam (virtual time, 60 minutes
//                                  by default) after the first ten minutes
#include "BrokerFixture.h"
#include "ExamServerFixture.h"
#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "exam/ExamScreen.h"
#include "face/FaceModels.h"
#include "messaging/MQTT.h"
#include "monitoring/Camera.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "monitoring/ScreenMonitor.h"
#include "platform/Camera.h"
#include "platform/Microphone.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QWebEngineView>
#include <QTemporaryDir>
#include <cstdio>
#include <ctime>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A "key:" figure of /proc/<pid>/status in MB ("self" for this process).
double statusMB(const QString& pid, const char* key) {
    QFile f("/proc/" + pid + "/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

// "VmRSS" / "VmHWM" of this process in MB.
double memoryMB(const char* key) { return statusMB("self", key); }

// The bare Qt WebEngine program showing the page the exam browser shows, at its size.
struct BareBrowser {
    QProcess process;
    bool start(const QWebEngineView& like) {
        const QString program = QCoreApplication::applicationDirPath() + "/bench/zelvan_bare_webengine";
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The engine refuses its sandbox to root, as in the program's runs here.
        if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        // The yardstick keeps the allocator's defaults whatever this run was given.
        env.remove("MALLOC_ARENA_MAX");
        process.setProcessEnvironment(env);
        process.start(program, {"--page", like.url().toString(), "--size",
                                QStringLiteral("%1x%2").arg(like.width()).arg(like.height())});
        if (!process.waitForStarted(10000)) return false;
        QByteArray out;
        return waitFor(
            [&] {
                out += process.readAllStandardOutput();
                return out.contains("loaded") || process.state() != QProcess::Running;
            },
            60000) && out.contains("loaded") && !out.contains("load failed");
    }
    double anonMB() { return statusMB(QString::number(process.processId()), "RssAnon"); }
    ~BareBrowser() {
        process.terminate();
        process.waitForFinished(5000);
    }
};

struct Silent : SoundPlayer {
    void play(const QString&) override {}
};

// The exam screen's first reports: none (the exam screen alone is measured).
struct NoReports : ExamStartReports {
    void sendIdentityReport() override {}
    std::optional<QByteArray> systemInfo() override { return std::nullopt; }
} reports;

void useEvent(bool microphone) {
    Response::Event e;
    e.eventName = "Biology 101: Quiz 1";
    e.eventCode = "LMS-QUIZ-0001";
    e.studentCode = 4711;
    e.studentName = "Ada Student";
    e.withURL = true;
    e.proctorMethod = 1;
    e.mobile = true;
    e.canUseMicrophone = microphone;
    e.recordingType = Response::ClosetEvent::RecordingType::full;
    Response::shared()._event = e;
    Response::shared().eventType = 1;
    Response::shared().setProfileImage(QImage(testMedia("faces/astronaut.png")));
}

bool loadModels() {
    return loadFaceModels(QDir(sharedDir()).filePath("models/face_detection_yunet_2023mar.onnx"),
                          QDir(sharedDir()).filePath("models/fr_feature_sfin.onnx"));
}

// A piece folder of an attempt: 20 pictures of 900 x 506, as the camera monitor writes them.
void writePiece(const QString& folder, int n) {
    QDir().mkpath(folder);
    for (int i = 24; i < 44; ++i) {
        QImage picture(900, 506, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv((n * 37 + i * 5) % 360, 120, 200));
        QPainter(&picture).drawText(40, 60, QStringLiteral("piece %1 picture %2").arg(n).arg(i));
        picture.save(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), "JPEG", 80);
    }
}

int endBench() {
    ExamServerFixture server;
    BrokerFixture broker;
    if (!server.running() || !broker.start() || !loadModels()) return 1;
    server.useAsService();
    broker.applySettings();
    useEvent(false);
    test::fresh<Monitor::Camera>();
    platform::sharedCamera()->replaceSource(
        std::make_unique<platform::FileCamera>(testMedia("camera/student.mp4"), true));
    Exam::shared().setSoundPlayer(std::make_shared<Silent>());
    ExamScreenController& screen = test::fresh<ExamScreenController>(reports);
    screen.install();
    test::fresh<BrowserService>(BrowserHost{screen, ExamScreenController::chatPanel(), BrowserHost::builtIn().examMode,
                                            BrowserHost::builtIn().downloads});
    screen.showDashboard();
    if (!waitFor([] { return Exam::shared().isRunning && MQTT::shared().isConnected(); }, 60000)) return 1;
    waitFor([] { return false; }, 3000);

    const QString recordings = GlobalConstants::recordingsFolder(Response::shared().event().eventName);
    for (int n = 1; n <= 10; ++n) {
        const QString folder = QDir(recordings).filePath(QStringLiteral("face%1").arg(100 + n));
        writePiece(folder, n);
        FFMPEG(folder).makeVideo(QStringLiteral("Face_cheat_4711_%1.mp4").arg(n, 4, 10, QLatin1Char('0')),
                                 nullptr);
    }
    QElapsedTimer timer;
    timer.start();
    screen.endExam(std::nullopt);
    const bool done =
        waitFor([&] { return screen.closeScreen() && screen.closeScreen()->isSessionEnded; }, 120000);
    const double seconds = timer.elapsed() / 1000.0;
    int videos = 0;
    for (const auto& u : server.uploads("external_notifications/upload_single_cheat/"))
        if (u["files"][0]["file_name"].get<std::string>().rfind("Face_cheat_", 0) == 0) ++videos;
    std::printf(
        "endExam -> finish with 10 pieces pending: %.2f s (%s; %d of 10 videos at the server; the all-sent "
        "poll runs once a second)\n",
        seconds, done ? "finished" : "NOT finished", videos);
    std::fflush(stdout);
    test::dropFresh<ExamScreenController>();
    BrowserService::closeService();
    Monitor::Camera::shared().stop();
    test::fresh<Monitor::Camera>();
    platform::sharedCamera()->replaceSource(nullptr);
    waitFor([] { return false; }, 500);
    return done ? 0 : 1;
}

int examBench(int minutes, bool camera, bool memory = false) {
    ExamServerFixture server;
    BrokerFixture broker;
    if (!server.running() || !broker.start()) return 1;
    const double beforeModels = statusMB("self", "RssAnon");
    if (!loadModels()) return 1;
    const double models = statusMB("self", "RssAnon") - beforeModels;
    server.useAsService();
    broker.applySettings();
    // The server hears no voice in the room.
    server.admin("next-answer", {{"route", "external_notifications/audio_cheat/"},
                                 {"body", {{"status", "done"}, {"saved_voice", false}}},
                                 {"count", 1000}});
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    useEvent(true);
    test::fresh<Monitor::Camera>().cameraWaived = !camera;
    test::fresh<Monitor::Microhone>();
    platform::sharedCamera()->replaceSource(
        std::make_unique<platform::FileCamera>(testMedia("camera/student.mp4"), true));
    platform::sharedMicrophone()->replaceSource(
        std::make_unique<platform::FileMicrophone>(testMedia("audio/mic-check.wav")));
    Exam::shared().setSoundPlayer(std::make_shared<Silent>());
    // The microphone check before the exam leaves its capture session for the exam.
    std::optional<std::optional<QString>> checked;
    Monitor::Microhone::shared().turnOnAndTest([&](std::optional<QString> e) { checked = e; });
    for (int i = 0; i < 120 && !checked; ++i) {
        clock.advance(100ms);
        waitFor([] { return false; }, 5, &clock);
    }
    platform::sharedMicrophone()->replaceSource(
        std::make_unique<platform::FileMicrophone>(testMedia("audio/room-quiet.wav"), true));

    ExamScreenController& screen = test::fresh<ExamScreenController>(reports);
    screen.install();
    test::fresh<BrowserService>(BrowserHost{screen, ExamScreenController::chatPanel(), BrowserHost::builtIn().examMode,
                                            BrowserHost::builtIn().downloads});
    screen.showDashboard();
    if (!waitFor([] { return Exam::shared().isRunning && MQTT::shared().isConnected(); }, 60000, &clock))
        return 1;
    // Let the browser load its page and settle, then measure its idle cost (monitors paused in
    // virtual time: nothing advances the clock).
    waitFor([] { return false; }, 5000, &clock);
    std::unique_ptr<BareBrowser> bare;
    double bareAnon0 = -1;
    const double anon0 = statusMB("self", "RssAnon");
    if (memory) {
        QWebEngineView* page = nullptr;
        for (QWidget* w : QApplication::allWidgets())
            if (auto* v = qobject_cast<QWebEngineView*>(w); v && v->isVisible() && !v->url().isEmpty()) page = v;
        if (!page) {
            std::fprintf(stderr, "the exam browser shows no page\n");
            return 1;
        }
        bare = std::make_unique<BareBrowser>();
        if (!bare->start(*page)) {
            std::fprintf(stderr, "the bare program did not load %s\n", qPrintable(page->url().toString()));
            return 1;
        }
        // Both settle as long as the program did.
        waitFor([] { return false; }, 5000, &clock);
        bareAnon0 = bare->anonMB();
        std::printf("page %s at %dx%d\n", qPrintable(page->url().toString()), page->width(), page->height());
    }
    QList<double> anonAt;  // every ten simulated minutes
    const double idleCpu0 = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    waitFor([] { return false; }, 10000, &clock);
    const double idleRate = (cpuSeconds() - idleCpu0) / (idle.elapsed() / 1000.0);

    const double cpu0 = cpuSeconds();
    QElapsedTimer real;
    real.start();
    for (int second = 1; second <= minutes * 60; ++second) {
        clock.advance(1000ms);
        QCoreApplication::processEvents();
        clock.runPending();
        if (second % 60 == 0)
            std::fprintf(stderr, "minute %d: %.1f s real, %.1f CPU s, RssAnon %.1f MB\n", second / 60,
                         real.elapsed() / 1000.0, cpuSeconds() - cpu0, statusMB("self", "RssAnon"));
        if (second % 600 == 0) anonAt << statusMB("self", "RssAnon");
    }
    const double cpu = cpuSeconds() - cpu0;
    const double realSeconds = real.elapsed() / 1000.0;
    const double beyondBrowser = cpu - idleRate * realSeconds;
    const double simulated = minutes * 60.0;
    std::printf(
        "simulated exam: %d minutes in %.1f s real; main process CPU %.1f s (%.2f%% of one core over the "
        "exam); the idle browser %.3f CPU s per real s; beyond the browser %.2f%% of one core\n",
        minutes, realSeconds, cpu, 100 * cpu / simulated, idleRate, 100 * beyondBrowser / simulated);
    std::printf("main process memory: RSS %.0f MB, peak %.0f MB; report rows %lld; screen pieces %lld\n",
                memoryMB("VmRSS"), memoryMB("VmHWM"),
                static_cast<long long>(Exam::shared().report.excel.size()),
                static_cast<long long>(Monitor::Screen::shared().currentSession));
    if (memory) {
        const double bareAnon = bare->anonMB();
        const double at10 = anonAt.isEmpty() ? anon0 : anonAt.first();
        const double end = statusMB("self", "RssAnon");
        std::printf("anonymous memory (RssAnon, main process), MB   program     bare   ratio\n");
        std::printf("  page loaded                                  %7.1f  %7.1f  %6.2f\n", anon0, bareAnon0,
                    anon0 / bareAnon0);
        std::printf("  after %3d simulated minutes                  %7.1f  %7.1f  %6.2f\n", minutes, end, bareAnon,
                    end / bareAnon);
        QStringList steps;
        for (double a : anonAt) steps << QString::number(a, 'f', 1);
        std::printf("  every ten minutes: %s\n", qPrintable(steps.join(' ')));
        std::printf("  growth after the first ten minutes: %.1f MB\n", end - at10);
        std::printf("  of the program's: the face models' load %.1f MB\n", models);
        std::printf("goals: ratio at most 1.50, growth under 5 MB\n");
        bare.reset();
    }
    std::fflush(stdout);
    test::dropFresh<ExamScreenController>();
    BrowserService::closeService();
    // The capture sessions stop while their scheduler is still there.
    test::fresh<Monitor::Microhone>();
    Monitor::Camera::shared().stop();
    test::fresh<Monitor::Camera>();
    platform::sharedCamera()->replaceSource(nullptr);
    platform::sharedMicrophone()->replaceSource(nullptr);
    waitFor([] { return false; }, 500, &clock);
    Scheduler::setShared(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // One isolated home and temporary folder for the whole process (the temporary exam root is
    // chosen once per process).
    const zelvan::test::TempHome home;
    QDir().mkpath(home.path() + "/Documents");
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("end");
    // The memory figures are taken with the application set up as the program sets it up.
    if (mode != "memory") QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (mode == "memory") return examBench(argc > 2 ? std::atoi(argv[2]) : 60, true, true);
    // "exam-nocamera": the same with the camera waived, to show the camera monitor's share.
    if (mode.startsWith("exam")) return examBench(argc > 2 ? std::atoi(argv[2]) : 10, mode == "exam");
    return endBench();
}
