// Evidence files with the real ffmpeg and OpenSSL programs: composition, recompression and the
// scrambled copy, WAV conversion, overlay, answer conversions, encryption, the title frame.
#include "MonitoringTestSupport.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Cryptography.h"
#include "monitoring/ExamServices.h"
#include "monitoring/FFMPEG.h"
#include "monitoring/TitleFrame.h"
#include "server/Network.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontMetricsF>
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

TEST_F(EvidenceTest, ToolThatDoesNotWorkKeepsThePicturesAndComposesOnceItWorksAgain) {
    // Missing, failing even on its version query, or not startable: the completion hears at once
    // that there is no video, the pictures stay, the end of the exam counts the composition as
    // owed and the log names the fault once however often it is met; once the tool works again
    // the composition runs again and makes the video.
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    test::fresh<Network::Que>();
    const QString bogus = path("bogus-ffmpeg");
    writeFile(bogus, QByteArray("\x01\x02 not an executable format"));
    QFile::setPermissions(bogus, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    struct Case {
        const char* name;
        QString program;
        const char* logLine;
    };
    const Case cases[] = {{"missing", "/nonexistent/ffmpeg", "Video tool missing: "},
                          {"failing", "/bin/false", "Video tool failed with exit status 1"},
                          {"unstartable", bogus, "Command Error: "}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FFMPEG::toolFault().reset();
        const qint64 logStart = QFile(Logger::shared().path()).size();
        auto logSince = [&] { return readFile(Logger::shared().path()).mid(int(logStart)); };
        const QString folder = makePiece(QStringLiteral("face9%1").arg(++n), 25, 3, false);
        ::setenv("ZELVAN_FFMPEG", c.program.toUtf8().constData(), 1);
        JobResult r;
        FFMPEG(folder).makeVideo("x.mp4", collect(r));
        ASSERT_TRUE(waitFor([&] { return r.done; }, 60000, &clock));
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
        EXPECT_EQ(FFMPEG::compositionsInFlight(), 1) << "the end of the exam waits for it";
        // Each attempt that fails sets the next one's timer: back to as many timers as before.
        const std::size_t timers = clock.pendingTimers();
        ASSERT_GT(timers, 0u);
        for (int i = 0; i < 3; ++i) {
            clock.advance(FFMPEG::retryInterval);
            ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == timers; }, 60000, &clock))
                << "attempt " << i + 2 << " failed and waits for the next";
        }
        EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
        EXPECT_EQ(logSince().count(c.logLine), 1) << logSince().toStdString();

        ::unsetenv("ZELVAN_FFMPEG");
        clock.advance(FFMPEG::retryInterval);
        ASSERT_TRUE(waitFor([&] { return !QFileInfo::exists(folder); }, 60000, &clock)) << "composed at last";
        EXPECT_TRUE(QFileInfo::exists(FFMPEG::videoLocation(folder)));
        EXPECT_EQ(FFMPEG::compositionsInFlight(), 0);
        EXPECT_EQ(logSince().count("Video tool works again"), 1) << logSince().toStdString();
    }
    test::fresh<Network::Que>();
    Scheduler::setShared(nullptr);
}

TEST_F(EvidenceTest, PicturesForVideosHaveEvenHeights) {
    // 900 wide from a 640x480 camera is 675 high and from a 1280x800 screen 562.5: libx264 takes
    // neither an odd height nor an odd width, so every picture made for a video is rounded down.
    struct Case {
        QSize source;
        int width;
        QSize expected;
    };
    const Case cases[] = {{{640, 480}, 900, {900, 674}},  {{1280, 800}, 900, {900, 562}},
                          {{1920, 1080}, 900, {900, 506}}, {{1280, 720}, 200, {200, 112}},
                          {{641, 479}, 901, {900, 672}}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(FFMPEG::videoPictureSize(c.source, c.width), c.expected);
        QImage camera(c.source, QImage::Format_RGB32);
        camera.fill(QColor(230, 230, 40));
        const QImage picture = FFMPEG::scaledForVideo(camera, c.width);
        ASSERT_EQ(picture.size(), c.expected);

        // A first piece: the title frame asked for at the camera's proportional size (odd) and
        // three pictures; the composed video has the pictures' even size.
        const QString folder = path(QStringLiteral("recordings/face%1").arg(++n));
        QDir().mkpath(folder);
        for (int i = 25; i < 28; ++i) picture.save(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), "JPG");
        const QSize proportional(c.width, c.source.height() * c.width / c.source.width());
        const QString title = TitleFrame::write(folder, proportional, TitleFrame::label("Face_cheat_", n));
        ASSERT_FALSE(title.isEmpty());
        EXPECT_EQ(QImage(title).size(), c.expected) << "the title frame is even too";
        JobResult r;
        FFMPEG(folder).makeVideo("Face_cheat_4711_0001.mp4", collect(r));
        ASSERT_TRUE(waitFor([&] { return r.done; }));
        ASSERT_TRUE(r.value.has_value()) << "libx264 refused the pictures";
        EXPECT_EQ(probe(*r.value, "v:0", "width").toInt(), c.expected.width());
        EXPECT_EQ(probe(*r.value, "v:0", "height").toInt(), c.expected.height());
        EXPECT_EQ(countFrames(*r.value), 5 + 3);
    }
}

