// The microphone monitor on the WAV stand-in (virtual time) and on a private PulseAudio daemon
// with a pipe source (real time), against real ffmpeg and the local exam server.
//
// The level is the crest of each 10 ms buffer (|average| - |peak| in dB): room noise has about
// 7, a steady hum under the noise about 3.7, speech over the hum about 8.5. The scenes below
// learn the room on noise with a little hum, so that the hum alone counts as quiet and speech
// as loud.

#include "MonitoringTestSupport.h"
#include "MonitorsTestSupport.h"
#include "PulseDaemon.h"
#include "core/Logger.h"
#include "monitoring/Exam.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/Microhone.h"
#include "monitoring/PermissionHandler.h"
#include "platform/Microphone.h"
#include "server/Network.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using platform::AudioBuffer;
using Samples = std::vector<std::int32_t>;

namespace {

const std::string kAudio = "external_notifications/audio_cheat/";
constexpr int kRate = AudioBuffer::sampleRate;

const Samples& loaded(const QString& name) {
    static std::map<QString, Samples> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(name, *platform::FileMicrophone::load(sound(name))).first;
    return it->second;
}

// Seconds [from, to) of a test sound, with a 100 Hz hum of the given amplitude added.
Samples cut(const QString& name, double from, double to, double hum = 0.0) {
    const Samples& all = loaded(name);
    const auto first = std::size_t(std::lround(from * kRate));
    const auto last = std::size_t(std::lround(to * kRate));
    if (first > last || last > all.size()) {
        ADD_FAILURE() << name.toStdString() << " holds " << double(all.size()) / kRate << " s, not [" << from
                      << ", " << to << ")";
        return Samples(last > first ? last - first : 0, 0);
    }
    Samples out(all.begin() + first, all.begin() + last);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double h = hum * std::sin(2 * M_PI * 100 * double(i) / kRate) * 2147483647.0;
        out[i] = static_cast<std::int32_t>(std::clamp(double(out[i]) + h, -2147483648.0, 2147483647.0));
    }
    return out;
}

Samples silence(double seconds) {
    return Samples(std::lround(seconds * kRate), 0);
}

Samples join(std::initializer_list<Samples> parts) {
    Samples out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr double kHum = 0.01;
// Room noise; then the room with its hum; a question spoken (the voice from about 0.5 s to 8.5 s).
Samples learning() {
    return cut("room-quiet.wav", 0, 3);
}
Samples quiet(double from, double seconds) {
    return cut("room-quiet.wav", from, from + seconds, kHum);
}
Samples speech() {
    return cut("room-then-speech.wav", 19.5, 28.5, kHum);
}

QString writeSound(const QTemporaryDir& dir, const QString& name, const Samples& samples) {
    std::deque<AudioBuffer> buffers(1);
    buffers[0].samples = samples;
    const QString path = dir.filePath(name);
    QString error;
    EXPECT_TRUE(Monitor::writeWav(path, buffers, &error)) << error.toStdString();
    return path;
}

double rms(const QByteArray& pcm16, int fromSample, int toSample) {
    const auto* s = reinterpret_cast<const std::int16_t*>(pcm16.constData());
    const int n = pcm16.size() / 2;
    toSample = std::min(toSample, n);
    double sum = 0;
    for (int i = fromSample; i < toSample; ++i)
        sum += (s[i] / 32768.0) * (s[i] / 32768.0);
    return toSample > fromSample ? std::sqrt(sum / (toSample - fromSample)) : 0;
}

class MicrophoneMonitorTest : public MonitorFixture {
protected:
    // The server's answer for the pieces of attempt n.
    void answer(int attempt, std::optional<bool> savedVoice) {
        nlohmann::json body{{"status", "done"}};
        if (savedVoice)
            body["saved_voice"] = *savedVoice;
        server.admin("next-answer",
                    {{"route", kAudio},
                     {"body", body},
                     {"count", 10},
                     {"match_file", "Audio_cheat_EVT-4711_" + std::to_string(attempt) + ".wav"}});
    }
    // Plays the sound as the microphone, after the pre-exam check (on the sound of checkFile when
    // given: the microphone changed after it) and the exam's start.
    void listen(const QString& file, const QString& checkFile = QString()) {
        useMicrophone(std::make_unique<platform::FileMicrophone>(checkFile.isEmpty() ? file : checkFile));
        auto& mic = Monitor::Microhone::shared();
        Exam::shared().isRunning = false; // the check comes before the exam
        std::optional<std::optional<QString>> tested;
        mic.turnOnAndTest([&](std::optional<QString> e) { tested = e; });
        clock.advance(Millis(300));
        ASSERT_TRUE(tested);
        ASSERT_EQ(*tested, std::nullopt);
        ASSERT_FALSE(mic.captureSession->isRunning()) << "the check stops the capture";
        if (!checkFile.isEmpty()) useMicrophone(std::make_unique<platform::FileMicrophone>(file));
        start = clock.now();
        Exam::shared().isRunning = true;
        mic.startCapture();
    }
    double elapsed() const { return std::chrono::duration<double>(clock.now() - start).count(); }
    // Runs the sound for the given seconds in 100 ms steps; records openings and closings.
    void run(double seconds) {
        auto& mic = Monitor::Microhone::shared();
        while (elapsed() < seconds - 1e-6) {
            const bool was = mic.isCheatRecordStarted;
            clock.advance(Millis(100));
            if (!was && mic.isCheatRecordStarted)
                opened.push_back(elapsed());
            if (was && !mic.isCheatRecordStarted)
                closed.push_back(elapsed());
            maxBuffers = std::max(maxBuffers, mic.bufferList.size());
            if (!mic.maximumThresholdLevel)
                learnedAfter = elapsed();
        }
    }
    Scheduler::Clock::time_point start;
    std::vector<double> opened, closed;
    std::size_t maxBuffers = 0;
    double learnedAfter = 0;
    QTemporaryDir dir;
};

} // namespace

