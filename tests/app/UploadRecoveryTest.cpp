// Evidence survives a crash: uploads queued by a process that is killed (SIGKILL) while the
// server holds their answers reach the server after the real program starts again, each file
// stored once, and nothing of them is left behind. Evidence not queued yet (the pictures of an
// open attempt, a sound piece being converted) is composed by real ffmpeg and sent too. A run
// against another service sends it nothing: the evidence is kept until a run against its own.
// The real program itself, killed in an exam while its camera monitor holds a Visual attempt open,
// sends that attempt's video when it starts again.
#include "ExamServerFixture.h"
#include "RoadDriver.h"
#include "messaging/BrokerFixture.h"
#include "core/Files.h"
#include "support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;
using test::waitFor;

namespace {

const char* kCamera = "external_notifications/upload_cam/";
const char* kScreen = "external_notifications/upload_screen/";
const char* kSingle = "external_notifications/upload_single_cheat/";
const char* kAudio = "external_notifications/audio_cheat/";
const char* kFaces = "external_notifications/faces/";
const char* kMosaic = "external_notifications/upload_for_monitor/";

// The uploads of a route that are not repeats of an earlier one.
size_t firstArrivals(const ExamServerFixture& server, const char* route) {
    size_t n = 0;
    for (const json& e : server.uploads(route)) n += e.contains("repeat_of") ? 0 : 1;
    return n;
}

QStringList filesUnder(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
}

// A run's own home, temporary and runtime folders, for the peer and the program after it.
struct ExamRun {
    QTemporaryDir home, tmp, runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    explicit ExamRun(const QString& service) {
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("ZELVAN_SERVICE_URL", service);
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    QString journal() const { return home.path() + "/.local/share/Zelvan/Uploads"; }
    QString log() const {
        return test::readFile(home.path() + "/Documents/Zelvan-Logs/" + QDate::currentDate().toString("dd-MM-yyyy") +
                              ".txt");
    }
};

// The frames of a stored video, counted by ffprobe (-1 when it is no video).
int videoFrames(const QByteArray& bytes) {
    QTemporaryDir dir;
    const QString path = dir.filePath("v.mp4");
    test::writeFile(path, bytes);
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) return -1;
    bool ok = false;
    const int n = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toInt(&ok);
    return ok ? n : -1;
}

// The first arrivals of a route by file name.
std::map<std::string, json> arrivalsByName(const ExamServerFixture& server, const char* route) {
    std::map<std::string, json> out;
    for (const json& e : server.uploads(route))
        if (!e.contains("repeat_of")) out.emplace(e["files"][0]["file_name"].get<std::string>(), e);
    return out;
}

}  // namespace

