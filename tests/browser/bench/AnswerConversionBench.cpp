// Figures of a 60-second filmed answer: recording it through the video recorder (file-fed camera
// and microphone on a virtual clock), then converting it for upload with the ffmpeg program run
// directly and through the conversion job (FFMPEG::convertToMp4) on the event loop.
// Run: QT_QPA_PLATFORM=offscreen build/tests/answer_conversion_bench [runs]
#include "browser/AnswerRecorders.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "monitoring/FFMPEG.h"
#include "server/Response.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

using namespace zelvan;
using namespace std::chrono_literals;

// The vector is taken by value, so sorting leaves the caller's list as it was; for an even count
// the upper middle is returned ({1, 2, 3, 4} gives 3), and an empty list gives 0.
static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
    // Defaults to the offscreen platform so the bench runs without a display, but keeps any
    // platform already chosen in the environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The optional first argument sets the run count, raised to at least 1 (a non-number reads as
    // 0 and becomes 1); without it, 3 runs are timed.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    test::TempHome home;
    GlobalConstants::resetTempExamRootForTesting();
    qputenv("ZELVAN_CAMERA", test::testMedia("camera/student.mp4").toUtf8());
    qputenv("ZELVAN_MICROPHONE", test::testMedia("audio/room-quiet.wav").toUtf8());
    // The shared camera and microphone read from the test files, so the recording gets the same
    // picture and sound on every machine.
    platform::sharedCamera()->replaceSource(
        std::make_unique<platform::FileCamera>(test::testMedia("camera/student.mp4"), true));
    platform::sharedMicrophone()->replaceSource(
        std::make_unique<platform::FileMicrophone>(test::testMedia("audio/room-quiet.wav"), true));
    Response::Event e;
    e.eventName = "Bench";
    Response::shared()._event = e;

    // With the virtual clock as the shared scheduler, the recorder's timers fire only when the
    // loop below advances the clock, so 60 s of answer costs only as much wall time as the work
    // needs.
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    std::optional<RecordedAnswer> answer;
    bool done = false;
    QElapsedTimer stopToAnswer;
    // The second callback receives the finished answer, or nullopt, and marks the recording done;
    // the first callback does nothing here.
    auto* recorder = new VideoRecorder(RecorderEvents{[] {},
                                                      [&](std::optional<RecordedAnswer> a) {
                                                          answer = a;
                                                          done = true;
                                                      }});
    QElapsedTimer recording;
    recording.start();
    // start returns an error only on failure; any error ends the bench with exit code 1 before
    // time is moved.
    if (auto error = recorder->start("bench")) {
        std::fprintf(stderr, "cannot record: %s\n", qPrintable(error->message));
        return 1;
    }
    // 600 steps of 100 ms make 60 s of virtual time; each step runs the due timers and then Qt's
    // events, so frames and samples are handled as they come.
    for (int i = 0; i < 600; ++i) {
        clock.advance(100ms);
        clock.runPending();
        QCoreApplication::processEvents();
    }
    const double recordSeconds = recording.elapsed() / 1000.0;
    stopToAnswer.start();
    recorder->stop();
    // Waits up to 300000 ms (five minutes) for the answer callback while still driving the virtual
    // clock, because stopping and converting run through the scheduler.
    test::waitFor([&] { return done; }, 300000, &clock);
    const double stopSeconds = stopToAnswer.elapsed() / 1000.0;
    // Both are needed: the answer gives the converted file and the recorder's url gives the raw
    // recording that the conversion runs below use again.
    if (!answer || !recorder->url) {
        std::fprintf(stderr, "no answer was recorded\n");
        return 1;
    }
    const QString raw = *recorder->url;
    std::printf("60 s filmed answer: recorded in %.2f s of wall time; stop -> converted answer %.2f s\n",
                recordSeconds, stopSeconds);
    std::printf("raw %s: %lld bytes; converted: %lld bytes\n", qPrintable(QFileInfo(raw).fileName()),
                QFileInfo(raw).size(), QFileInfo(answer->filePath).size());
    // The shared scheduler is removed before the conversion runs, so the job and the waitFor below
    // (given no clock) run on real time.
    Scheduler::setShared(nullptr);

    std::vector<double> alone, job;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        // The direct run uses the job's fixed arguments plus libx264 at CRF 28 into a side file;
        // "-y" lets each run overwrite the previous output.
        p.start(FFMPEG::program(),
                FFMPEG::fixedArguments() +
                    QStringList{"-y", "-i", raw, "-vcodec", "libx264", "-crf", "28", raw + ".alone.mp4"});
        // Waits with no time limit (-1), so a hanging ffmpeg stops the bench here rather than
        // giving a short time.
        p.waitForFinished(-1);
        alone.push_back(t.elapsed() / 1000.0);

        bool finished = false;
        t.restart();
        // The job's result is ignored; its callback only ends the wait, so the timing covers the
        // whole trip through the event loop.
        FFMPEG(raw).convertToMp4("job", [&](std::optional<QString>) { finished = true; });
        test::waitFor([&] { return finished; }, 300000);
        job.push_back(t.elapsed() / 1000.0);
    }
    const double a = median(alone), j = median(job);
    std::printf("conversion of the 60 s answer (median of %d): ffmpeg alone %.2f s, through the job %.2f s "
                "(x%.2f)\n",
                runs, a, j, a > 0 ? j / a : 0);
    delete recorder;
    return 0;
}