TEST_F(MicrophoneMonitorTest, SpeechBecomesOneConfirmedPieceWithLeadInAndWithoutTail) {
    answer(1, true);
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav", join({learning(), quiet(3, 10), speech(), quiet(13, 15)})));
    run(32);
    auto& mic = Monitor::Microhone::shared();

    // Learning: 30 blocks of 1040 samples (3.9 s), no attempt before.
    EXPECT_NEAR(learnedAfter, 3.9, 0.11);
    ASSERT_TRUE(mic.maximumThresholdLevel);
    EXPECT_TRUE(std::isfinite(*mic.maximumThresholdLevel));
    // One attempt, opened by the voice (from 13.5 s) and closed five seconds after it ended.
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_GT(opened[0], 13.5);
    EXPECT_LT(opened[0], 15.0);
    EXPECT_GT(closed[0], 26.5);
    EXPECT_EQ(mic.finalPiecesInFlight(), 1);

    ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 30000, &clock));
    const auto sent = uploadsSince(kAudio, firstSeq);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["files"][0]["file_name"], "Audio_cheat_EVT-4711_1.wav");
    const QString wav = dir.filePath("arrived.wav");
    writeFile(wav, server.storedFile(sent[0]["files"][0]));
    EXPECT_EQ(probe(wav, "a:0", "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe(wav, "a:0", "sample_rate"), "8000");
    EXPECT_EQ(probe(wav, "a:0", "channels"), "1");
    // Two seconds of lead-in (200 buffers) before the trigger; the last five seconds (500
    // buffers) of the quiet tail dropped.
    const double seconds = probe(wav, "a:0", "duration").toDouble();
    EXPECT_NEAR(seconds, (closed[0] - opened[0]) + 2.0 - 5.0, 0.15);
    const QByteArray file = server.storedFile(sent[0]["files"][0]);
    const int data = file.indexOf("data");
    ASSERT_GT(data, 0);
    const QByteArray pcm = file.mid(data + 8);
    EXPECT_LT(rms(pcm, 0, kRate), 0.015) << "the lead-in is the quiet room";
    EXPECT_GT(rms(pcm, 2 * kRate, 8 * kRate), 0.03) << "then the voice";

    ASSERT_EQ(Exam::shared().report.excel.size(), 1);
    const auto& excel = Exam::shared().report.excel.first();
    EXPECT_EQ(excel.type, Exam::Report::CheatingType::audio);
    EXPECT_EQ(excel.attempt, 1);
    EXPECT_EQ(excel.desc, QString());
    EXPECT_EQ(mic.currentCheatingRecord, 1);
    EXPECT_FALSE(QFileInfo::exists(QDir(mic.folder()).filePath("piece1"))) << "the answered piece is deleted";
}

TEST_F(MicrophoneMonitorTest, OnlyConfirmedAttemptsBecomeRowsNumberedByConfirmation) {
    answer(1, true);
    answer(2, false);
    answer(3, true);
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav",
                      join({learning(), quiet(3, 6), speech(), quiet(9, 12), speech(), quiet(21, 12),
                            speech(), quiet(33, 12)})));
    run(75);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_EQ(opened.size(), 3u);
    ASSERT_EQ(closed.size(), 3u);
    ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 60000, &clock));
    EXPECT_EQ(uploadsSince(kAudio, firstSeq).size(), 3u);
    ASSERT_EQ(Exam::shared().report.excel.size(), 2);
    EXPECT_EQ(Exam::shared().report.excel[0].attempt, 1);
    EXPECT_EQ(Exam::shared().report.excel[1].attempt, 2) << "the third attempt is the second confirmed one";
    EXPECT_EQ(mic.currentCheatingAttempt, 3);
}

