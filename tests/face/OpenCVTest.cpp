// The face engine against the real models and the real test pictures.

#include "face/OpenCV.h"
#include "FaceTestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <QFile>
#include <QLineF>
#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// Every step-th frame of a camera stand-in video, as the camera delivers frames (32-bit, BGRA
// bytes in memory).
QList<QImage> videoFrames(const QString& file, int step) {
    // Opens the video through the FFmpeg backend; the path is encoded with the file system's
    // encoding so that non-ASCII paths reach OpenCV unchanged.
    cv::VideoCapture video(QFile::encodeName(testMedia("camera/" + file)).toStdString(), cv::CAP_FFMPEG);
    QList<QImage> frames;
    cv::Mat bgr;
    // grab() steps over every frame, but only every step-th one is decoded by retrieve(), so a
    // step of 50 keeps frames 0, 50, 100 and so on. A frame that fails to decode is skipped.
    for (int i = 0; video.grab(); ++i) {
        if (i % step != 0 || !video.retrieve(bgr))
            continue;
        QImage frame(bgr.cols, bgr.rows, QImage::Format_RGB32);
        // This cv::Mat wraps the QImage's own buffer with its line stride, so cvtColor writes the
        // BGRA bytes straight into the frame. On little-endian machines that byte order is the
        // layout of Format_RGB32.
        cv::Mat bgra(frame.height(), frame.width(), CV_8UC4, frame.bits(), std::size_t(frame.bytesPerLine()));
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        // The QImage owns the converted pixels, so they survive when bgr is reused for the next
        // frame.
        frames.push_back(frame);
    }
    return frames;
}

// Fixture for every engine test. It loads the bundled models only when none are loaded, so a test
// that unloaded or broke them is followed by a fresh load in the next test's SetUp.
class FaceEngine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!OpenCV::modelsLoaded()) {
            QString error;
            // A failed load stops the test and prints the error text the engine returned.
            ASSERT_TRUE(OpenCV::loadModels(yunetModel(), sfaceModel(), &error)) << error.toStdString();
        }
    }
};

// ---- face count ----

struct CountCase {
    const char* file;
    int faces;
};

// One test runs for each listed picture, each with the number of faces the engine must report.
class FaceCount : public FaceEngine, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FaceCount, MatchesTheListedNumberOfFaces) {
    const QImage image = facePicture(GetParam().file);
    ASSERT_FALSE(image.isNull()) << GetParam().file;
    EXPECT_EQ(OpenCV::detectFaceCount(image), GetParam().faces);
}

// The table includes pictures with zero faces, so false detections are caught as well as missed
// faces.
INSTANTIATE_TEST_SUITE_P(TestPictures, FaceCount,
                         ::testing::Values(CountCase{"astronaut.png", 1}, CountCase{"camera.png", 1},
                                           CountCase{"chelsea.png", 0}, CountCase{"grace_hopper.jpg", 1},
                                           CountCase{"messi5.jpg", 1}, CountCase{"baboon.jpg", 0},
                                           CountCase{"fruits.jpg", 0}, CountCase{"227943776_1.jpg", 1},
                                           CountCase{"230501201_1.jpg", 1},
                                           CountCase{"Cascade_Classifier_Tutorial_Result_Haar.jpg", 1},
                                           CountCase{"Cascade_Classifier_Tutorial_Result_LBP.jpg", 1},
                                           CountCase{"inpaint_result.jpg", 3},
                                           CountCase{"Template_Matching_Original_Image.jpg", 2}));

TEST_F(FaceEngine, EveryPixelFormatIsConvertedToTheSamePicture) {
    // The reference detection runs on RGB32, the layout that every other format is compared
    // against.
    const QImage astronaut = facePicture("astronaut.png").convertToFormat(QImage::Format_RGB32);
    const QList<OpenCV::Face> reference = OpenCV::detectFaces(astronaut);
    ASSERT_EQ(reference.size(), 1);
    // Exact 8-bit colour layouts: the very same picture reaches the detector.
    for (QImage::Format format :
         {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB888,
          QImage::Format_BGR888, QImage::Format_RGBA8888, QImage::Format_RGBX8888,
          QImage::Format_RGBA8888_Premultiplied, QImage::Format_RGBA64}) {
        // Each exact 8-bit layout, and the 16-bit-per-channel RGBA64, must give a bit-identical
        // box and score, so the engine's conversion must produce the same pixels for all of them.
        const QList<OpenCV::Face> faces = OpenCV::detectFaces(astronaut.convertToFormat(format));
        ASSERT_EQ(faces.size(), 1) << "format " << format;
        EXPECT_EQ(faces[0].box, reference[0].box) << "format " << format;
        EXPECT_EQ(faces[0].score, reference[0].score) << "format " << format;
    }
    // Reduced colour still converts.
    for (QImage::Format format : {QImage::Format_Grayscale8, QImage::Format_Indexed8, QImage::Format_RGB16})
        EXPECT_EQ(OpenCV::detectFaceCount(astronaut.convertToFormat(format)), 1) << "format " << format;
    // Half-transparent pixels count with their premultiplied colour.
    QImage halfTransparent = astronaut.convertToFormat(QImage::Format_ARGB32);
    // Sets every alpha to 0x80 and keeps the colour, which makes the whole picture half
    // transparent.
    for (int y = 0; y < halfTransparent.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(halfTransparent.scanLine(y));
        for (int x = 0; x < halfTransparent.width(); ++x)
            line[x] = (line[x] & 0x00ffffffu) | 0x80000000u;
    }
    // Premultiplying scales each colour by its alpha. reinterpretAsFormat then ignores the alpha
    // without touching the bytes, which leaves an opaque, darker copy of the same pixels.
    QImage darker = halfTransparent.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    darker.reinterpretAsFormat(QImage::Format_RGB32);
    const QList<OpenCV::Face> fromAlpha = OpenCV::detectFaces(halfTransparent);
    const QList<OpenCV::Face> fromDarker = OpenCV::detectFaces(darker);
    ASSERT_EQ(fromAlpha.size(), 1);
    ASSERT_EQ(fromDarker.size(), 1);
    // Equal boxes mean that detection saw the half-transparent picture as its premultiplied,
    // darker colours.
    EXPECT_EQ(fromAlpha[0].box, fromDarker[0].box);
    // A fully transparent picture is drawn as black: no face, but not a conversion failure.
    QImage transparent(400, 400, QImage::Format_ARGB32);
    // Fully transparent pixels premultiply to black, which has no face: the count is 0, which
    // differs from the -1 of an unreadable picture.
    transparent.fill(Qt::transparent);
    EXPECT_EQ(OpenCV::detectFaceCount(transparent), 0);
}

