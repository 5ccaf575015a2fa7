// Cheating episodes: attempt numbering, picture indices, pieces, report rows and folders.
#include "MonitoringTestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Cheating.h"
#include "monitoring/EvidenceRecovery.h"
#include "monitoring/FFMPEG.h"
#include "server/UploadJournal.h"
#include "support/FreshServices.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <map>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using Kind = Monitor::Cheating::EvidenceKind;
using CheatingType = Exam::Report::CheatingType;

namespace {

class CheatingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&clock);
        useEvent("Cheating Event", "EVT", 4711);
        QDir(GlobalConstants::eventFolder("Cheating Event")).removeRecursively();
        test::fresh<Exam>();
    }
    void TearDown() override {
        clock.runPending();
        test::fresh<Exam>();
        Scheduler::setShared(nullptr);
    }
    VirtualScheduler clock;
};

}  // namespace

TEST_F(CheatingTest, EpisodeRules) {
    // Each step: operation, expected result, then attempt, image index, next piece number, open.
    enum Op { start, split, end };
    struct Step {
        Op op;
        bool result;
        std::int64_t attempt, image, piece;
        bool open;
    };
    const Step steps[] = {
        {end, false, 0, 24, 1, false},    // nothing open: no row, no piece
        {split, false, 0, 24, 1, false},
        {start, true, 1, 24, 1, true},    // first picture of attempt 1 is img24
        {start, false, 1, 25, 1, true},
        {start, false, 1, 26, 1, true},
        {split, true, 1, 24, 2, true},    // piece 0001 closed; the next picture is img25
        {start, false, 1, 25, 2, true},
        {split, true, 1, 24, 3, true},    // piece 0002
        {end, true, 1, 24, 4, false},     // piece 0003 and one row
        {end, false, 1, 24, 4, false},
        {start, true, 2, 24, 4, true},    // attempt 2's first piece is 0004
        {end, true, 2, 24, 5, false},
    };
    Monitor::Cheating monitor(Kind::visual);
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        bool result = s.op == start ? monitor.startCheating() : s.op == split ? monitor.splitCheating()
                                                                              : monitor.endCheating();
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(monitor.currentCheatingAttempt, s.attempt);
        EXPECT_EQ(monitor.currentCheatingImageCount, s.image);
        EXPECT_EQ(monitor.currentCheatingFileName, s.piece);
        EXPECT_EQ(monitor.isCheatRecordStarted, s.open);
    }
    const auto& rows = Exam::shared().report.excel;
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].type, CheatingType::visual);
    EXPECT_EQ(rows[0].attempt, 1);
    EXPECT_EQ(rows[1].attempt, 2);
}

TEST_F(CheatingTest, EndRowCarriesStartTimeAndDescription) {
    Monitor::Cheating monitor(Kind::program);
    monitor.startCheating();
    const QDateTime started = *monitor.cheatingStartedAt;
    EXPECT_EQ(monitor.splitStartedAt, started);
    EXPECT_TRUE(monitor.endCheating(QString("Face not Matched")));
    const auto& row = Exam::shared().report.excel.last();
    EXPECT_EQ(row.type, CheatingType::program);
    EXPECT_EQ(row.startTime, Exam::Report::Excel::timeText(started));
    EXPECT_EQ(row.desc, "Face not Matched");
    monitor.startCheating();
    monitor.endCheating();
    EXPECT_EQ(Exam::shared().report.excel.last().desc, "");
}

TEST_F(CheatingTest, FoldersAndPieceNames) {
    Monitor::Cheating face(Kind::visual), mic(Kind::audio), program(Kind::program);
    const QString recordings = GlobalConstants::recordingsFolder("Cheating Event");
    for (auto* m : {&face, &mic, &program}) m->startCheating();
    mic.startCheating();
    mic.endCheating();
    mic.startCheating();
    EXPECT_EQ(face.folder(), QDir(recordings).filePath("face1"));
    EXPECT_EQ(mic.folder(), QDir(recordings).filePath("mic2"));
    EXPECT_EQ(program.folder(), QDir(recordings).filePath("system1"));
    EXPECT_TRUE(QFileInfo(program.folder()).isDir()) << "created when asked for";
    EXPECT_EQ(face.currentImagePath(), QDir(recordings).filePath("face1/img24.jpg"));

    EXPECT_EQ(Monitor::Cheating::pieceName(CheatingType::visual, 4711, 3), "Face_cheat_4711_0003.mp4");
    EXPECT_EQ(Monitor::Cheating::pieceName(CheatingType::program, 4711, 57), "Program_cheat_4711_0057.mp4");
    EXPECT_EQ(Monitor::Cheating::pieceName(CheatingType::audio, 12, 12345), "Audio_cheat_12_12345.mp4");
    EXPECT_EQ(Monitor::Cheating::pieceName(CheatingType::internet, 12, 1), "Internet_0001.mp4");
    EXPECT_EQ(Monitor::Cheating::pieceName(CheatingType::mobileCompanionConnection, 12, 2),
              "Mobile_Companion_Connection_0002.mp4");
}

TEST_F(CheatingTest, EventNameNeverLeavesTheExamRoot) {
    useEvent("../../etc/100% real", "EVT", 1);
    Monitor::Cheating face(Kind::visual);
    face.startCheating();
    const QString root = QDir::cleanPath(GlobalConstants::tempExamRoot());
    const QString folder = QDir::cleanPath(face.folder());
    EXPECT_TRUE(folder.startsWith(root + "/")) << folder.toStdString();
    EXPECT_FALSE(folder.contains("%"));
    EXPECT_EQ(QDir(folder).dirName(), "face1");
}