TEST_F(MicrophoneMonitorTest, LongLoudStretchIsSentInMinutePiecesInTheirOwnFolders) {
    answer(1, true);
    const int firstSeq = nextSeq();
    // Learned on the hum; then plain room noise counts as loud for 75 s.
    listen(writeSound(dir, "scene.wav",
                      join({quiet(0, 4), cut("room-quiet.wav", 4, 60), cut("room-quiet.wav", 0, 20),
                            cut("room-quiet.wav", 20, 32, 0.05)})));
    run(100);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_TRUE(
        waitFor([&] { return uploadsSince(kAudio, firstSeq).size() >= 2 && mic.finalPiecesInFlight() == 0; },
                60000, &clock));
    const auto sent = uploadsSince(kAudio, firstSeq);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["files"][0]["file_name"], sent[1]["files"][0]["file_name"])
        << "one upload name per attempt";
    std::vector<double> durations;
    for (int i = 0; i < 2; ++i) {
        const QString wav = dir.filePath(QString("piece%1.wav").arg(i));
        writeFile(wav, server.storedFile(sent[i]["files"][0]));
        durations.push_back(probe(wav, "a:0", "duration").toDouble());
    }
    std::sort(durations.begin(), durations.end());
    EXPECT_NEAR(durations[1], 2.0 + 60.0, 0.3) << "the lead-in and a minute";
    EXPECT_GT(durations[0], 5.0) << "the rest of the loud stretch";
    ASSERT_EQ(Exam::shared().report.excel.size(), 1) << "one row: only the final piece writes it";
}