TEST(UploadRecovery, uploadsOfAKilledRunArriveOnceAfterTheNextStart) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    ExamRun run(server.baseURL());
    QTemporaryDir& home = run.home;
    QTemporaryDir& tmp = run.tmp;
    const QProcessEnvironment env = run.env;
    const QString journal = run.journal();

    // Five camera pictures and one screen picture reach the server and are held there: every
    // connection is taken, the other four camera uploads wait on the client's side.
    const int cameras = 9, screens = 1;
    server.admin("next-answer", {{"route", kCamera}, {"count", 5}, {"wait_for", 100}});
    server.admin("next-answer", {{"route", kScreen}, {"count", 1}, {"wait_for", 100}});
    QProcess peer;
    peer.setProcessEnvironment(env);
    peer.start(test::buildDir() + "/tests/zelvan_upload_queue_peer",
               {"5D2E7B0C41F3A98E6C07B2D", QString::number(cameras), QString::number(screens)});
    ASSERT_TRUE(peer.waitForStarted());
    ASSERT_TRUE(waitFor(
        [&] { return server.requests(kCamera).size() >= 5 && server.requests(kScreen).size() >= 1; }, 20000))
        << peer.readAllStandardError().toStdString();
    // Only the evidence list is journaled: stale live pictures are worth nothing.
    EXPECT_EQ(QDir(journal + "/journal").entryList(QDir::Files).size(), cameras);
    ::kill(pid_t(peer.processId()), SIGKILL);
    ASSERT_TRUE(peer.waitForFinished(5000));
    ASSERT_EQ(peer.exitStatus(), QProcess::CrashExit);
    ASSERT_EQ(server.requests(kCamera).size(), 5u);

    // The real program starts: the temporary exam root goes, the journaled uploads are sent.
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(test::buildDir() + "/bin/zelvan");
    ASSERT_TRUE(app.waitForStarted());
    const bool arrived = waitFor(
        [&] {
            return firstArrivals(server, kCamera) == size_t(cameras) && filesUnder(journal).isEmpty();
        },
        60000);
    app.terminate();
    app.waitForFinished(10000);
    const QString log = test::readFile(home.path() + "/Documents/Zelvan-Logs/" +
                                       QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    ASSERT_TRUE(arrived) << log.toStdString();

    // Every picture arrived with its own content, each stored once; the five camera pictures
    // sent before the crash came again and were recognised as repeats; the live picture did not
    // come again.
    std::set<std::string> contents;
    for (const char* route : {kCamera, kScreen})
        for (const json& e : server.uploads(route))
            if (!e.contains("repeat_of")) contents.insert(server.storedFile(e["files"][0]).toStdString());
    std::set<std::string> expected;
    for (int i = 0; i < cameras; ++i) expected.insert("camera " + std::to_string(i));
    for (int i = 0; i < screens; ++i) expected.insert("screen " + std::to_string(i));
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(filesUnder(server.dataFolder() + "/data/uploads").size(), cameras + screens);
    int repeats = 0;
    for (const json& r : server.requests())
        if (r.contains("repeat_of")) ++repeats;
    EXPECT_EQ(repeats, 5);
    EXPECT_EQ(server.requests(kScreen).size(), size_t(screens));
    EXPECT_TRUE(log.contains("Upload journal: 9 unanswered upload(s) of an earlier run recovered"))
        << log.toStdString();

    // Nothing is left: no record, no spooled file, no evidence in the temporary folder.
    EXPECT_EQ(filesUnder(journal).join(' ').toStdString(), "");
    EXPECT_EQ(filesUnder(tmp.path()).join(' ').toStdString(), "");
}

