// The face matcher, the face crops and the reference face, with the real models. Main-queue
// delivery runs on the virtual scheduler; the photo download goes over loopback HTTP.

#include "face/FaceMatcher.h"
#include "FaceTestSupport.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "face/FaceModels.h"
#include "face/OpenCV.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

#include <QBuffer>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// SetUp makes the virtual scheduler the shared one, so outcomes posted to the main queue wait
// until a test calls runPending on this thread. The face models are process-wide and are loaded
// only when they are not loaded already.
class FaceMatcherFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&scheduler);
        test::fresh<Response>();
        FaceMatcher::installFaceCropper();
        // NoCropsWithoutAFaceABitmapOrModels unloads the models and loads them again, so every
        // later test still finds them loaded.
        if (!OpenCV::modelsLoaded()) {
            ASSERT_TRUE(OpenCV::loadModels(yunetModel(), sfaceModel()));
        }
    }
    void TearDown() override {
        test::fresh<Response>();
        Scheduler::setShared(nullptr);
    }

    // The outcome of one match, as the callbacks saw it.
    struct Outcome {
        int successes = 0;
        int failures = 0;
        QString text;
        std::thread::id thread;
    };

    // Captures the Outcome by reference, so it must outlive any delivery still queued, that is,
    // until runPending has run.
    FaceMatcher::Success onSuccess(Outcome& o) {
        return [&o] {
            ++o.successes;
            o.thread = std::this_thread::get_id();
        };
    }
    FaceMatcher::Failure onFailure(Outcome& o) {
        return [&o](const AppError& e) {
            ++o.failures;
            o.text = e.localizedDescription();
            o.thread = std::this_thread::get_id();
        };
    }

    VirtualScheduler scheduler;
};

// ---- match ----

TEST_F(FaceMatcherFixture, WithoutReferenceFaceFailsAtOnceOnTheCallersThread) {
    // No photo at all, and a photo in which no face is found: either way no reference face.
    for (const std::optional<QImage>& photo :
         {std::optional<QImage>(), std::optional(facePicture("fruits.jpg"))}) {
        Response::shared().setProfileImage(photo);
        ASSERT_FALSE(Response::shared().faceImage().has_value());
        Outcome o;
        FaceMatcher::match(facePicture("astronaut.png"), onSuccess(o), onFailure(o));
        // The failure is counted before match returns, and runPending returning 0 shows that
        // nothing was queued.
        EXPECT_EQ(o.failures, 1); // before the call returned
        EXPECT_EQ(o.text, "Profile image not found!");
        EXPECT_EQ(o.thread, std::this_thread::get_id());
        EXPECT_EQ(scheduler.runPending(), 0u);
        EXPECT_EQ(o.successes, 0);
    }
}

// A null fixedScore means the printed score is checked only against the engine within the
// tolerance.
struct OutcomeCase {
    const char* name;
    std::function<QImage()> reference; // the profile photo
    std::function<QImage()> candidate;
    bool match;
    const char* fixedScore; // when the score is known exactly
};

// Gives gtest the case name when it prints a failing parameter.
std::ostream& operator<<(std::ostream& os, const OutcomeCase& c) {
    return os << c.name;
}

class MatchOutcome : public FaceMatcherFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(MatchOutcome, ArrivesOnTheMainQueueWithItsLine) {
    const OutcomeCase& c = GetParam();
    Response::shared().setProfileImage(c.reference());
    ASSERT_TRUE(Response::shared().faceImage().has_value());
    const QImage candidate = c.candidate();

    ::testing::internal::CaptureStderr(); // the engine's own lines are checked elsewhere
    Outcome o;
    FaceMatcher::match(candidate, onSuccess(o), onFailure(o));
    ::testing::internal::GetCapturedStderr();
    // The match has run, but its outcome must not arrive before the queue is drained.
    EXPECT_EQ(o.successes + o.failures, 0) << "the outcome must wait for the main queue";