// Five speech episodes in 123 s of room (short, long, short, long, short): each one is an attempt
// of its own whose WAV piece reaches the server and holds the whole episode, from the lead-in
// before the voice to the voice's end.
TEST_F(MicrophoneMonitorTest, EverySpeechEpisodeArrivesWhole) {
    struct Episode {
        double from, to;  // the voice, in seconds of the scene
    };
    // One second of the question (all voice) and a second of the room; or the whole question (its
    // voice from 0.5 s to the end).
    const auto shortSpeech = [](double from) {
        return join({cut("room-then-speech.wav", from, from + 1.0, kHum), quiet(50, 1.0)});
    };
    const Samples scene =
        join({learning(), quiet(3, 10), shortSpeech(20.0), quiet(13, 15), speech(), quiet(28, 15),
              shortSpeech(23.0), quiet(43, 15), speech(), quiet(5, 15), shortSpeech(25.0), quiet(20, 26)});
    ASSERT_EQ(scene.size(), std::size_t(123 * kRate));
    const std::vector<Episode> episodes = {{13, 14}, {30.5, 39}, {54, 55}, {71.5, 80}, {95, 96}};
    for (int n = 1; n <= 5; ++n) answer(n, true);
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav", scene));
    run(123);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 60000, &clock));
    const auto sent = uploadsSince(kAudio, firstSeq);
    std::printf("[ figures  ] speech episodes 5, attempts opened %zu, closed %zu, WAV pieces arrived %zu\n",
                opened.size(), closed.size(), sent.size());
    ASSERT_EQ(opened.size(), 5u);
    ASSERT_EQ(closed.size(), 5u);
    EXPECT_EQ(sent.size(), 5u);

    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE("episode " + std::to_string(n));
        const Episode& e = episodes[n - 1];
        const auto upload = std::find_if(sent.begin(), sent.end(), [n](const nlohmann::json& u) {
            return u["files"][0]["file_name"] == "Audio_cheat_EVT-4711_" + std::to_string(n) + ".wav";
        });
        ASSERT_NE(upload, sent.end());
        const QString wav = dir.filePath(QString("arrived%1.wav").arg(n));
        const QByteArray file = server.storedFile((*upload)["files"][0]);
        writeFile(wav, file);
        const double seconds = probe(wav, "a:0", "duration").toDouble();
        std::printf("[ figures  ] episode %d: opened %.1f s, closed %.1f s, piece %.2f s\n", n, opened[n - 1],
                    closed[n - 1], seconds);
        // The piece starts two seconds (the lead-in) before the trigger, which the voice set off.
        const double startsAt = opened[n - 1] - 2.0;
        EXPECT_GT(opened[n - 1], e.from);
        EXPECT_LT(startsAt, e.from) << "the voice's start is in the piece";
        EXPECT_GT(startsAt + seconds, e.to) << "the voice's end is in the piece";
        EXPECT_LT(startsAt + seconds, e.to + 5.0) << "at most a few seconds of quiet after it";
        const QByteArray pcm = file.mid(file.indexOf("data") + 8);
        const auto at = [&](double t) { return int((t - startsAt) * kRate); };
        EXPECT_GT(rms(pcm, at(e.to - 1.0), at(e.to)), 0.02) << "the voice's last second";
        EXPECT_LT(rms(pcm, 0, at(e.from - 0.2)), 0.015) << "the lead-in is the quiet room";
    }
    ASSERT_EQ(Exam::shared().report.excel.size(), 5);
}

TEST_F(MicrophoneMonitorTest, AShortBlipEndsFiveSecondsAfterItsStart) {
    // The first attempt of the exam: it was never loud, so no "last loud" moment exists; it
    // still ends, and its lists do not grow for the rest of the exam.
    listen(writeSound(
        dir, "scene.wav",
        join({learning(), quiet(3, 8), cut("room-then-speech.wav", 20.0, 20.8, kHum), quiet(11, 20)})));
    run(35);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_NEAR(closed[0] - opened[0], 5.0, 0.25);
    EXPECT_FALSE(mic.lastRecord);
    EXPECT_LE(mic.bufferList.size(), 201u);
}