// kill -9 in the middle of a visual attempt with a sound piece on its way and another being
// converted. The next run, against another service, sends that service nothing and keeps the
// evidence in the user's data folder (the open attempt's pictures composed into their video);
// the run after it, against the exam's own service, sends everything there once.
TEST(UploadRecovery, aKilledExamsEvidenceGoesOnlyToItsOwnServiceAndItsOpenAttemptBecomesAVideo) {
    ExamServerFixture own, other;
    ASSERT_TRUE(own.running() && other.running());
    ExamRun run(own.baseURL());
    const QString code = "5D2E7B0C41F3A98E6C07B2D";
    const int firstPiece = 10, openPiece = 6;
    // Every evidence upload of the exam is held by its server until the peer is killed (the live
    // pictures are answered: the client opens at most six connections to a server).
    for (const auto& [route, count] : {std::pair{kSingle, 1}, {kAudio, 1}, {kFaces, 2}})
        own.admin("next-answer",
                  {{"route", route}, {"count", count}, {"body", {{"status", "done"}}}, {"delay_ms", 120000}});
    QProcess peer;
    peer.setProcessEnvironment(run.env);
    peer.start(test::buildDir() + "/tests/zelvan_upload_queue_peer",
               {"exam", code, QString::number(firstPiece), QString::number(openPiece),
                test::testMedia("audio/mic-check.wav")});
    ASSERT_TRUE(peer.waitForStarted());
    ASSERT_TRUE(waitFor([&] { return peer.canReadLine() || peer.waitForReadyRead(100); }, 60000))
        << peer.readAllStandardError().toStdString();
    EXPECT_EQ(peer.readLine().trimmed(), "queued");
    ASSERT_TRUE(waitFor(
        [&] {
            return own.requests(kSingle).size() == 1 && own.requests(kAudio).size() == 1 &&
                   own.requests(kFaces).size() == 2 && own.requests(kMosaic).size() == 3;
        },
        20000))
        << own.requests().dump();
    ::kill(pid_t(peer.processId()), SIGKILL);
    ASSERT_TRUE(peer.waitForFinished(5000));
    // Produced before the crash: the first piece's video, two face pictures, a sound piece (all
    // on their way, none answered), the open piece's pictures, a sound piece being converted,
    // three live pictures.
    const QString root = run.tmp.path() + "/Zelvan Exam/Recovery exam/recordings";
    ASSERT_EQ(countFiles("jpg", root + "/face1"), openPiece);
    ASSERT_TRUE(QFile::exists(root + "/face1-0001.mp4"));
    ASSERT_TRUE(QFile::exists(root + "/mic1/piece2/Audio_cheat_" + code + "_12.wav"));

    // A run against another service: that service gets nothing of the old exam.
    auto start = [&](const QString& service) {
        auto app = std::make_unique<QProcess>();
        QProcessEnvironment env = run.env;
        env.insert("ZELVAN_SERVICE_URL", service);
        app->setProcessEnvironment(env);
        app->start(test::buildDir() + "/bin/zelvan");
        return app;
    };
    const QString journal = run.journal();
    auto notes = [&] {
        QStringList out;
        for (const QString& f : filesUnder(journal + "/pieces"))
            if (f.endsWith("/.upload.json")) out << f;
        return out;
    };
    {
        auto app = start(other.baseURL());
        ASSERT_TRUE(app->waitForStarted());
        // Kept: the four unanswered uploads and the two pieces made uploads (the open piece
        // composed into its video, the converted sound piece as it is).
        const bool kept = waitFor(
            [&] { return QDir(journal + "/journal").entryList(QDir::Files).size() == 6 && notes().isEmpty(); },
            60000);
        // Give a wrongly sent upload the time to arrive, through a request the program makes anyway.
        const bool splashAsked = waitFor([&] { return !other.requests("notification/mac_version2/").empty(); }, 20000);
        app->terminate();
        app->waitForFinished(10000);
        ASSERT_TRUE(kept) << run.log().toStdString() << filesUnder(journal).join('\n').toStdString();
        EXPECT_TRUE(splashAsked);
        EXPECT_EQ(other.uploads().dump(), "[]");
        EXPECT_TRUE(run.log().contains("Upload journal: 4 upload(s) for " + own.baseURL() +
                                       " kept until a run against that service"))
            << run.log().toStdString();
        EXPECT_EQ(filesUnder(run.tmp.path()).join(' ').toStdString(), "");
    }

    // The next run against the exam's own service sends everything there.
    auto app = start(own.baseURL());
    ASSERT_TRUE(app->waitForStarted());
    const bool arrived = waitFor(
        [&] {
            return arrivalsByName(own, kSingle).size() == 2 && arrivalsByName(own, kAudio).size() == 2 &&
                   firstArrivals(own, kFaces) == 2 && filesUnder(journal).isEmpty();
        },
        90000);
    app->terminate();
    app->waitForFinished(10000);
    ASSERT_TRUE(arrived) << run.log().toStdString() << filesUnder(journal).join('\n').toStdString() << "\n"
                         << own.requests().dump();
    const auto videos = arrivalsByName(own, kSingle);
    ASSERT_TRUE(videos.count("Face_cheat_1001_0001.mp4") && videos.count("Face_cheat_1001_0002.mp4"));
    EXPECT_EQ(videos.at("Face_cheat_1001_0001.mp4")["fields"]["code"], code.toStdString());
    // The first piece: five title frames (the first picture's place taken by the fifth), then
    // the other nine pictures, at one a second. The open piece: its six pictures.
    EXPECT_EQ(videoFrames(own.storedFile(videos.at("Face_cheat_1001_0001.mp4")["files"][0])), 5 + firstPiece - 1);
    EXPECT_EQ(videoFrames(own.storedFile(videos.at("Face_cheat_1001_0002.mp4")["files"][0])), openPiece);
    const auto sounds = arrivalsByName(own, kAudio);
    QFile wav(test::testMedia("audio/mic-check.wav"));
    ASSERT_TRUE(wav.open(QIODevice::ReadOnly));
    for (const char* n : {"_11.wav", "_12.wav"}) {
        const std::string name = "Audio_cheat_" + code.toStdString() + n;
        ASSERT_TRUE(sounds.count(name)) << name;
        EXPECT_EQ(own.storedFile(sounds.at(name)["files"][0]), wav.readAll()) << name;
        wav.seek(0);
        EXPECT_EQ(sounds.at(name)["fields"]["code"], code.toStdString());
    }
    // The live pictures never came again.
    EXPECT_EQ(own.requests(kMosaic).size(), 3u);
    EXPECT_EQ(filesUnder(run.tmp.path()).join(' ').toStdString(), "");
}