TEST_F(CheatingTest, SplitComposesThePiecePictures) {
    // The split hands the folder to the composer with real ffmpeg; the audio monitor cuts its
    // own recordings and composes nothing.
    Scheduler::setShared(nullptr);
    Monitor::Cheating face(Kind::visual), mic(Kind::audio);
    face.startCheating();
    mic.startCheating();
    for (int i = 0; i < 4; ++i) {
        writePicture(face.currentImagePath(), Qt::green);
        writePicture(QDir(mic.folder()).filePath(QStringLiteral("img%1.jpg").arg(24 + i)), Qt::green);
        face.startCheating();
        mic.startCheating();
    }
    const QString faceFolder = face.folder();
    const QString micFolder = mic.folder();
    EXPECT_TRUE(face.splitCheating());
    EXPECT_TRUE(mic.splitCheating());
    // The piece's pictures were set aside under the piece number; the video is made from them.
    const QString piece = faceFolder + "-0001";
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(FFMPEG::videoLocation(piece)); }));
    EXPECT_EQ(countFrames(FFMPEG::videoLocation(piece)), 3) << "img25..img27";
    EXPECT_FALSE(QFileInfo::exists(FFMPEG::videoLocation(micFolder)));
    EXPECT_EQ(QDir(micFolder).entryList(QDir::Files).size(), 4);
}

TEST_F(CheatingTest, EvidenceLeftByACrashIsComposedAndKeptForItsOwnService) {
    // What a killed run leaves in the temporary exam root, through the monitors' own steps where
    // they make it: an open attempt with three pictures, a piece whose composition was cut short
    // (its half-written video beside its pictures), a program attempt folder that got no picture,
    // a sound piece being converted and one whose file is already gone.
    Scheduler::setShared(nullptr);
    QTemporaryDir data;
    UploadJournal& journal = UploadJournal::shared();
    ASSERT_TRUE(journal.open(data.path()));
    struct Close {
        ~Close() { UploadJournal::shared().close(); }
    } close;
    const QByteArray oldService = qgetenv("ZELVAN_SERVICE_URL");
    qputenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:1/exam-service/");

    Monitor::Cheating face(Kind::visual), program(Kind::program);
    for (int i = 0; i < 3; ++i) {
        face.startCheating();
        writePicture(face.currentImagePath(), Qt::green);
    }
    program.startCheating();
    program.folder();
    const QString recordings = GlobalConstants::recordingsFolder("Cheating Event");
    const QString cut = recordings + "/face9-0002";
    writePicture(cut + "/img25.jpg", Qt::red);
    writePicture(cut + "/img26.jpg", Qt::blue);
    test::writeFile(FFMPEG::videoLocation(cut), "half a video");
    EvidenceRecovery::notePiece(cut, "Face_cheat_4711_0002.mp4");
    const QString sound = recordings + "/mic1/piece1/Audio_cheat_EVT_11.wav";
    test::writeFile(sound, "RIFF sound");
    EvidenceRecovery::noteFile(sound, Router::Notification::Upload::audio(sound));
    const QString gone = recordings + "/mic1/piece2/Audio_cheat_EVT_12.wav";
    QDir().mkpath(QFileInfo(gone).absolutePath());
    EvidenceRecovery::noteFile(gone, Router::Notification::Upload::audio(gone));

    // The next start, against another service: everything leaves the root before it goes.
    ASSERT_EQ(EvidenceRecovery::collect(), 5);
    ASSERT_TRUE(QDir(GlobalConstants::tempExamRootPath()).removeRecursively());
    qputenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:1/another-service/");
    EXPECT_EQ(EvidenceRecovery::composeAndSend(), 5);
    auto notes = [&] {
        int n = 0;
        for (QDirIterator it(journal.piecesFolder(), {EvidenceRecovery::kNoteName}, QDir::Files | QDir::Hidden,
                             QDirIterator::Subdirectories);
             it.hasNext(); it.next())
            ++n;
        return n;
    };
    // (Uploads an earlier test left running may be recorded too: only the pieces' count.)
    auto recovered = [&] {
        QList<UploadJournal::Entry> out;
        for (const UploadJournal::Entry& e : journal.entries())
            if (e.route.body && e.route.body->files && e.route.body->files->first().url &&
                e.route.body->files->first().url->startsWith(journal.piecesFolder() + "/"))
                out << e;
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return recovered().size() == 3 && notes() == 0; }))
        << recovered().size() << " records, " << notes() << " notes\n"
        << test::readFile(Logger::shared().path()).right(1500).toStdString();
    std::map<QString, QString> files;  // upload name -> file
    for (const UploadJournal::Entry& e : recovered()) {
        EXPECT_EQ(e.owner.service, "http://127.0.0.1:1/exam-service/");
        EXPECT_EQ(e.owner.eventCode, "EVT");
        const HTTPBody::File& f = e.route.body->files->first();
        EXPECT_TRUE(f.url->startsWith(journal.piecesFolder() + "/")) << f.url->toStdString();
        files[f.fileName] = *f.url;
    }
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(countFrames(files["Face_cheat_4711_0001.mp4"]), 2) << "img25, img26: img24 is the title frame's place";
    EXPECT_EQ(countFrames(files["Face_cheat_4711_0002.mp4"]), 2);
    EXPECT_EQ(test::readFile(files["Audio_cheat_EVT_11.wav"]), "RIFF sound");
    // Only the three uploads' folders are left.
    EXPECT_EQ(QDir(journal.piecesFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 3);

    // Answered, each takes its files and folders with it.
    for (const UploadJournal::Entry& e : recovered()) journal.remove(e.id);
    EXPECT_EQ(QDir(journal.piecesFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList());
    if (oldService.isNull()) qunsetenv("ZELVAN_SERVICE_URL");
    else qputenv("ZELVAN_SERVICE_URL", oldService);
}