// A microphone that sends nothing but digital zeros (muted after the check) hears no speech: no
// level is learned from it and no attempt opens on it, while the device scanner, which needs the
// microphone after a passed check, reports it switched off. Real room sound is never taken for that.
TEST_F(MicrophoneMonitorTest, DigitalSilenceIsAMicrophoneFaultNotSpeech) {
    struct Row {
        const char* name;
        Samples sound;
        std::size_t attempts;        // opened and closed again
        std::optional<int> faultAt;  // second of the scanner's report
    };
    const std::vector<Row> rows = {
        {"muted from the exam's start", silence(130), 0, 15},
        // Zeros from 13 s: the attempt of the voice closes, and the last sound is 10 s old at 25 s.
        {"muted while speaking",
         join({learning(), quiet(3, 6), cut("room-then-speech.wav", 19.5, 23.5, kHum), silence(117)}), 1, 25},
        {"the room, never muted", join({learning(), quiet(3, 57), quiet(0, 60), quiet(0, 10)}), 0, std::nullopt},
    };
    const QString check = writeSound(dir, "check.wav", learning());
    QObject owner;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetMonitors();
        opened.clear();
        closed.clear();
        const QString file = writeSound(dir, QString(row.name).replace(' ', '_') + ".wav", row.sound);
        // The microphone the system offers is this sound (the scanner's presence check reads it).
        qputenv("ZELVAN_MICROPHONE", QFile::encodeName(file));
        const auto unset = qScopeGuard([] { qunsetenv("ZELVAN_MICROPHONE"); });
        auto& scanner = DeviceScaner::shared();
        scanner.reset();
        std::vector<std::pair<int, DeviceScaner::Status>> heard;
        scanner.addObserver(
            &owner, [&](const DeviceScaner::Status& s) { heard.emplace_back(int(elapsed() + 0.5), s); });
        const int firstSeq = nextSeq();
        listen(file, check);
        scanner.needsMic = true;  // the check passed
        scanner.startScanning();
        run(130);
        auto& mic = Monitor::Microhone::shared();
        EXPECT_EQ(opened.size(), row.attempts);
        EXPECT_EQ(closed.size(), row.attempts);
        ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 30000, &clock));
        EXPECT_EQ(uploadsSince(kAudio, firstSeq).size(), row.attempts)
            << "one piece per attempt, none a minute";
        if (row.faultAt) {
            EXPECT_EQ(heard, (std::vector<std::pair<int, DeviceScaner::Status>>{
                                 {*row.faultAt, DeviceScaner::Status::micDeactived}}));
        } else {
            EXPECT_TRUE(heard.empty());
            EXPECT_TRUE(scanner.isScanning());
        }
        mic.stop();
        scanner.reset();
    }
}

TEST_F(MicrophoneMonitorTest, WaivedMicrophoneRecordsNothingAndKeepsItsListsShort) {
    Monitor::Microhone::shared().microphoneWaived = true;
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav", join({learning(), quiet(3, 6), speech(), speech(), quiet(9, 10)})));
    run(40);
    auto& mic = Monitor::Microhone::shared();
    EXPECT_TRUE(opened.empty());
    EXPECT_LE(maxBuffers, 201u + 390u) << "at most the lead-in and the learning blocks";
    EXPECT_LE(mic.bufferList.size(), 201u);
    EXPECT_LE(mic.thresholdList.size(), 11u);
    // A piece would be converted and uploaded by the time nothing is in flight.
    ASSERT_TRUE(waitFor([&] {
        return mic.finalPiecesInFlight() == 0 && FFMPEG::compositionsInFlight() == 0 &&
               Network::Que::shared().unanswered(Network::Que::List::que) == 0;
    }, 60000, &clock));
    EXPECT_TRUE(uploadsSince(kAudio, firstSeq).empty());
    EXPECT_FALSE(QDir(mic.folder()).exists() && !QDir(mic.folder()).isEmpty());
}

TEST_F(MicrophoneMonitorTest, StopCutsTheFinalPieceAndWaitsForItsAnswer) {
    answer(1, true);
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav", join({learning(), quiet(3, 6), speech(), speech()})));
    run(15);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_TRUE(mic.isCheatRecordStarted);
    Exam::shared().isEnd = true;
    auto& report = Exam::shared().report;
    report.isExcelReportSent = report.isExamFilesSent = report.isExamAnswersSent = true;
    mic.stop();
    EXPECT_FALSE(mic.isCheatRecordStarted);
    EXPECT_EQ(mic.finalPiecesInFlight(), 1) << "the end waits for this answer";
    EXPECT_FALSE(report.isAllSent()) << "the student may not close while the final piece is owed";
    run(20); // buffers still under way change nothing
    ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 30000, &clock));
    EXPECT_EQ(uploadsSince(kAudio, firstSeq).size(), 1u);
    EXPECT_EQ(report.excel.size(), 1);
    EXPECT_TRUE(report.isAllSent());
}