    ::testing::internal::CaptureStdout();
    // Exactly one queued task delivers the outcome and prints its line on stdout.
    EXPECT_EQ(scheduler.runPending(), 1u);
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());

    ::testing::internal::CaptureStderr();
    // The same pair is scored again, directly, to check the printed number against it.
    const double score = OpenCV::matchFaces(*Response::shared().faceImage(), candidate).score;
    ::testing::internal::GetCapturedStderr();
    // The line carries the engine's score for this pair, written in its shortest form. The
    // engine's float results can differ in the last digits from one call to the next, so the
    // number is compared with the engine's within a tolerance.
    const QString prefix = c.match ? QStringLiteral("Success: Faces match. Similarity: ")
                                   : QStringLiteral("Failure: Faces are not the same. Matching coof is ");
    ASSERT_TRUE(out.startsWith(prefix) && out.endsWith('\n')) << out.toStdString();
    // mid drops the prefix and chopped(1) drops the final newline, leaving only the number.
    const QString printed = out.mid(prefix.size()).chopped(1);
    bool isNumber = false;
    const double value = printed.toDouble(&isNumber);
    ASSERT_TRUE(isNumber) << printed.toStdString();
    // The printed text must be scoreText of its own value, that is, the shortest form that reads
    // back to the same double.
    EXPECT_EQ(printed, FaceMatcher::scoreText(value));
    EXPECT_NEAR(value, score, 1e-6);
    // Only the cases with no face, or with a null image, have a known score, -1.0.
    if (c.fixedScore) {
        EXPECT_EQ(printed, c.fixedScore);
    }
    if (c.match) {
        EXPECT_EQ(o.successes, 1);
        EXPECT_EQ(o.failures, 0);
    } else {
        EXPECT_EQ(o.successes, 0);
        EXPECT_EQ(o.failures, 1);
        // The failure text carries the same number as the printed line.
        EXPECT_EQ(o.text, "Faces are not the same. Matching coof is " + printed);
    }
}