// ---- match ----

struct PairCase {
    const char* name;
    // The pictures are built by functions when the test runs, so each case loads its own files and
    // a missing file fails only that case.
    std::function<QImage()> reference;
    std::function<QImage()> candidate;
};

// Gives GoogleTest the case name to print for a failing parameter.
std::ostream& operator<<(std::ostream& os, const PairCase& c) {
    return os << c.name;
}

class SamePerson : public FaceEngine, public ::testing::WithParamInterface<PairCase> {};

TEST_P(SamePerson, Matches) {
    // matchFaces finds a face in each picture and compares the two. Every pair shows one person,
    // with the candidate scaled, cropped, brightened or rotated.
    const OpenCV::MatchResult r = OpenCV::matchFaces(GetParam().reference(), GetParam().candidate());
    EXPECT_TRUE(r.match) << "score " << r.score;
    // The score must reach the cosine threshold and stay at most 1, with a small allowance for
    // rounding in the feature arithmetic.
    EXPECT_GE(r.score, OpenCV::cosineThreshold);
    EXPECT_LE(r.score, 1.0 + 1e-6);
}

// The last lambda turns each case's name field into the generated test name.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SamePerson,
    ::testing::Values(PairCase{"CascadeFrames",
                               [] { return facePicture("Cascade_Classifier_Tutorial_Result_Haar.jpg"); },
                               [] { return facePicture("Cascade_Classifier_Tutorial_Result_LBP.jpg"); }},
                      PairCase{"AstronautHalfSize", [] { return facePicture("astronaut.png"); },
                               [] { return halfSize(facePicture("astronaut.png")); }},
                      PairCase{"AstronautCropped", [] { return facePicture("astronaut.png"); },
                               [] { return centreCrop(facePicture("astronaut.png")); }},
                      PairCase{"AstronautBrighter", [] { return facePicture("astronaut.png"); },
                               [] { return brighter(facePicture("astronaut.png")); }},
                      PairCase{"AstronautRotated", [] { return facePicture("astronaut.png"); },
                               [] { return rotated(facePicture("astronaut.png")); }},
                      PairCase{"ManBRotated", [] { return facePicture("230501201_1.jpg"); },
                               [] { return rotated(facePicture("230501201_1.jpg"), -8); }},
                      PairCase{"GraceHopperBrighterHalf", [] { return facePicture("grace_hopper.jpg"); },
                               [] { return halfSize(brighter(facePicture("grace_hopper.jpg"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaceEngine, DifferentPeopleDoNotMatch) {
    const char* people[] = {"astronaut.png", "grace_hopper.jpg", "227943776_1.jpg", "230501201_1.jpg",
                            "Cascade_Classifier_Tutorial_Result_Haar.jpg"};
    // Every ordered pair of distinct pictures is compared, 20 in all, so both directions of each
    // comparison are checked.
    for (const char* a : people) {
        for (const char* b : people) {
            // Comparing pointers is enough here, because both loops walk the same array.
            if (a == b)
                continue;
            const OpenCV::MatchResult r = OpenCV::matchFaces(facePicture(a), facePicture(b));
            EXPECT_FALSE(r.match) << a << " vs " << b << " score " << r.score;
            EXPECT_GT(r.score, -1.0) << a << " vs " << b; // both faces were found
            // The score itself must stay under cosineThreshold; a false flag alone is not enough.
            EXPECT_LT(r.score, OpenCV::cosineThreshold) << a << " vs " << b;
        }
    }
}

TEST_F(FaceEngine, MatchUsesOnlyTheFirstFaceOfAPictureWithSeveral) {
    const QImage a = facePicture("astronaut.png");
    const QImage b = facePicture("227943776_1.jpg");
    const QImage grid = twoFaceGrid(a, b);
    // Two detections in the grid mean that both people are present in the picture being compared.
    ASSERT_EQ(OpenCV::detectFaceCount(grid), 2);
    const OpenCV::MatchResult withA = OpenCV::matchFaces(a, grid);
    const OpenCV::MatchResult withB = OpenCV::matchFaces(b, grid);
    // Both people are in the picture, but only one of them is compared.
    EXPECT_NE(withA.match, withB.match) << withA.score << " / " << withB.score;
    // Neither result may be the -1 failure score, so the differing flags come from the comparison
    // and not from a failed detection.
    EXPECT_GT(std::min(withA.score, withB.score), -1.0);
}

// ---- failure results and their standard-error lines ----

struct FailureCase {
    const char* name;
    std::function<QImage()> image1;
    std::function<QImage()> image2;
    // The exact standard-error line that is expected, without its newline.
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) {
    return os << c.name;
}

class MatchFailure : public FaceEngine, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MatchFailure, GivesMinusOneWithOneLine) {
    const QImage image1 = GetParam().image1();
    const QImage image2 = GetParam().image2();
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so the failed match must print exactly one
    // line.
    const OpenCV::MatchResult r = OpenCV::matchFaces(image1, image2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Every failure gives the fixed score -1 together with a false decision.
    EXPECT_EQ(r.score, -1.0);
    EXPECT_FALSE(r.match);
    EXPECT_EQ(err, std::string(GetParam().line) + "\n");
}

// The cases show the order of the checks. A missing bitmap in either picture is reported before
// any face search, and image 1 is searched before image 2, so when neither picture has a face the
// reference is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchFailure,
    ::testing::Values(FailureCase{"NoBitmapInBoth", [] { return QImage(); }, [] { return QImage(); },
                                  "Failed to load one of the images."},
                      FailureCase{"NoBitmapInCandidate", [] { return facePicture("astronaut.png"); },
                                  [] { return QImage(); }, "Failed to load one of the images."},
                      FailureCase{"NoBitmapInReferenceFaceFreeCandidate", [] { return QImage(); },
                                  [] { return blank(); }, "Failed to load one of the images."},
                      FailureCase{"NoFaceInReference", [] { return facePicture("fruits.jpg"); },
                                  [] { return facePicture("astronaut.png"); },
                                  "No face detected in image 1."},
                      FailureCase{"NoFaceInEither", [] { return blank(); }, [] { return blank(Qt::black); },
                                  "No face detected in image 1."},
                      FailureCase{"NoFaceInCandidate", [] { return facePicture("astronaut.png"); },
                                  [] { return blank(); }, "No face detected in image 2."},
                      FailureCase{"CatAsCandidate", [] { return facePicture("grace_hopper.jpg"); },
                                  [] { return facePicture("chelsea.png"); }, "No face detected in image 2."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaceEngine, CountOfAPictureWithoutBitmapIsMinusOne) {
    // A null QImage and a picture with zero width both count as having no bitmap, and each gives
    // -1 with the load-failure line.
    for (const QImage& image : {QImage(), QImage(0, 10, QImage::Format_RGB32)}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(OpenCV::detectFaceCount(image), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to load the image.\n");
    }
    // For detectFaces the same input gives an empty list, which looks the same as a picture
    // without faces.
    EXPECT_TRUE(OpenCV::detectFaces(QImage()).isEmpty());
}

// ---- decision rule ----

TEST(FaceDecision, ThresholdIsInclusiveAndNaNNeverMatches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double score;
        int type;
        bool match;
    } cases[] = {
        {0.363, OpenCV::distanceCosine, true},
        {std::nextafter(0.363, 0.0), OpenCV::distanceCosine, false},
        {std::nextafter(0.363, 1.0), OpenCV::distanceCosine, true},
        {1.0, OpenCV::distanceCosine, true},
        {-1.0, OpenCV::distanceCosine, false},
        {nan, OpenCV::distanceCosine, false},
        {1.128, OpenCV::distanceL2, true},
        {std::nextafter(1.128, 2.0), OpenCV::distanceL2, false},
        {0.0, OpenCV::distanceL2, true},
        {nan, OpenCV::distanceL2, false},
    };
    // The boundaries are inclusive. Under cosine distance 0.363 matches and the next lower double
    // does not; under L2 distance 1.128 matches and the next higher double does not, so smaller L2
    // values count as closer. NaN never matches under either type.
    for (const Case& c : cases)
        EXPECT_EQ(OpenCV::isMatch(c.score, c.type), c.match) << c.score << " type " << c.type;
}

// ---- models ----

TEST_F(FaceEngine, CallsWithoutModelsGiveTheFailureResults) {
    const QImage face = facePicture("astronaut.png");
    // Unloading affects only the calls that follow; the next test's SetUp loads the models again.
    OpenCV::unloadForTesting();
    ASSERT_FALSE(OpenCV::modelsLoaded());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OpenCV::detectFaceCount(face), -1);
    const OpenCV::MatchResult r = OpenCV::matchFaces(face, face);
    EXPECT_TRUE(OpenCV::detectFaces(face).isEmpty());
    EXPECT_TRUE(OpenCV::detectFaces(face, OpenCV::Detection::smallFirst).isEmpty());
    // matchFace is given a made-up face with a box, a score and empty landmarks.
    const OpenCV::MatchResult onPicture =
        OpenCV::matchFace(face, face, OpenCV::Face{QRectF(150, 80, 120, 150), 0.9f, {}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.score, -1.0);
    EXPECT_FALSE(r.match);
    EXPECT_EQ(onPicture.score, -1.0);
    EXPECT_FALSE(onPicture.match);
    // Each of the five calls prints the not-loaded line exactly once, including the two
    // detectFaces calls that return an empty list.
    std::string lines;
    for (int i = 0; i < 5; ++i)
        lines += "Face models are not loaded.\n";
    EXPECT_EQ(err, lines);
}

struct BrokenModelCase {
    const char* name;
    // The paths are built from the temporary folder when the test runs, because that folder exists
    // only inside the test.
    std::function<QString(const QString& dir)> yunet;
    std::function<QString(const QString& dir)> sface;
    const char* names; // what the error must name
};

std::ostream& operator<<(std::ostream& os, const BrokenModelCase& c) {
    return os << c.name;
}

class BrokenModels : public FaceEngine, public ::testing::WithParamInterface<BrokenModelCase> {};

TEST_P(BrokenModels, RefusedAndTheEngineGivesFailureResults) {
    QTemporaryDir dir;
    // The garbage file holds plain text, so it exists but cannot be read as a network.
    writeFile(dir.filePath("garbage.onnx"), "this is not a network");
    const QString yunet = GetParam().yunet(dir.path());
    const QString sface = GetParam().sface(dir.path());
    QString error;
    // The load must fail and fill the error text.
    EXPECT_FALSE(OpenCV::loadModels(yunet, sface, &error));
    // The error must start with the role of the refused model and stay on a single line.
    EXPECT_TRUE(error.startsWith(GetParam().names)) << error.toStdString();
    EXPECT_FALSE(error.contains('\n'));
    // A failed load leaves no models loaded even though working ones were loaded before, so the
    // next count reports -1.
    EXPECT_FALSE(OpenCV::modelsLoaded());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(OpenCV::detectFaceCount(facePicture("astronaut.png")), -1);
    ::testing::internal::GetCapturedStderr();
    // Loading the right files again brings the engine back.
    ASSERT_TRUE(OpenCV::loadModels(yunetModel(), sfaceModel()));
    EXPECT_EQ(OpenCV::detectFaceCount(facePicture("astronaut.png")), 1);
}

// Each case breaks only the detection path or only the recognition path, so the error text shows
// which of the two was refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModels,
    ::testing::Values(BrokenModelCase{"MissingDetector", [](const QString& d) { return d + "/missing.onnx"; },
                                      [](const QString&) { return sfaceModel(); }, "face detection model"},
                      BrokenModelCase{"GarbageDetector", [](const QString& d) { return d + "/garbage.onnx"; },
                                      [](const QString&) { return sfaceModel(); }, "face detection model"},
                      // Readable by OpenCV, but not a detector: refused by the trial run.
                      BrokenModelCase{"RecogniserInDetectorSlot", [](const QString&) { return sfaceModel(); },
                                      [](const QString&) { return sfaceModel(); }, "face detection model"},
                      BrokenModelCase{"MissingRecogniser", [](const QString&) { return yunetModel(); },
                                      [](const QString& d) { return d + "/missing.onnx"; },
                                      "face recognition model"},
                      BrokenModelCase{"GarbageRecogniser", [](const QString&) { return yunetModel(); },
                                      [](const QString& d) { return d + "/garbage.onnx"; },
                                      "face recognition model"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- concurrency ----

TEST_F(FaceEngine, ConcurrentCallsAndReloadsGiveTheSameResultsAsSerialOnes) {
    const QImage grid = twoFaceGrid(facePicture("astronaut.png"), facePicture("227943776_1.jpg"));
    const QImage ref = facePicture("Cascade_Classifier_Tutorial_Result_Haar.jpg");
    const QImage cand = facePicture("Cascade_Classifier_Tutorial_Result_LBP.jpg");
    // The results of serial calls, computed before any thread starts, are what every thread
    // compares against.
    const int serialCount = OpenCV::detectFaceCount(grid);
    const OpenCV::MatchResult serialMatch = OpenCV::matchFaces(ref, cand);
    ASSERT_EQ(serialCount, 2);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads make four calls each. (t + i) % 2 alternates between counting and matching, so
    // both kinds of call run at the same time on different threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                if ((t + i) % 2 == 0) {
                    if (OpenCV::detectFaceCount(grid) != serialCount)
                        ++wrong;
                } else {
                    const OpenCV::MatchResult r = OpenCV::matchFaces(ref, cand);
                    // A score may differ by up to 1e-6 without counting as wrong.
                    if (r.match != serialMatch.match || std::abs(r.score - serialMatch.score) > 1e-6)
                        ++wrong;
                }
            }
        });
    }
    // Reloading while others detect: callers wait for the new models instead of failing.
    threads.emplace_back([&] {
        // This extra thread loads the models twice while the others run, and a failed load counts
        // as a wrong result.
        for (int i = 0; i < 2; ++i)
            if (!OpenCV::loadModels(yunetModel(), sfaceModel()))
                ++wrong;
    });
    for (auto& th : threads)
        th.join();
    // Every mismatch and every failed reload from any thread adds to this atomic counter.
    EXPECT_EQ(wrong.load(), 0);
}

// ---- faces at the picture's own proportions ----

TEST_F(FaceEngine, DetectFacesGivesBoxesInPictureCoordinatesInScoreOrder) {
    const QImage picture = facePicture("inpaint_result.jpg");
    const QList<OpenCV::Face> faces = OpenCV::detectFaces(picture);
    ASSERT_EQ(faces.size(), 3);
    // Adjacent scores must never increase, so the faces come with the highest score first.
    for (int i = 1; i < faces.size(); ++i)
        EXPECT_GE(faces[i - 1].score, faces[i].score);
    for (const auto& f : faces)
        EXPECT_TRUE(QRectF(picture.rect()).contains(f.box.center()));

    // A picture larger than the detection size: the same face, its box scaled back up.
    const QImage astronaut = facePicture("astronaut.png");
    const QImage large =
        astronaut.scaled(astronaut.size() * 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The large picture has four times the size of the original.
    const QList<OpenCV::Face> small = OpenCV::detectFaces(astronaut);
    const QList<OpenCV::Face> big = OpenCV::detectFaces(large);
    ASSERT_EQ(small.size(), 1);
    ASSERT_EQ(big.size(), 1);
    // The allowances are 16 pixels for the centre and 24 for the width: a box 100 pixels wide in
    // the original must be 376 to 424 wide in the large picture.
    EXPECT_NEAR(big[0].box.center().x(), small[0].box.center().x() * 4, 16);
    EXPECT_NEAR(big[0].box.center().y(), small[0].box.center().y() * 4, 16);
    EXPECT_NEAR(big[0].box.width(), small[0].box.width() * 4, 24);
}

// ---- the camera's detection: the small size first ----

// Each full-size face has a small-first face at nearly the same place and size.
void expectSameFaces(const QList<OpenCV::Face>& full, const QList<OpenCV::Face>& smallFirst,
                     const std::string& what) {
    // The counts must be equal first, because each full-size face is then paired with the
    // small-first face whose box centre is nearest to it.
    ASSERT_EQ(smallFirst.size(), full.size()) << what;
    for (const OpenCV::Face& f : full) {
        const auto nearest = std::min_element(smallFirst.begin(), smallFirst.end(), [&](const auto& a, const auto& b) {
            return QLineF(a.box.center(), f.box.center()).length() < QLineF(b.box.center(), f.box.center()).length();
        });
        const QRectF b = nearest->box;
        // Centres may differ by 15 percent of the full-size box and sizes by 15 percent. For a 100
        // x 120 box, that allows 15 pixels across, 18 pixels down and widths from 85 to 115.
        EXPECT_LE(std::abs(b.center().x() - f.box.center().x()), 0.15 * f.box.width()) << what;
        EXPECT_LE(std::abs(b.center().y() - f.box.center().y()), 0.15 * f.box.height()) << what;
        EXPECT_NEAR(b.width() / f.box.width(), 1.0, 0.15) << what;
        EXPECT_NEAR(b.height() / f.box.height(), 1.0, 0.15) << what;
        // The landmarks come back in the picture's coordinates too: the eyes lie in the box.
        for (int n : {0, 1})
            EXPECT_TRUE(b.contains(nearest->landmarks[n])) << what << " landmark " << n;
    }
}

struct SightCase {
    const char* name;
    // Returns one picture for a still and several for a video, so the same checks run on every
    // frame.
    std::function<QList<QImage>()> pictures;
    int faces; // in each picture
};

std::ostream& operator<<(std::ostream& os, const SightCase& c) {
    return os << c.name;
}

class SmallFirst : public FaceEngine, public ::testing::WithParamInterface<SightCase> {};

TEST_P(SmallFirst, FindsTheFacesOfTheFullSize) {
    const QList<QImage> pictures = GetParam().pictures();
    ASSERT_FALSE(pictures.isEmpty());
    for (int i = 0; i < pictures.size(); ++i) {
        const std::string what = std::string(GetParam().name) + " #" + std::to_string(i);
        // Each picture is detected twice, once at full size and once small first. The full-size
        // count must match the table, and the two results must agree face for face.
        const QList<OpenCV::Face> full = OpenCV::detectFaces(pictures[i]);
        EXPECT_EQ(full.size(), GetParam().faces) << what;
        expectSameFaces(full, OpenCV::detectFaces(pictures[i], OpenCV::Detection::smallFirst), what);
    }
}

// Wraps one still picture in a list of one element.
QList<QImage> still(const char* file) {
    return {facePicture(file)};
}

INSTANTIATE_TEST_SUITE_P(
    TestMedia, SmallFirst,
    ::testing::Values(
        SightCase{"astronaut", [] { return still("astronaut.png"); }, 1},
        SightCase{"camera", [] { return still("camera.png"); }, 1},
        SightCase{"chelsea", [] { return still("chelsea.png"); }, 0},
        SightCase{"grace_hopper", [] { return still("grace_hopper.jpg"); }, 1},
        SightCase{"messi5", [] { return still("messi5.jpg"); }, 1},
        SightCase{"baboon", [] { return still("baboon.jpg"); }, 0},
        SightCase{"fruits", [] { return still("fruits.jpg"); }, 0},
        SightCase{"manA", [] { return still("227943776_1.jpg"); }, 1},
        SightCase{"manB", [] { return still("230501201_1.jpg"); }, 1},
        SightCase{"CascadeHaar", [] { return still("Cascade_Classifier_Tutorial_Result_Haar.jpg"); }, 1},
        SightCase{"CascadeLBP", [] { return still("Cascade_Classifier_Tutorial_Result_LBP.jpg"); }, 1},
        SightCase{"inpaint", [] { return still("inpaint_result.jpg"); }, 3},
        SightCase{"cockpit", [] { return still("Template_Matching_Original_Image.jpg"); }, 2},
        // The camera stand-ins, 640 x 480: a frame every 5 seconds.
        SightCase{"StudentFrames", [] { return videoFrames("student.mp4", 50); }, 1},
        SightCase{"EmptyRoomFrames", [] { return videoFrames("empty-room.mp4", 50); }, 0},
        SightCase{"TwoPeopleFrames", [] { return videoFrames("two-people.mp4", 50); }, 2},
        SightCase{"OtherPersonFrames", [] { return videoFrames("other-person.mp4", 50); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaceEngine, AFaceTooSmallForTheFirstPassIsFoundAtTheFullSize) {
    // A step of 1000 keeps only frame 0, which the assertion below requires.
    const QList<QImage> room = videoFrames("empty-room.mp4", 1000);
    ASSERT_EQ(room.size(), 1);
    // The student far away: a face of about 14 x 17 to 16 x 20 pixels in a 640 x 480 frame.
    for (int side : {80, 88, 96}) {
        // copy() gives a separate image, so painting on it leaves the room frame unchanged for the
        // next side.
        QImage frame = room[0].copy();
        // The whole astronaut picture is squeezed into a square of side pixels at (400, 200),
        // which makes its face small in the 640 x 480 frame.
        QPainter(&frame).drawImage(QRect(400, 200, side, side), facePicture("astronaut.png"));
        const QImage quarter = frame.scaled(frame.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Nothing is found in the half-size copy, so the face can only be found by a pass at full
        // size.
        ASSERT_TRUE(OpenCV::detectFaces(quarter).isEmpty()) << side << ": the first pass would find it";
        const QList<OpenCV::Face> full = OpenCV::detectFaces(frame);
        const QList<OpenCV::Face> smallFirst = OpenCV::detectFaces(frame, OpenCV::Detection::smallFirst);
        ASSERT_EQ(full.size(), 1) << side;
        ASSERT_EQ(smallFirst.size(), 1) << side;
        // The small-first result must equal the full-size box exactly, and its centre must lie
        // inside the pasted square.
        EXPECT_EQ(smallFirst[0].box, full[0].box) << side;
        EXPECT_TRUE(QRectF(400, 200, side, side).contains(smallFirst[0].box.center())) << side;
    }
}

// A network that has not run for a while is dropped (with its memory) and made again when needed:
// the far-away face is found the same after a long stretch of faces found by the first pass alone.
TEST_F(FaceEngine, AFullSizePassAfterALongStretchWithoutOneFindsTheSameFace) {
    const QList<QImage> room = videoFrames("empty-room.mp4", 1000);
    const QList<QImage> student = videoFrames("student.mp4", 1000);
    ASSERT_EQ(room.size(), 1);
    ASSERT_EQ(student.size(), 1);
    QImage far = room[0].copy();
    QPainter(&far).drawImage(QRect(400, 200, 88, 88), facePicture("astronaut.png"));
    // The far face is detected once before the long stretch to give the values to compare against.
    const QList<OpenCV::Face> before = OpenCV::detectFaces(far, OpenCV::Detection::smallFirst);
    ASSERT_EQ(before.size(), 1);
    // A hundred small-first detections of the near student, each finding its one face, run before
    // the far face is searched for again.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(OpenCV::detectFaces(student[0], OpenCV::Detection::smallFirst).size(), 1) << i;
    const QList<OpenCV::Face> after = OpenCV::detectFaces(far, OpenCV::Detection::smallFirst);
    ASSERT_EQ(after.size(), 1);
    // Box and score must be bit-identical to the first search, so a network made again must give
    // exactly the same output.
    EXPECT_EQ(after[0].box, before[0].box);
    EXPECT_EQ(after[0].score, before[0].score);
    // A plain full-size count after the stretch must still find the three faces.
    EXPECT_EQ(OpenCV::detectFaceCount(still("inpaint_result.jpg").value(0)), 3);
}

// ---- match on the detection's landmarks ----

// The face of a picture as the reference face is kept (and as the camera check cut faces
// before): its box grown by a fifth on every side.
QImage faceCrop(const QImage& picture) {
    // Only the first detected face is cut out, and an empty QImage is returned when no face is
    // found.
    const QList<OpenCV::Face> faces = OpenCV::detectFaces(picture);
    if (faces.isEmpty())
        return {};
    const QRectF b = faces[0].box;
    // The box grows by a fifth of its size on each side and is clipped to the picture: a 100 x 120
    // box at (200, 150) becomes 140 x 168 at (180, 126).
    return picture.copy(b.adjusted(-b.width() / 5, -b.height() / 5, b.width() / 5, b.height() / 5).toAlignedRect() &
                        picture.rect());
}

// A picture shrunk by factor into the middle of a grey 640 x 480 frame.
QImage fartherAway(const QImage& picture, double factor) {
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(Qt::gray);
    // Sizes are truncated toward zero and the shrunken picture is centred: at factor 0.5, a 512 x
    // 512 picture becomes 256 x 256 drawn at (192, 112).
    const QSize size(int(picture.width() * factor), int(picture.height() * factor));
    QPainter(&frame).drawImage(QRect(QPoint((640 - size.width()) / 2, (480 - size.height()) / 2), size), picture);
    return frame;
}

struct FrameMatchCase {
    const char* name;
    std::function<QImage()> reference;
    std::function<QList<QImage>()> pictures;
    // Whether every picture must match the reference.
    bool match;
};

std::ostream& operator<<(std::ostream& os, const FrameMatchCase& c) {
    return os << c.name;
}

class MatchOnLandmarks : public FaceEngine, public ::testing::WithParamInterface<FrameMatchCase> {};

TEST_P(MatchOnLandmarks, MatchesOnlyTheSamePerson) {
    const QImage reference = GetParam().reference();
    const QList<QImage> pictures = GetParam().pictures();
    ASSERT_FALSE(pictures.isEmpty());
    for (int i = 0; i < pictures.size(); ++i) {
        // Each picture must give exactly one small-first face. Its box and landmarks are then
        // passed to matchFace together with the whole picture.
        const QList<OpenCV::Face> faces = OpenCV::detectFaces(pictures[i], OpenCV::Detection::smallFirst);
        ASSERT_EQ(faces.size(), 1) << i;
        const OpenCV::MatchResult r = OpenCV::matchFace(reference, pictures[i], faces[0]);
        // Every picture of a case must give that case's decision, and a score above -1 shows that
        // both faces were found.
        EXPECT_EQ(r.match, GetParam().match) << i << " score " << r.score;
        EXPECT_GT(r.score, -1.0) << i; // both faces were there
        // isMatch with its default type must agree with the flag that matchFace returns.
        EXPECT_EQ(r.match, OpenCV::isMatch(r.score));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, MatchOnLandmarks,
    ::testing::Values(
        FrameMatchCase{"Student", [] { return facePicture("astronaut.png"); },
                       [] { return videoFrames("student.mp4", 100); }, true},
        FrameMatchCase{"SomebodyElse", [] { return facePicture("astronaut.png"); },
                       [] { return videoFrames("other-person.mp4", 50); }, false},
        // The student twice as far from the camera: a face of about 46 x 54 pixels.
        FrameMatchCase{"StudentFarther", [] { return facePicture("astronaut.png"); },
                       [] {
                           QList<QImage> frames = videoFrames("student.mp4", 100);
                           for (QImage& frame : frames) {
                               QImage farther(frame.size(), QImage::Format_RGB32);
                               farther.fill(Qt::gray);
                               // Each frame is halved and drawn at (160, 120) on a grey frame of
                               // the same size, which centres it: a 640 x 480 frame becomes 320 x
                               // 240 in the middle.
                               QPainter(&farther).drawImage(QRect(QPoint(160, 120), frame.size() / 2), frame);
                               frame = farther;
                           }
                           return frames;
                       },
                       true},
        FrameMatchCase{"AstronautRotated", [] { return facePicture("astronaut.png"); },
                       [] { return QList<QImage>{rotated(facePicture("astronaut.png"))}; }, true},
        FrameMatchCase{"GraceHopperBrighterHalf", [] { return facePicture("grace_hopper.jpg"); },
                       [] { return QList<QImage>{halfSize(brighter(facePicture("grace_hopper.jpg")))}; }, true},
        FrameMatchCase{"DifferentPeople", [] { return facePicture("grace_hopper.jpg"); },
                       [] { return still("227943776_1.jpg"); }, false},
        // A face of 50 x 65 pixels in a small photo, against the face cut from another photo.
        FrameMatchCase{"FootballerOtherPhoto", [] { return faceCrop(facePicture("messi5.jpg")); },
                       [] { return QList<QImage>{inpaintBottomLeft()}; }, true},
        FrameMatchCase{"StrangerSmall", [] { return faceCrop(facePicture("messi5.jpg")); },
                       [] { return QList<QImage>{fartherAway(facePicture("astronaut.png"), 0.5)}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Faces smaller than a student at a laptop: the first pass's landmarks are off by a tenth
// to a quarter of the face, so the match finds the face again in its part of the picture. It
// scores as the match of the face's crop did (the camera check before the small first pass),
// where the first pass's landmarks alone lose up to half of the score.
TEST_F(FaceEngine, SmallFacesMatchAsWellAsTheirCrops) {
    // The reference is the face crop as kept for a reference face, so the reference side of each
    // comparison is a cut-out face.
    const QImage reference = faceCrop(facePicture("astronaut.png"));
    const QList<QImage> student = videoFrames("student.mp4", 100);
    ASSERT_GE(student.size(), 3);
    struct Case {
        std::string name;
        QImage picture;
    };
    std::vector<Case> cases;
    // Four shrink factors times three frames give twelve student cases, and the pasted pictures
    // below add three more.
    for (double factor : {0.6, 0.5, 0.45, 0.4})
        for (int i = 0; i < 3; ++i)
            cases.push_back({"student x" + std::to_string(factor) + " #" + std::to_string(i),
                             fartherAway(student[i], factor)});
    // The astronaut's face about 49, 43 and 38 pixels wide in the empty room.
    const QImage room = videoFrames("empty-room.mp4", 1000).value(0);
    // The rotated astronaut is pasted at (200, 100) as a square of 320, 290 or 260 pixels in a
    // frame of the empty room.
    for (int side : {320, 290, 260}) {
        QImage frame = room.copy();
        QPainter(&frame).drawImage(QRect(200, 100, side, side), rotated(facePicture("astronaut.png")));
        cases.push_back({"pasted " + std::to_string(side), frame});
    }
    for (const Case& c : cases) {
        const QList<OpenCV::Face> faces = OpenCV::detectFaces(c.picture, OpenCV::Detection::smallFirst);
        ASSERT_EQ(faces.size(), 1) << c.name;
        // A box under 80 pixels wide confirms that the case really made the face small.
        ASSERT_LT(faces[0].box.width(), 80) << c.name;
        const double onFrame = OpenCV::matchFace(reference, c.picture, faces[0]).score;
        const QRectF b = faces[0].box;
        // The crop grows the box by a fifth on each side like faceCrop but is not clipped to the
        // picture, so copy() fills any part outside the picture with zeros.
        const QImage crop =
            c.picture.copy(b.adjusted(-b.width() / 5, -b.height() / 5, b.width() / 5, b.height() / 5).toAlignedRect());
        const double cropped = OpenCV::matchFaces(reference, crop).score;
        // The score on the frame may fall at most 0.06 below the crop's score, and on its own it
        // must reach 0.8.
        EXPECT_GE(onFrame, cropped - 0.06) << c.name;
        EXPECT_GE(onFrame, 0.8) << c.name;
    }
}

TEST_F(FaceEngine, MatchOnLandmarksReadsTheFaceWhereItWasFound) {
    const QImage reference = facePicture("astronaut.png");
    const QImage frame = videoFrames("student.mp4", 1000).value(0);
    const QList<OpenCV::Face> faces = OpenCV::detectFaces(frame, OpenCV::Detection::smallFirst);
    ASSERT_EQ(faces.size(), 1);
    // The match of the face where it was detected is the baseline for the moved copy.
    const OpenCV::MatchResult atHome = OpenCV::matchFace(reference, frame, faces[0]);
    ASSERT_TRUE(atHome.match) << atHome.score;

    // The same frame drawn elsewhere in a picture of the same size: the same face, moved (a
    // larger picture would make the face small at the full-size scale).
    const QPoint shift(-150, 60);
    // Drawing the frame 150 pixels to the left and 60 pixels down in a dark grey picture of the
    // same size moves the face by exactly that shift; the parts pushed outside are cut off.
    QImage shifted(frame.size(), QImage::Format_RGB32);
    shifted.fill(Qt::darkGray);
    QPainter(&shifted).drawImage(shift, frame);
    // The detected box and every landmark are shifted the same way, which describes the face at
    // its new place without detecting it again.
    OpenCV::Face moved = faces[0];
    moved.box.translate(shift);
    for (QPointF& p : moved.landmarks)
        p += shift;
    const OpenCV::MatchResult there = OpenCV::matchFace(reference, shifted, moved);
    // The score must stay within 1e-4, so matchFace reads the pixels where the given face lies.
    EXPECT_NEAR(there.score, atHome.score, 1e-4);

    // Landmarks that point elsewhere compare something else.
    const OpenCV::MatchResult off = OpenCV::matchFace(reference, shifted, faces[0]);
    EXPECT_FALSE(off.match) << off.score;
}

TEST_F(FaceEngine, MatchOnLandmarksFailsLikeTheMatchOfWholePictures) {
    const QImage picture = facePicture("astronaut.png");
    const QList<OpenCV::Face> faces = OpenCV::detectFaces(picture);
    ASSERT_EQ(faces.size(), 1);
    struct Case {
        QImage reference;
        QImage picture;
        const char* line;
    } cases[] = {
        {picture, QImage(), "Failed to load one of the images."},
        {QImage(), picture, "Failed to load one of the images."},
        {facePicture("fruits.jpg"), picture, "No face detected in image 1."},
        {blank(), picture, "No face detected in image 1."},
    };
    // The same failure lines appear as for matchFaces: a missing bitmap in either picture comes
    // first, then no face in the reference. The face given for the picture stays valid in every
    // case.
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const OpenCV::MatchResult r = OpenCV::matchFace(c.reference, c.picture, faces[0]);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(c.line) + "\n");
        // Each failure gives the fixed score -1 and a false decision.
        EXPECT_EQ(r.score, -1.0) << c.line;
        EXPECT_FALSE(r.match) << c.line;
    }
}

} // namespace