// A proxy refuses the final piece with its HTML 413 page three times: the piece is no answer, so
// it is kept and sent again, the end waits for it, the log names the refusal once (never an
// "Audio Cheat Response: true"), and the server's verdict makes the row when it finally arrives.
TEST_F(MicrophoneMonitorTest, RefusedPieceIsKeptSentAgainAndHoldsTheEnd) {
    server.admin("next-answer", {{"route", kAudio},
                                 {"status", 413},
                                 {"raw", "<html><title>413 Request Entity Too Large</title></html>"},
                                 {"count", 3},
                                 {"match_file", "Audio_cheat_EVT-4711_1.wav"}});
    answer(1, true);
    const qint64 logStart = QFile(Logger::shared().path()).size();
    const int firstSeq = nextSeq();
    listen(writeSound(dir, "scene.wav", join({learning(), quiet(3, 6), speech(), speech()})));
    run(15);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_TRUE(mic.isCheatRecordStarted);
    Exam::shared().isEnd = true;
    auto& report = Exam::shared().report;
    report.isExcelReportSent = report.isExamFilesSent = report.isExamAnswersSent = true;
    mic.stop();
    const QString piece = QDir(mic.folder()).filePath("piece1/Audio_cheat_EVT-4711_1.wav");
    int refusedSeen = 0;
    for (int i = 0; i < 60 && mic.finalPiecesInFlight() > 0; ++i) {
        waitFor([&] { return uploadsSince(kAudio, firstSeq).size() > size_t(refusedSeen); }, 2000, &clock);
        refusedSeen = int(uploadsSince(kAudio, firstSeq).size());
        if (refusedSeen <= 3 && mic.finalPiecesInFlight() > 0) {
            EXPECT_FALSE(report.isAllSent()) << "the end waits for the refused piece";
            EXPECT_TRUE(report.excel.isEmpty());
        }
        clock.advance(Millis(1000));
    }
    ASSERT_EQ(mic.finalPiecesInFlight(), 0);
    EXPECT_EQ(uploadsSince(kAudio, firstSeq).size(), 4u) << "three refusals, then the server's answer";
    EXPECT_EQ(report.excel.size(), 1);
    EXPECT_FALSE(QFileInfo::exists(piece)) << "deleted once the server took it";
    EXPECT_TRUE(report.isAllSent());
    QFile log(Logger::shared().path());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(logStart);
    const QString lines = QString::fromUtf8(log.readAll());
    EXPECT_EQ(lines.count("audio piece Audio_cheat_EVT-4711_1.wav refused: HTTP status 413 without an answer"), 1)
        << lines.toStdString();
    EXPECT_EQ(lines.count("Audio Cheat Response"), 0) << lines.toStdString();
}

TEST_F(MicrophoneMonitorTest, AnswerWithoutVerdictKeepsTheFile) {
    answer(1, std::nullopt);
    listen(writeSound(dir, "scene.wav", join({learning(), quiet(3, 10), speech(), quiet(13, 15)})));
    run(32);
    auto& mic = Monitor::Microhone::shared();
    ASSERT_TRUE(waitFor([&] { return mic.finalPiecesInFlight() == 0; }, 30000, &clock));
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QDir(mic.folder()).filePath("piece1/Audio_cheat_EVT-4711_1.wav")));
}

TEST_F(MicrophoneMonitorTest, MicrophoneCheck) {
    struct Row {
        const char* name;
        std::optional<Samples> sound; // nullopt: no such file
        std::optional<QString> expected;
        int minMs, maxMs; // when the answer comes
    };
    const std::vector<Row> rows = {
        {"voice", loaded("mic-check.wav"), std::nullopt, 300, 1500},
        {"digital silence", silence(12), "Your Mic is not working", 10200, 10200},
        {"no device", std::nullopt, "Unable to turn on mic: Camera device not found!", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetMonitors();
        const QString file =
            row.sound ? writeSound(dir, QString(row.name) + ".wav", *row.sound) : dir.filePath("none.wav");
        useMicrophone(std::make_unique<platform::FileMicrophone>(file));
        auto& mic = Monitor::Microhone::shared();
        std::optional<std::optional<QString>> result;
        const auto begin = clock.now();
        mic.turnOnAndTest([&](std::optional<QString> e) { result = e; });
        while (!result && clock.now() - begin < Millis(12000))
            clock.advance(Millis(100));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, row.expected);
        const auto ms = std::chrono::duration_cast<Millis>(clock.now() - begin).count();
        EXPECT_GE(ms, row.minMs);
        EXPECT_LE(ms, row.maxMs);
        EXPECT_FALSE(mic.captureSession && mic.captureSession->isRunning());
    }
}

