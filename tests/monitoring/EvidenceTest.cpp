// Evidence files with the real ffmpeg and OpenSSL programs: composition, recompression and the
// scrambled copy, WAV conversion, overlay, answer conversions, encryption, the title frame.
#include "MonitoringTestSupport.h"
#include "support/TestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Cryptography.h"
#include "monitoring/ExamServices.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/TitleFrame.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct JobResult {
    bool done = false;
    std::optional<QString> value;
};

FFMPEG::Completion collect(JobResult& r) {
    return [&r](std::optional<QString> v) {
        r.value = std::move(v);
        r.done = true;
    };
}

// Mean brightness (0..255) of a decoded frame.
double frameBrightness(const QString& video, int index, const QString& scratch) {
    const QString png = QDir(scratch).filePath(QStringLiteral("frame%1.png").arg(index));
    runTool("ffmpeg", {"-v", "error", "-y", "-i", video, "-vf", QStringLiteral("select=eq(n\\,%1)").arg(index),
                       "-vframes", "1", png});
    QImage img(png);
    if (img.isNull()) return -1;
    double sum = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += qGray(img.pixel(x, y));
    return sum / (img.width() * img.height());
}

class EvidenceTest : public ::testing::Test {
protected:
    void SetUp() override { useEvent(); }
    QTemporaryDir dir;
    QString path(const QString& rel) const { return QDir(dir.path()).filePath(rel); }
    QString makePiece(const QString& name, int first, int count, bool title) {
        const QString folder = path("recordings/" + name);
        for (int i = first; i < first + count; ++i)
            writePicture(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), QColor(230, 230, 40));
        if (title) TitleFrame::write(folder, QSize(160, 120), TitleFrame::label("Face_cheat_", 1));
        return folder;
    }
};

}  // namespace