// The real program, driven from outside through a typed trial code and its checks into the exam,
// is killed (SIGKILL) while its camera monitor holds a Visual attempt open: its camera shows the
// student through the face check, then two people. Started again with the same user data against
// the same server, it composes the attempt's pictures into their video and sends it.
TEST(UploadRecovery, theRealProgramKilledInAVisualAttemptSendsTheAttemptsVideoAfterItsNextStart) {
    if (const QString missing = test::missingRoadTools(); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.toStdString();
    test::BrokerFixture broker;
    ASSERT_TRUE(broker.start());
    broker.applySettings();
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    // The camera: the student for the face check (each opening of the camera plays the video from
    // its start), then two people until well after the attempt opened.
    QTemporaryDir media;
    QString list = "file '" + test::testMedia("camera/student.mp4") + "'\noutpoint 20\n";
    for (int i = 0; i < 6; ++i) list += "file '" + test::testMedia("camera/two-people.mp4") + "'\n";
    test::writeFile(media.filePath("list.txt"), list.toUtf8());
    const QString camera = media.filePath("camera.mp4");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                            media.filePath("list.txt"), "-c:v", "libx264", "-crf", "23", "-r", "10", camera});
    ASSERT_TRUE(ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0)
        << ffmpeg.readAllStandardError().toStdString();

    test::Road road(server, {}, {}, camera);
    ASSERT_TRUE(road.ready());
    const std::string entered = test::enterTrialExam(road, server);
    ASSERT_TRUE(entered.empty()) << entered << "\n" << road.log().right(3000).toStdString();

    // The attempt opens on the two people: its camera pictures (img24.jpg on) gather in the
    // temporary exam root.
    const QString tmp = road.environment().value("TMPDIR");
    // (complete: only those whose JPEG end marker is written)
    auto attemptPictures = [&](bool complete) {
        static const QRegularExpression picture("/face\\d+/img\\d+\\.jpg$");
        int n = 0;
        for (const QString& f : filesUnder(tmp))
            if (QFile file(f); picture.match(f).hasMatch() && file.open(QIODevice::ReadOnly))
                n += !complete || file.readAll().endsWith("\xFF\xD9") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return attemptPictures(false) >= 4; }, 120000))
        << road.log().right(3000).toStdString() << filesUnder(tmp).join('\n').toStdString();
    ASSERT_EQ(::kill(pid_t(road.programPid()), SIGKILL), 0);
    ASSERT_TRUE(road.waitForExit(30));
    // The kill comes as the newest picture is being written: it may be cut short.
    const int before = attemptPictures(true), begun = attemptPictures(false);
    auto faceVideos = [&] {
        std::map<std::string, json> out;
        for (const auto& [name, e] : arrivalsByName(server, kSingle))
            if (name.rfind("Face_cheat_", 0) == 0 && QString::fromStdString(name).endsWith(".mp4")) out.emplace(name, e);
        return out;
    };
    ASSERT_TRUE(faceVideos().empty()) << "the attempt's video went out before the kill";

    // The program again, with the same home and user data, against the same server.
    QProcess app;
    QProcessEnvironment env = road.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    app.setProcessEnvironment(env);
    app.start(test::buildDir() + "/bin/zelvan");
    ASSERT_TRUE(app.waitForStarted());
    const bool arrived = waitFor([&] { return !faceVideos().empty(); }, 90000);
    app.terminate();
    app.waitForFinished(10000);
    for (const qint64 service : road.watchServices()) ::kill(pid_t(service), SIGKILL);
    ASSERT_TRUE(arrived) << road.log().right(4000).toStdString() << server.requests(kSingle).dump();
    const auto videos = faceVideos();
    ASSERT_EQ(videos.size(), 1u);
    EXPECT_EQ(videos.begin()->second["fields"]["code"], test::kTrialEventCode.toStdString());
    const int frames = videoFrames(server.storedFile(videos.begin()->second["files"][0]));
    // Every picture complete at the kill is in it: five title frames (the first picture's place
    // taken by the fifth), then the other pictures (the one cut short in it too when it decodes).
    EXPECT_GE(frames, 5 + before - 1);
    EXPECT_LE(frames, 5 + begun - 1);
    std::printf("[figures] attempt pictures before kill: %d (%d begun), frames in the arrived video: %d\n", before,
                begun, frames);
    std::fflush(stdout);
}