TEST_F(EvidenceTest, FailedCompositionIsLoggedAndKeepsThePictures) {
    // Pictures of odd height (not made for a video): the tool refuses them while it works (its
    // version query answers), so the composition is not run again.
    const QString folder = path("recordings/face11");
    for (int i = 25; i < 28; ++i)
        writePicture(QDir(folder).filePath(QStringLiteral("img%1.jpg").arg(i)), Qt::red, QSize(900, 675));
    JobResult r;
    FFMPEG(folder).makeVideo("Face_cheat_4711_0011.mp4", collect(r));
    ASSERT_TRUE(waitFor([&] { return r.done; }));
    EXPECT_FALSE(r.value.has_value());
    EXPECT_FALSE(QFileInfo::exists(FFMPEG::videoLocation(folder))) << "no broken video is left for upload";
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
    EXPECT_TRUE(readFile(Logger::shared().path()).contains("Video composition failed, pictures kept: " + folder));
    EXPECT_EQ(FFMPEG::compositionsInFlight(), 0);
}

TEST_F(EvidenceTest, FailedReplacementKeepsTheOldFile) {
    // The replacement is missing or cannot take the file's place: the old file stays as it was.
    // A good replacement takes its place in one step.
    enum Replacement { good, missing, folder };
    const std::pair<Replacement, bool> cases[] = {{missing, false}, {folder, false}, {good, true}};
    for (const auto& [kind, succeeds] : cases) {
        SCOPED_TRACE(int(kind));
        const QString target = path("pictures/img25.jpg");
        const QString replacement = path("pictures/NEW.jpg");
        writeFile(target, "old picture");
        if (kind == good) writeFile(replacement, "new picture");
        if (kind == folder) QDir().mkpath(replacement + "/inside");
        QString error;
        EXPECT_EQ(FFMPEG::replaceFile(target, replacement, &error), succeeds);
        EXPECT_EQ(bytesOf(target), succeeds ? QByteArray("new picture") : QByteArray("old picture"));
        EXPECT_EQ(error.isEmpty(), succeeds);
        if (succeeds) EXPECT_FALSE(QFileInfo::exists(replacement));
        QDir(path("pictures")).removeRecursively();
    }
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

TEST_F(EvidenceTest, TitleFrameShowsLabelAboveTimeWhereTheLayoutPutsThem) {
    EXPECT_EQ(TitleFrame::label("Program_cheat_", 12345), "Program_cheat_12345");
    EXPECT_EQ(TitleFrame::label("Face_cheat_", 3), "Face_cheat_0003");

    // The frame as it is written for the composer, read back from disk. Each line must cover
    // exactly the ink of its own text (a wrong or missing text, or a line out of place, shows),
    // centred, the time's baseline at h/2 - line height/2 from the bottom edge and the label's
    // baseline 4 points above the top of the time line.
    struct Case {
        QString label;
        QTime time;
        QString timeText;
        QSize size;
    };
    const Case cases[] = {{TitleFrame::label("Face_cheat_", 3), QTime(9, 5, 7), "09:05:07", {900, 506}},
                          {TitleFrame::label("Program_cheat_", 12345), QTime(23, 59, 58), "23:59:58", {900, 674}},
                          {TitleFrame::label("Face_cheat_", 17), QTime(0, 0, 1), "00:00:01", {200, 112}}};
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(20);
    const QFontMetricsF metrics(font);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const QString file = path(QStringLiteral("title%1.jpg").arg(n++));
        ASSERT_TRUE(TitleFrame::make(c.size, c.label, QDateTime(QDate(2026, 1, 2), c.time)).save(file, "JPG", 100));
        const QImage img(file);
        ASSERT_EQ(img.size(), c.size);

        // Rows holding white ink form bands; a band's box is the ink of one line.
        QList<QRect> bands;
        for (int y = 0; y < img.height(); ++y) {
            int l = img.width(), r = -1;
            for (int x = 0; x < img.width(); ++x)
                if (qGray(img.pixel(x, y)) > 128) {
                    l = std::min(l, x);
                    r = std::max(r, x);
                }
            if (r < 0) continue;
            if (bands.isEmpty() || y - bands.last().bottom() > 6)  // an underscore joins its line
                bands.append(QRect(QPoint(l, y), QPoint(r, y)));
            else
                bands.last() = bands.last().united(QRect(QPoint(l, y), QPoint(r, y)));
        }
        ASSERT_EQ(bands.size(), 2) << "label line and time line: " << ::testing::PrintToString(bands);

        const qreal h = c.size.height();
        const qreal timeBaseline = h / 2 + metrics.lineSpacing() / 2;  // from the top edge
        const qreal labelBaseline = timeBaseline - metrics.lineSpacing() - 4;
        auto expectInk = [&](const QRect& band, const QString& text, qreal baseline) {
            const QRectF ink = metrics.tightBoundingRect(text);
            const qreal left = (c.size.width() - metrics.horizontalAdvance(text)) / 2;
            // A band's right and bottom are pixel indices: the last covered pixel.
            EXPECT_NEAR(band.left(), left + ink.left(), 2) << text.toStdString();
            EXPECT_NEAR(band.right(), left + ink.right() - 1, 2) << text.toStdString();
            EXPECT_NEAR(band.top(), baseline + ink.top(), 2) << text.toStdString();
            EXPECT_NEAR(band.bottom(), baseline + ink.bottom() - 1, 2) << text.toStdString();
        };
        expectInk(bands[0], c.label, labelBaseline);
        expectInk(bands[1], c.timeText, timeBaseline);
        EXPECT_EQ(qGray(img.pixel(2, 2)), 0);
        EXPECT_EQ(qGray(img.pixel(c.size.width() - 3, c.size.height() - 3)), 0);
    }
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
    settle(&clock);
    EXPECT_EQ(clock.pendingTimers(), 1u) << "still checking every 2 s, not composing";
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
    for (const char* name : {"submit", "5min_alert", "beep_sound"}) {
        const QString file = QtSoundPlayer::soundFile(name);
        ASSERT_FALSE(file.isEmpty()) << name;
        EXPECT_EQ(probe(file, "a:0", "codec_name"), "pcm_s16le");
        EXPECT_GT(probe(file, "a:0", "duration").toDouble(), 0.2);
    }
    EXPECT_TRUE(QtSoundPlayer::soundFile("no-such-sound").isEmpty());
}

TEST_F(EvidenceTest, QtSoundPlayerDecodesEachSoundAndReportsAMissingOne) {
    // Each warning sound is decoded by the player itself (a format it cannot read would fail
    // here, with a log line), whatever audio output the machine has; a new sound replaces the
    // one still playing; an unknown name is logged and leaves nothing playing.
    QtSoundPlayer player;
    EXPECT_EQ(player.state(), QtSoundPlayer::State::none);
    for (const char* name : {"submit", "5min_alert", "beep_sound"}) {
        SCOPED_TRACE(name);
        player.play(name);
        ASSERT_TRUE(waitFor([&] { return player.state() != QtSoundPlayer::State::loading; }, 10000));
        EXPECT_EQ(player.state(), QtSoundPlayer::State::ready);
    }
    EXPECT_FALSE(readFile(Logger::shared().path()).contains("Sound could not be played"));
    player.play("no-such-sound");
    EXPECT_EQ(player.state(), QtSoundPlayer::State::none);
    EXPECT_TRUE(readFile(Logger::shared().path()).contains("Sound not found: no-such-sound"));
}