TEST_F(EvidenceTest, ComposeRulesFollowPictureCountAndTitleFrame) {
    struct Case {
        int pictures;
        bool title;
        QString rate;
        int frames;       // title copies + the pictures from the start number on
        bool firstIsTitle;
    };
    // 10 pictures + title: 1 fps from img20 (5 title frames). 40 + title: 5 fps from img0 (25).
    // Without a title frame the piece starts at img25: the attempt's img24 is not part of it.
    const Case cases[] = {{10, true, "1/1", 5 + 10, true}, {40, true, "5/1", 25 + 40, true},
                          {7, false, "1/1", 6, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const int first = c.title ? 25 : 24;
        const QString folder = makePiece(QStringLiteral("face%1").arg(++n), first, c.pictures, c.title);
        JobResult r;
        FFMPEG(folder).makeVideo("Face_cheat_4711_0001.mp4", collect(r));
        ASSERT_TRUE(waitFor([&] { return r.done; }));
        ASSERT_TRUE(r.value.has_value());
        EXPECT_EQ(*r.value, FFMPEG::videoLocation(folder));
        EXPECT_EQ(QFileInfo(*r.value).fileName(), QStringLiteral("face%1.mp4").arg(n));
        EXPECT_FALSE(QFileInfo::exists(folder)) << "the images folder goes after a successful compose";
        EXPECT_EQ(probe(*r.value, "v:0", "codec_name"), "h264");
        EXPECT_EQ(probe(*r.value, "v:0", "r_frame_rate"), c.rate);
        EXPECT_EQ(countFrames(*r.value), c.frames);
        const double first0 = frameBrightness(*r.value, 0, dir.path());
        if (c.firstIsTitle)
            EXPECT_LT(first0, 60) << "the title frame (black) comes first";
        else
            EXPECT_GT(first0, 150) << "a piece without title starts with a picture";
        EXPECT_GT(frameBrightness(*r.value, c.frames - 1, dir.path()), 150);
    }
}

TEST_F(EvidenceTest, FolderWithoutPicturesMakesNoVideoButCompletes) {
    const QString folder = path("recordings/system2");
    QDir().mkpath(folder);
    JobResult r;
    FFMPEG(folder).makeVideo("Program_cheat_4711_0002.mp4", collect(r));
    ASSERT_TRUE(waitFor([&] { return r.done; }));
    EXPECT_FALSE(r.value.has_value());
    EXPECT_FALSE(QFileInfo::exists(FFMPEG::videoLocation(folder)));
}

TEST_F(EvidenceTest, FailingToolKeepsTheImagesFolder) {
    const QString folder = makePiece("face9", 25, 3, false);
    ::setenv("ZELVAN_FFMPEG", "/nonexistent/ffmpeg", 1);
    JobResult missing;
    FFMPEG(folder).makeVideo("x.mp4", collect(missing));
    ASSERT_TRUE(waitFor([&] { return missing.done; }));
    ::unsetenv("ZELVAN_FFMPEG");
    EXPECT_FALSE(missing.value.has_value());
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);

    // A tool that exits with a non-zero status.
    ::setenv("ZELVAN_FFMPEG", "/bin/false", 1);
    JobResult broken;
    FFMPEG(folder).makeVideo("x.mp4", collect(broken));
    ASSERT_TRUE(waitFor([&] { return broken.done; }));
    ::unsetenv("ZELVAN_FFMPEG");
    EXPECT_FALSE(broken.value.has_value());
    EXPECT_TRUE(QFileInfo::exists(QDir(folder).filePath("img26.jpg")));

    // A program that cannot be started: the job fails with one log line.
    const QString bogus = path("bogus-ffmpeg");
    writeFile(bogus, QByteArray("\x01\x02 not an executable format"));
    QFile::setPermissions(bogus, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    ::setenv("ZELVAN_FFMPEG", bogus.toUtf8().constData(), 1);
    JobResult unstartable;
    FFMPEG(folder).makeVideo("x.mp4", collect(unstartable));
    ASSERT_TRUE(waitFor([&] { return unstartable.done; }));
    ::unsetenv("ZELVAN_FFMPEG");
    EXPECT_FALSE(unstartable.value.has_value());
    EXPECT_TRUE(readFile(Logger::shared().path()).contains("Command Error: "));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
}

TEST_F(EvidenceTest, ComposeArgumentsAreExact) {
    const QStringList args = FFMPEG::composeArguments("/r/face3", FFMPEG::plan(10, true), "/r/face3.mp4");
    EXPECT_EQ(args, QStringList({"-y", "-framerate", "1", "-start_number", "20", "-i", "/r/face3/img%0d.jpg", "-c:v",
                                 "libx264", "-crf", "28", "/r/face3.mp4"}));
    EXPECT_EQ(FFMPEG::fixedArguments(), QStringList({"-nostats", "-loglevel", "0"}));
    EXPECT_EQ(FFMPEG::plan(15, false).frameRate, "1");
    EXPECT_EQ(FFMPEG::plan(16, false).frameRate, "5");
    EXPECT_EQ(FFMPEG::plan(16, false).startNumber, 25);
}

TEST_F(EvidenceTest, RecompressInPlaceAndScrambledCopies) {
    const QString original = testMedia("faces/messi5.jpg");
    const QString a = path("recordings/face3/img25.jpg");
    const QString b = path("recordings/system1/img25.jpg");
    for (const QString& p : {a, b}) {
        QDir().mkpath(QFileInfo(p).absolutePath());
        ASSERT_TRUE(QFile::copy(original, p));
    }
    const qint64 before = QFileInfo(a).size();

    JobResult plain;
    FFMPEG(a).recompressJPEG(false, collect(plain));
    ASSERT_TRUE(waitFor([&] { return plain.done; }));
    EXPECT_FALSE(plain.value.has_value());
    EXPECT_LT(QFileInfo(a).size(), before);
    EXPECT_FALSE(QImage(a).isNull());
    EXPECT_EQ(QDir(QFileInfo(a).absolutePath()).entryList(QDir::Files), QStringList{"img25.jpg"});

    // Two monitors' pictures of the same name: each copy lands in a folder of its own.
    JobResult ca, cb;
    FFMPEG(a).recompressJPEG(true, collect(ca));
    FFMPEG(b).recompressJPEG(true, collect(cb));
    ASSERT_TRUE(waitFor([&] { return ca.done && cb.done; }));
    ASSERT_TRUE(ca.value && cb.value);
    EXPECT_NE(*ca.value, *cb.value);
    for (auto [copy, source] : {std::pair{*ca.value, a}, std::pair{*cb.value, b}}) {
        EXPECT_EQ(QFileInfo(copy).fileName(), "img25.jpg");
        EXPECT_EQ(QFileInfo(QFileInfo(copy).absolutePath()).absolutePath(), path("recordings"));
        const QByteArray scrambled = bytesOf(copy);
        EXPECT_NE(scrambled.left(10), bytesOf(source).left(10));
        EXPECT_EQ(Cryptography::scramble(scrambled), bytesOf(source)) << "scrambling twice restores the bytes";
    }
    FFMPEG::removeScrambledCopy(*ca.value);
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(*ca.value).absolutePath()));
}