// ------------------------------------------------------------------------ PulseAudio

TEST_F(MicrophoneMonitorTest, OnThePulseAudioPipeSource) {
    PulseDaemon daemon;
    if (!daemon.failure().isEmpty()) ZELVAN_SERVICE_MISSING(daemon.failure().toStdString());
    useMicrophone(std::make_unique<platform::PulseMicrophone>("zelvan_mic"));
    auto& mic = Monitor::Microhone::shared();
    Exam::shared().isRunning = false;

    // The check on the virtual clock while the daemon delivers in real time: the voice passes,
    for (const auto& [file, expected] : std::vector<std::pair<QString, std::optional<QString>>>{
             {sound("mic-check.wav"), std::nullopt},
             {writeSound(dir, "silence.wav", silence(3)), QString("Your Mic is not working")}}) {
        std::optional<std::optional<QString>> result;
        const auto before = platform::sharedMicrophone()->itemCount();
        mic.turnOnAndTest([&](std::optional<QString> e) { result = e; });
        daemon.feed(file);
        ASSERT_TRUE(
            waitFor([&] { return platform::sharedMicrophone()->itemCount() > before + 50; }, 10000, &clock));
        // Virtual time follows the sound: each 300 ms step once 300 ms more of it has arrived
        // (buffers of 10 ms), or at once when the file is all fed.
        constexpr std::uint64_t kBuffersPerStep = 300 / (1000 * platform::AudioBuffer::samplesPerBuffer /
                                                         platform::AudioBuffer::sampleRate);
        for (int i = 0; i < 40 && !result; ++i) {
            const auto have = platform::sharedMicrophone()->itemCount();
            ASSERT_TRUE(waitFor([&] { return !daemon.feeding() || platform::sharedMicrophone()->itemCount() >= have + kBuffersPerStep; },
                                10000, &clock));
            clock.advance(Millis(300));
            settle(&clock);
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, expected);
        daemon.stopFeeding();
    }

    // Detection in real time: a shorter scene, fed at its own pace through the pipe.
    Scheduler::setShared(nullptr);
    Exam::shared().isRunning = true;
    answer(1, true);
    const int firstSeq = nextSeq();
    const QString scene =
        writeSound(dir, "scene.wav", join({learning(), quiet(3, 3), speech(), quiet(12, 9)}));
    mic.startCapture();
    ASSERT_TRUE(mic.captureSession->isRunning());
    daemon.feed(scene);
    bool everOpened = false;
    waitFor(
        [&] {
            everOpened = everOpened || mic.isCheatRecordStarted;
            return !daemon.feeding();
        },
        40000);
    ASSERT_TRUE(waitFor(
        [&] { return everOpened && !mic.isCheatRecordStarted && mic.finalPiecesInFlight() == 0; }, 20000));
    EXPECT_EQ(mic.currentCheatingAttempt, 1);
    const auto sent = uploadsSince(kAudio, firstSeq);
    ASSERT_EQ(sent.size(), 1u);
    const QString wav = dir.filePath("arrived.wav");
    writeFile(wav, server.storedFile(sent[0]["files"][0]));
    EXPECT_EQ(probe(wav, "a:0", "codec_name"), "pcm_s16le");
    EXPECT_GT(probe(wav, "a:0", "duration").toDouble(), 8.0) << "the question is in it";
    EXPECT_EQ(Exam::shared().report.excel.size(), 1);
    mic.stop();
    Scheduler::setShared(&clock);
}
