// Composing one evidence piece: 44 camera pictures 900 pixels wide plus the title frame.
// Compares FFMPEG::makeVideo (folder scan, title copies, child process, completion hop on the
// event loop) with the bare ffmpeg command it runs, on identical folders.
//
//   build-*/tests/monitoring_compose_bench [--benchmark_repetitions=5]
//
// The composed video is then queued for upload: the benchmark starts the local exam server of
// the build tree (tools/exam-server) so that the uploads are answered.
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/TitleFrame.h"
#include "server/Response.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <benchmark/benchmark.h>
#include <cstdlib>

using namespace zelvan;

namespace {

QTemporaryDir* scratch = nullptr;
QString templateFolder;
int round = 0;

// 44 frames of the shared student video, 900 px wide, as img24.jpg ... img67.jpg.
void prepareTemplate() {
    templateFolder = QDir(scratch->path()).filePath("template");
    QDir().mkpath(templateFolder);
    const QString video = QStringLiteral(ZELVAN_SHARED_DIR) + "/test-media/camera/student.mp4";
    QProcess::execute("ffmpeg", {"-v", "error", "-y", "-i", video, "-vf", "fps=5,scale=900:-2", "-frames:v",
                                 "44", "-q:v", "3", "-start_number", "24", templateFolder + "/img%d.jpg"});
    const QImage first(templateFolder + "/img24.jpg");
    TitleFrame::write(templateFolder, first.size(), TitleFrame::label("Face_cheat_", 1));
}

QString freshPiece() {
    const QString folder = QDir(scratch->path()).filePath(QStringLiteral("run%1/face1").arg(++round));
    QDir().mkpath(folder);
    for (const QString& name : QDir(templateFolder).entryList(QDir::Files))
        QFile::copy(QDir(templateFolder).filePath(name), QDir(folder).filePath(name));
    return folder;
}

void BM_MakeVideo(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const QString folder = freshPiece();
        state.ResumeTiming();
        bool made = false;
        QEventLoop loop; // the application's event loop, as in the program
        FFMPEG(folder).makeVideo("Face_cheat_1_0001.mp4", [&](std::optional<QString> video) {
            made = video.has_value();
            loop.quit();
        });
        loop.exec();
        if (!made)
            state.SkipWithError("no video");
    }
}

void BM_BareFfmpeg(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const QString folder = freshPiece();
        // The same folder as makeVideo composes: the title frame as img0 ... img24.
        const QByteArray title = [&] {
            QFile f(folder + "/TIME_STAMP.jpg");
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        QFile::remove(folder + "/TIME_STAMP.jpg");
        for (int i = 0; i <= 24; ++i) {
            QFile c(folder + QStringLiteral("/img%1.jpg").arg(i));
            c.open(QIODevice::WriteOnly);
            c.write(title);
        }
        const QStringList args =
            FFMPEG::fixedArguments() +
            FFMPEG::composeArguments(folder, FFMPEG::plan(45, true), FFMPEG::videoLocation(folder));
        state.ResumeTiming();
        if (QProcess::execute("ffmpeg", args) != 0)
            state.SkipWithError("ffmpeg failed");
    }
}

BENCHMARK(BM_MakeVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_BareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    scratch = &dir;
    QTemporaryDir serverData;
    QProcess server;
    server.setProgram(QStringLiteral(ZELVAN_BUILD_DIR) + "/bin/zelvan-exam-server");
    server.setArguments({"--port", "0", "--data", serverData.path()});
    server.start();
    if (server.waitForStarted(5000) && server.waitForReadyRead(5000)) {
        const QString line = QString::fromUtf8(server.readLine()).trimmed();
        if (line.startsWith("listening on "))
            ::setenv("ZELVAN_SERVICE_URL", line.mid(13).toUtf8().constData(), 1);
    }
    Response::Event event;
    event.eventName = "Bench";
    event.eventCode = "BENCH";
    Response::shared()._event = event;
    prepareTemplate();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.kill();
    server.waitForFinished(3000);
    return 0;
}