TEST_F(EvidenceTest, ScramblerTouchesOnlyTheFirstTenBytes) {
    const QByteArray data = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray once = Cryptography::scramble(data, 0x5A);
    EXPECT_EQ(static_cast<unsigned char>(once[0]), 0x5A);
    EXPECT_EQ(static_cast<unsigned char>(once[9]), 0x99 ^ 0x5A);
    EXPECT_EQ(once.mid(10), data.mid(10));
    EXPECT_EQ(Cryptography::scramble(once, 0x5A), data);
    ::setenv("ZELVAN_SCRAMBLE_MASK", "0x21", 1);
    EXPECT_EQ(static_cast<unsigned char>(Cryptography::scramble(data)[0]), 0x21);
    ::unsetenv("ZELVAN_SCRAMBLE_MASK");
}

TEST_F(EvidenceTest, WavBecomesSixteenBitEightKilohertzMonoInPlace) {
    const QString wav = path("recordings/mic1/piece.wav");
    QDir().mkpath(QFileInfo(wav).absolutePath());
    ASSERT_TRUE(QFile::copy(testMedia("audio/room-then-speech.wav"), wav));
    JobResult r;
    FFMPEG(wav).convertWav(collect(r));
    ASSERT_TRUE(waitFor([&] { return r.done; }));
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(*r.value, wav);
    EXPECT_EQ(probe(wav, "a:0", "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe(wav, "a:0", "sample_rate"), "8000");
    EXPECT_EQ(probe(wav, "a:0", "channels"), "1");
    EXPECT_EQ(QDir(QFileInfo(wav).absolutePath()).entryList(QDir::Files), QStringList{"piece.wav"});
}

TEST_F(EvidenceTest, OverlayWritesAUniquePictureAndCleansUp) {
    QDir().mkpath(path("screen"));
    JobResult r1, r2;
    QSize size1, size2;
    auto start = [&](const QString& tag, JobResult& r, QSize& size) {
        const QString snapshot = path("screen/snap" + tag + ".png");
        const QString shot = path("screen/shot" + tag + ".png");
        QImage s(320, 100, QImage::Format_RGB32);
        s.fill(Qt::white);
        s.save(snapshot);
        QImage f(320, 240, QImage::Format_RGB32);
        f.fill(Qt::blue);
        f.save(shot);
        FFMPEG(snapshot).overlay(shot, 40, 320, 240, [&r, &size](std::optional<QString> out) {
            if (out) size = QImage(*out).size();  // read inside the completion
            r.value = out;
            r.done = true;
        });
    };
    start("1", r1, size1);
    start("2", r2, size2);
    ASSERT_TRUE(waitFor([&] { return r1.done && r2.done; }));
    ASSERT_TRUE(r1.value && r2.value);
    EXPECT_NE(*r1.value, *r2.value);
    EXPECT_EQ(size1, QSize(320, 240));
    EXPECT_EQ(size2, QSize(320, 240));
    EXPECT_TRUE(QDir(path("screen")).entryList(QDir::Files).isEmpty()) << "inputs and output are deleted";
}

TEST_F(EvidenceTest, AnswerRecordingsConvertToMp3AndMp4) {
    const QString wav = path("answers/q1.wav");
    QDir().mkpath(QFileInfo(wav).absolutePath());
    ASSERT_TRUE(QFile::copy(testMedia("audio/mic-check.wav"), wav));
    JobResult mp3;
    FFMPEG(wav).convertToMp3("question_7", collect(mp3));
    ASSERT_TRUE(waitFor([&] { return mp3.done; }));
    ASSERT_TRUE(mp3.value.has_value());
    EXPECT_EQ(*mp3.value, path("answers/question_7.mp3"));
    EXPECT_EQ(probe(*mp3.value, "a:0", "codec_name"), "mp3");

    const QString movie = path("answers/cam.mp4");
    runTool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", movie});
    JobResult mp4;
    FFMPEG(movie).convertToMp4("../escape", collect(mp4));
    ASSERT_TRUE(waitFor([&] { return mp4.done; }));
    ASSERT_TRUE(mp4.value.has_value());
    EXPECT_EQ(QFileInfo(*mp4.value).absolutePath(), path("answers")) << "a name never leaves the folder";
    EXPECT_EQ(probe(*mp4.value, "v:0", "codec_name"), "h264");
}

TEST_F(EvidenceTest, EncryptedFileDecryptsWithOpenSSL) {
    struct Case {
        QByteArray plain;
        QString code;
        qint64 encryptedSize;
    };
    const Case cases[] = {
        {QByteArray("0123456789abcdef"), "ABCDEFGHIJKLMNOPQRST", 32},  // a whole extra block; key = first 16 bytes
        {QByteArray("exam answers\n"), "EV12", 16},                     // short code: zero-filled key
        {QByteArray(), "EV12", 16},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const QString plainPath = path(QStringLiteral("files/answers%1.pdf").arg(n++));
        writeFile(plainPath, c.plain);
        const QString out = Cryptography::encryptFile(plainPath, c.code);
        EXPECT_EQ(out, plainPath + ".aes");
        EXPECT_FALSE(QFileInfo::exists(plainPath));
        EXPECT_EQ(QFileInfo(out).size(), c.encryptedSize);
        const QByteArray keyHex = Cryptography::keyFromEventCode(c.code).toHex();
        const QString decrypted = plainPath + ".dec";
        ASSERT_TRUE(runTool("openssl", {"enc", "-d", "-aes-128-cbc", "-K", QString::fromLatin1(keyHex), "-iv",
                                        QString(32, '0'), "-in", out, "-out", decrypted}));
        EXPECT_EQ(bytesOf(decrypted), c.plain);
    }
    EXPECT_EQ(Cryptography::keyFromEventCode("EV12"), QByteArray("EV12") + QByteArray(12, '\0'));
}

TEST_F(EvidenceTest, EncryptionFailureKeepsThePlainFile) {
    EXPECT_EQ(Cryptography::encryptFile(path("missing.pdf"), "EV"), path("missing.pdf"));
    // A target that cannot be written: a folder stands where the encrypted file would go.
    const QString plainPath = path("blocked.pdf");
    writeFile(plainPath, "data");
    QDir().mkpath(plainPath + ".aes");
    EXPECT_EQ(Cryptography::encryptFile(plainPath, "EV"), plainPath);
    EXPECT_TRUE(QFileInfo::exists(plainPath));
    // The current event's code is the key by default.
    useEvent("Final Exam", "CODE-FROM-EVENT");
    writeFile(path("doc.txt"), "x");
    const QString out = Cryptography::encryptFile(path("doc.txt"));
    EXPECT_EQ(bytesOf(out), *Cryptography::encrypt("x", Cryptography::keyFromEventCode("CODE-FROM-EVENT")));
}

TEST_F(EvidenceTest, TitleFrameCentresLabelAboveTime) {
    const QSize size(900, 506);
    const QImage img = TitleFrame::make(size, TitleFrame::label("Face_cheat_", 3),
                                        QDateTime(QDate(2026, 1, 2), QTime(9, 5, 7)));
    ASSERT_EQ(img.size(), size);
    if (const char* keep = std::getenv("ZELVAN_KEEP_TITLE")) img.save(keep);
    EXPECT_EQ(TitleFrame::label("Program_cheat_", 12345), "Program_cheat_12345");
    EXPECT_EQ(TitleFrame::label("Face_cheat_", 3), "Face_cheat_0003");
    // Rows holding white text form two bands (an underscore's own rows join the line above it);
    // each band is centred horizontally.
    QList<QPair<int, int>> bands, spans;
    for (int y = 0; y < size.height(); ++y) {
        int l = size.width(), r = -1;
        for (int x = 0; x < size.width(); ++x)
            if (qGray(img.pixel(x, y)) > 128) {
                l = std::min(l, x);
                r = std::max(r, x);
            }
        if (r < 0) continue;
        if (bands.isEmpty() || y - bands.last().second > 6) {
            bands.append({y, y});
            spans.append({l, r});
        }
        bands.last().second = y;
        spans.last().first = std::min(spans.last().first, l);
        spans.last().second = std::max(spans.last().second, r);
    }
    ASSERT_EQ(bands.size(), 2) << "label line and time line: " << ::testing::PrintToString(bands);
    for (auto s : spans) EXPECT_NEAR((s.first + s.second) / 2.0, size.width() / 2.0, 4);
    // The time sits just below the middle, the label above it with a small gap.
    EXPECT_GT(bands[1].second, size.height() / 2);
    EXPECT_LT(bands[1].first, size.height() / 2 + 20);
    EXPECT_LT(bands[0].second, bands[1].first);
    EXPECT_LT(bands[1].first - bands[0].second, 20);
    EXPECT_EQ(qGray(img.pixel(5, 5)), 0);
}

TEST_F(EvidenceTest, ComposeWaitsEveryTwoSecondsForMissingTitleCopies) {
    // A title copy that cannot be written (a folder stands in its place) holds the compose back
    // until the picture is there; the waiting runs on the (virtual) main-queue clock.
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    const QString folder = makePiece("face5", 25, 3, true);
    const QString blocked = QDir(folder).filePath("img22.jpg");
    QDir().mkpath(blocked);
    JobResult r;
    FFMPEG(folder).makeVideo("Face_cheat_4711_0005.mp4", collect(r));
    clock.advance(std::chrono::seconds(5));
    waitFor([] { return false; }, 200, &clock);
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(QFileInfo::exists(FFMPEG::videoLocation(folder)));

    QDir(blocked).removeRecursively();
    QFile::copy(QDir(folder).filePath("img23.jpg"), blocked);
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(waitFor([&] { return r.done; }, 60000, &clock));
    Scheduler::setShared(nullptr);
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(countFrames(*r.value), 5 + 3);
}

TEST_F(EvidenceTest, SoundResourcesArePlayableFiles) {
    for (const char* name : {"submit", "5min_alert"}) {
        const QString file = QtSoundPlayer::soundFile(name);
        ASSERT_FALSE(file.isEmpty()) << name;
        EXPECT_EQ(probe(file, "a:0", "codec_name"), "pcm_s16le");
        EXPECT_GT(probe(file, "a:0", "duration").toDouble(), 0.2);
    }
    EXPECT_TRUE(QtSoundPlayer::soundFile("no-such-sound").isEmpty());
}

TEST_F(EvidenceTest, QtSoundPlayerPlaysWithoutAnAudioDevice) {
    // Whatever audio output the machine has (none in CI), playing never blocks or fails loudly.
    QtSoundPlayer player;
    player.play("submit");
    player.play("5min_alert");
    player.play("no-such-sound");
    waitFor([] { return false; }, 300);
    SUCCEED();
}