// The last lambda names each instantiation after its case, for example ".../DifferentPeople".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchOutcome,
    ::testing::Values(
        OutcomeCase{
            "SameWomanOtherFrame", [] { return facePicture("Cascade_Classifier_Tutorial_Result_Haar.jpg"); },
            [] { return croppedFaces(facePicture("Cascade_Classifier_Tutorial_Result_LBP.jpg")).value(0); },
            true, nullptr},
        // Whole pictures squeeze this pair below the threshold; the face crops match.
        OutcomeCase{"FootballerOtherPhoto", [] { return facePicture("messi5.jpg"); },
                    [] { return croppedFaces(inpaintBottomLeft()).value(0); }, true, nullptr},
        OutcomeCase{"DifferentPeople", [] { return facePicture("astronaut.png"); },
                    [] { return facePicture("grace_hopper.jpg"); }, false, nullptr},
        OutcomeCase{"CandidateWithoutFace", [] { return facePicture("grace_hopper.jpg"); },
                    [] { return facePicture("baboon.jpg"); }, false, "-1.0"},
        OutcomeCase{"CandidateWithoutBitmap", [] { return facePicture("grace_hopper.jpg"); },
                    [] { return QImage(); }, false, "-1.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker thread is joined before anything is checked, so the only way the success can arrive
// is runPending on the test thread.
TEST_F(FaceMatcherFixture, MatchFromABackgroundThreadIsDeliveredOnTheMainQueue) {
    Response::shared().setProfileImage(facePicture("astronaut.png"));
    Outcome o;
    const QImage candidate = rotated(facePicture("astronaut.png"));
    std::thread worker([&] { FaceMatcher::match(candidate, onSuccess(o), onFailure(o)); });
    worker.join();
    EXPECT_EQ(o.successes, 0);
    ::testing::internal::CaptureStdout();
    scheduler.runPending();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(o.successes, 1);
    EXPECT_EQ(o.thread, std::this_thread::get_id());
}

// This overload is given a face already found in the picture. Without a reference face it fails at
// once, just as the plain match does.
TEST_F(FaceMatcherFixture, CameraFaceIsMatchedWhereItWasFound) {
    struct Case {
        const char* name;
        QImage picture;
        bool match;
    } cases[] = {{"student", rotated(facePicture("astronaut.png")), true},
                 {"stranger", facePicture("grace_hopper.jpg"), false}};

    for (const Case& c : cases) {
        // Exactly one face is required, so that faces[0] is the face being matched.
        const QList<OpenCV::Face> faces = cameraFaces(c.picture);
        ASSERT_EQ(faces.size(), 1) << c.name;
        // No reference face: refused at once, on the caller's thread.
        Response::shared().setProfileImage(std::nullopt);
        Outcome refused;
        FaceMatcher::match(c.picture, faces[0], onSuccess(refused), onFailure(refused));
        EXPECT_EQ(refused.failures, 1) << c.name;
        EXPECT_EQ(refused.text, "Profile image not found!") << c.name;
        EXPECT_EQ(scheduler.runPending(), 0u) << c.name;

        Response::shared().setProfileImage(facePicture("astronaut.png"));
        ASSERT_TRUE(Response::shared().faceImage().has_value());
        Outcome o;
        FaceMatcher::match(c.picture, faces[0], onSuccess(o), onFailure(o));
        EXPECT_EQ(o.successes + o.failures, 0) << c.name << ": the outcome must wait for the main queue";
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(scheduler.runPending(), 1u) << c.name;
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        const double score = OpenCV::matchFace(*Response::shared().faceImage(), c.picture, faces[0]).score;
        const QString prefix = c.match ? QStringLiteral("Success: Faces match. Similarity: ")
                                       : QStringLiteral("Failure: Faces are not the same. Matching coof is ");
        ASSERT_TRUE(out.startsWith(prefix) && out.endsWith('\n')) << out.toStdString();
        EXPECT_NEAR(out.mid(prefix.size()).chopped(1).toDouble(), score, 1e-6) << c.name;
        EXPECT_EQ(o.successes, c.match ? 1 : 0) << c.name;
        EXPECT_EQ(o.failures, c.match ? 0 : 1) << c.name;
        EXPECT_EQ(o.thread, std::this_thread::get_id()) << c.name;
    }
    // An empty image and a blank picture give no camera faces.
    EXPECT_TRUE(cameraFaces(QImage()).isEmpty());
    EXPECT_TRUE(cameraFaces(blank(Qt::white, {640, 480})).isEmpty());
}

// scoreText always keeps a fractional digit: integral values get ".0". It writes small numbers in
// positional form (1e-05 gives "0.00001") and keeps every digit a double needs, for example 0.1 +
// 0.2 gives "0.30000000000000004".
TEST(FaceMatcherScore, ShortestRoundTripWithAFractionalDigit) {
    struct Case {
        double score;
        const char* text;
    } cases[] = {{-1.0, "-1.0"},     {1.0, "1.0"},     {0.0, "0.0"},
                 {0.363, "0.363"},   {0.5, "0.5"},     {0.1 + 0.2, "0.30000000000000004"},
                 {1e-05, "0.00001"}, {-0.25, "-0.25"}, {0.93125, "0.93125"}};
    for (const Case& c : cases)
        EXPECT_EQ(FaceMatcher::scoreText(c.score), c.text) << c.text;
    // Every printed score reads back to the same double.
    for (double v : {0.37982062033688635, 0.1234567890123456789, 2.0 / 3.0})
        EXPECT_EQ(FaceMatcher::scoreText(v).toDouble(), v);
}

// ---- face crops ----

TEST_F(FaceMatcherFixture, CropsFollowTheDetectorsOrderAndHoldOneFaceEach) {
    for (const char* file : {"Template_Matching_Original_Image.jpg", "inpaint_result.jpg"}) {
        const QImage picture = facePicture(file);
        const QList<OpenCV::Face> faces = OpenCV::detectFaces(picture);
        const QList<QImage> crops = croppedFaces(picture);
        ASSERT_EQ(crops.size(), faces.size()) << file;
        ASSERT_GE(crops.size(), 2) << file;
        for (int i = 0; i < crops.size(); ++i) {
            // Each crop is the detector's box grown by faceCropRect and cut from the picture, with
            // the crops in the detector's order.
            EXPECT_EQ(crops[i], picture.copy(faceCropRect(faces[i].box, picture.size())))
                << file << " crop " << i;
            if (i > 0) {
                // The detector order is by falling score.
                EXPECT_GE(faces[i - 1].score, faces[i].score);
            }
            // The engine finds the face again inside the crop (it matches on crops).
            EXPECT_EQ(OpenCV::detectFaceCount(crops[i]), 1) << file << " crop " << i;
        }
    }
}

TEST_F(FaceMatcherFixture, NoCropsWithoutAFaceABitmapOrModels) {
    EXPECT_TRUE(croppedFaces(facePicture("chelsea.png")).isEmpty());
    EXPECT_TRUE(croppedFaces(blank()).isEmpty());
    EXPECT_TRUE(croppedFaces(QImage()).isEmpty());
    // Without models nothing is cropped. The engine's complaint goes to stderr, which is captured
    // here, and the reload afterwards restores the models for later tests.
    OpenCV::unloadForTesting();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(croppedFaces(facePicture("astronaut.png")).isEmpty());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(OpenCV::loadModels(yunetModel(), sfaceModel()));
}

TEST(FaceCropRect, GrowsTheBoxByAFifthEachSideWithinThePicture) {
    // The box grows by a fifth of its width on each side (10) and a fifth of its height at top and
    // bottom (20), giving (90, 80, 70, 140). In the second case the left edge, -5 - 10 = -15, is
    // clamped to 0 and the right edge is -5 + 50 + 10 = 55. The top is 350 - 20 = 330, and the
    // bottom, 470, is clamped to 400, giving a height of 70.
    EXPECT_EQ(faceCropRect(QRectF(100, 100, 50, 100), QSize(400, 400)), QRect(90, 80, 70, 140));
    EXPECT_EQ(faceCropRect(QRectF(-5, 350, 50, 100), QSize(400, 400)), QRect(0, 330, 55, 70));
}

// ---- reference face ----

TEST_F(FaceMatcherFixture, ProfilePhotoSetsTheFirstFaceCrop) {
    const QImage photo = facePicture("Template_Matching_Original_Image.jpg");
    Response::shared().setProfileImage(photo);
    ASSERT_TRUE(Response::shared().faceImage().has_value());
    // The reference face is the first, highest-scoring crop; a photo without a face leaves no
    // reference face.
    EXPECT_EQ(*Response::shared().faceImage(), croppedFaces(photo).first());
    Response::shared().setProfileImage(facePicture("fruits.jpg"));
    EXPECT_FALSE(Response::shared().faceImage().has_value());
}

TEST_F(FaceMatcherFixture, PrepareReferenceFaceFromThePhotoOrClearsIt) {
    Response& r = Response::shared();
    const QImage photo = facePicture("grace_hopper.jpg");
    const QImage otherFace = facePicture("astronaut.png");

    // Photo without face: the face is cut from the photo.
    r.setProfileImage(photo);
    // The face is cleared after the photo is set, so prepareReferenceFace has to cut it again.
    r.setFaceImage(std::nullopt);
    FaceMatcher::prepareReferenceFace();
    ASSERT_TRUE(r.faceImage().has_value());
    EXPECT_EQ(*r.faceImage(), croppedFaces(photo).first());

    // Photo without any face in it: stays absent.
    r.setProfileImage(facePicture("fruits.jpg"));
    FaceMatcher::prepareReferenceFace();
    EXPECT_FALSE(r.faceImage().has_value());

    // Both present: nothing changes.
    r.setProfileImage(photo);
    r.setFaceImage(otherFace);
    FaceMatcher::prepareReferenceFace();
    EXPECT_EQ(*r.faceImage(), otherFace);

    // A face without photo is cleared.
    r.setProfileImage(std::nullopt);
    r.setFaceImage(otherFace);
    FaceMatcher::prepareReferenceFace();
    EXPECT_FALSE(r.faceImage().has_value());
}

// The photo server of the event: serves one picture, held back until release(), and counts the
// requests.
class PhotoServer {
public:
    // The handler counts the request as soon as it arrives, then blocks until release(). This
    // keeps the first download in flight while the second prepareReferenceFace call is made.
    explicit PhotoServer(QByteArray jpeg) : jpeg_(std::move(jpeg)) {
        server_.Get("/photo.jpg", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [this] { return open_; });
            }
            res.set_content(jpeg_.toStdString(), "image/jpeg");
        });
        server_.set_keep_alive_max_count(1); // no idle connection holds the stop up
        // Port 0 style binding: the server picks a free loopback port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // release() comes first, so a handler that is still waiting returns; otherwise stop and join
    // could wait on it.
    ~PhotoServer() {
        release();
        server_.stop();
        thread_.join();
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/photo.jpg").arg(port_)); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::atomic<int> hits{0};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
    QByteArray jpeg_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(FaceMatcherFixture, PrepareReferenceFaceWithoutPhotoDownloadsItOnce) {
    int argc = 1;
    char name[] = "identity_matcher_tests";
    char* argv[] = {name, nullptr};
    // A Qt application object exists for this test only, for the network's events; it is destroyed
    // at the end of the test.
    QCoreApplication app(argc, argv);
    test::fresh<Network>();

    QByteArray jpeg;
    {
        // The picture is encoded in memory as the JPEG that the server hands out.
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(facePicture("grace_hopper.jpg").save(&buffer, "JPEG", 95));
    }
    PhotoServer server(jpeg);
    Response::Event event;
    event.eventCode = "FACE1";
    event.studentCode = 7;
    event.studentImage = server.url();
    Response::shared()._event = event;

    FaceMatcher::prepareReferenceFace();
    FaceMatcher::prepareReferenceFace(); // while the first download runs: waits for it
    server.release();

    // waitFor drives the virtual scheduler while it polls, so the download's queued work can run.
    test::waitFor([] { return Response::shared().faceImage().has_value(); }, 20000, &scheduler);
    scheduler.advance(Millis(2000)); // lets the waiting call's timer see the photo and stop
    ASSERT_TRUE(Response::shared().profileImage().has_value());
    ASSERT_TRUE(Response::shared().faceImage().has_value());
    EXPECT_EQ(*Response::shared().faceImage(), croppedFaces(*Response::shared().profileImage()).first());
    // Two calls, but only one request reached the server.
    EXPECT_EQ(server.hits.load(), 1);
    // No timer of the waiting call is left behind.
    EXPECT_EQ(scheduler.pendingTimers(), 0u);

    // With photo and face present, nothing more is fetched.
    FaceMatcher::prepareReferenceFace();
    // Gives a request up to 50 ms to be made if one were started; the hit count must stay at 1.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(server.hits.load(), 1);
    // The shared Network is reset while the application object still exists.
    test::fresh<Network>();
}

// ---- launch ----

TEST(FaceModelsAtLaunch, LoadsAndReadiesTheCropperOrLogsOneErrorLine) {
    // The log is read from this isolated home; expecting exactly one line relies on it starting
    // empty.
    TempHome home;
    test::fresh<Response>();
    Response::setFaceCropper(nullptr);
    QTemporaryDir dir;
    const QString garbage = dir.filePath("garbage.onnx");
    writeFile(garbage, "not a network");

    // A model file that is not a network makes the load fail and writes one error line naming the
    // detection model's path.
    EXPECT_FALSE(loadFaceModels(garbage, sfaceModel()));
    EXPECT_FALSE(OpenCV::modelsLoaded());
    QStringList lines = readFile(Logger::shared().path()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(
        lines[0].contains("[LAUNCH] ERROR loading face recognition models: face detection model " + garbage))
        << lines[0].toStdString();

    EXPECT_TRUE(loadFaceModels(yunetModel(), sfaceModel()));
    EXPECT_TRUE(OpenCV::modelsLoaded());
    // The successful load adds no line to the log.
    EXPECT_EQ(readFile(Logger::shared().path()).split('\n', Qt::SkipEmptyParts).size(), 1);
    Response::shared().setProfileImage(facePicture("grace_hopper.jpg"));
    EXPECT_TRUE(Response::shared().faceImage().has_value());
    test::fresh<Response>();
}

} // namespace
