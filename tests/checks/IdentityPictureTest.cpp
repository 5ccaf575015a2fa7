// The identification picture and the identity report sent when monitoring starts, against the
// real face models, the ffmpeg program and the local exam server; and the virtual-machine check
// that runs off the main queue.

#include "checks/IdentityPicture.h"
#include "ExamServerFixture.h"
#include "face/FaceTestSupport.h"
#include "checks/CheckServices.h"
#include "core/GlobalConstants.h"
#include "core/Scheduler.h"
#include "face/FaceModels.h"
#include "monitoring/Cryptography.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"

#include <QDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;

namespace {

QImage picture(int width, int height, QColor colour = Qt::gray) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The rows fit rounding to the nearest whole number and then taking an odd result down to the even
// number below it. For example, 301.4 rounds to 301 and gives 300, while 301.5 rounds to 302 and
// stays 302. Likewise 300.5 gives 300 and 0.3 gives 0.
TEST(IdentityPicture, EvenWidths) {
    struct Row {
        double exact;
        int width;
    };
    for (const Row& row : {Row{300.0, 300}, Row{300.4, 300}, Row{301.4, 300}, Row{300.5, 300},
                           Row{301.5, 302}, Row{301.9, 302}, Row{599.99, 600}, Row{0.3, 0}})
        EXPECT_EQ(IdentityPicture::evenWidth(row.exact), row.width) << row.exact;
}

class IdentityPictureTest : public ::testing::Test {
protected:
    // The temporary exam root is forgotten before and after each test, so the next lookup is made
    // under this test's own home and no chosen path carries over between tests.
    void SetUp() override {
        GlobalConstants::resetTempExamRootForTesting();
        test::fresh<Response>();
        Response::Event event;
        event.eventName = "Identity";
        event.eventCode = "5D2E7B0C41F3A98E6C07B2D";
        event.studentCode = 4711;
        event.studentName = "Ada Student";
        // The event name "Identity" is the one whose event folder the side-by-side test inspects
        // for leftover scrambled copies.
        Response::shared()._event = event;
    }
    void TearDown() override { GlobalConstants::resetTempExamRootForTesting(); }
    // Constructed before SetUp and destroyed after TearDown, so every path chosen during the test
    // lies inside it.
    TempHome home;
};

TEST_F(IdentityPictureTest, SizesWithAndWithoutTheBand) {
    // A 500 x 500 face and a 1000 x 500 card: 300 + 600 wide; the band adds 100 below.
    const QImage face = picture(500, 500, Qt::red);
    const QImage card = picture(1000, 500, Qt::blue);
    const auto plain = IdentityPicture::compose(face, card, false, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), QSize(900, 300));
    const auto banded = IdentityPicture::compose(face, card, true, "  AB-123 \n");
    ASSERT_TRUE(banded);
    EXPECT_EQ(banded->size(), QSize(900, 400));
    // Face on the left, card on the right, the band below is black with white text in its middle.
    EXPECT_EQ(QColor(banded->pixel(150, 150)), QColor(Qt::red));
    EXPECT_EQ(QColor(banded->pixel(600, 150)), QColor(Qt::blue));
    EXPECT_LT(qGray(banded->pixel(5, 395)), 20);
    // Rows 325 to 375 and columns 350 to 550 form a box around the band's centre at (450, 350).
    int white = 0;
    for (int y = 325; y < 375; ++y)
        for (int x = 350; x < 550; ++x) white += qGray(banded->pixel(x, y)) > 200;
    EXPECT_GT(white, 50) << "the ID number is written in the band";
    // Row 310 is inside the band but only 10 pixels below its top edge, so white there would mean
    // the text is not kept to the middle.
    int whiteOutside = 0;
    for (int x = 0; x < 900; ++x) whiteOutside += qGray(banded->pixel(x, 310)) > 200;
    EXPECT_EQ(whiteOutside, 0);
}

TEST_F(IdentityPictureTest, UnusablePicturesGiveNothing) {
    // A null face or a null card gives an empty result whether or not a band is asked for.
    EXPECT_FALSE(IdentityPicture::compose(QImage(), picture(10, 10), false, {}));
    EXPECT_FALSE(IdentityPicture::compose(picture(10, 10), QImage(), true, "1"));
}

// ------------------------------------------------------------------------ identity report

class IdentityReportTest : public IdentityPictureTest {
protected:
    // The server is checked and made the service before the base setup runs. The function-local
    // static loads the face models on the first SetUp only, and later tests reuse that result.
    void SetUp() override {
        ASSERT_TRUE(server.running());
        server.useAsService();
        IdentityPictureTest::SetUp();
        static const bool models = loadFaceModels(yunetModel(), sfaceModel());
        ASSERT_TRUE(models);
        test::fresh<Network>();
    }
    // Sends the report and waits until everything owed has gone out.
    void report(const std::function<bool()>& arrived) {
        // The completion callback alone is not enough; the wait also needs the caller's condition
        // on what the server received, for at most 60000.
        bool done = false;
        IdentityReport::send([&] { done = true; });
        ASSERT_TRUE(waitFor([&] { return done && arrived(); }, 60000));
    }
    nlohmann::json fieldsOf(const nlohmann::json& entry) { return entry["fields"]; }
    ExamServerFixture server;
};

TEST_F(IdentityReportTest, ManualApprovalSendsTheExistingPictureOnly) {
    // Each round gets its own server, so uploads from the other round are never counted. Both
    // manual approval and same-profile use lead to the same outcome.
    for (const bool manual : {true, false}) {
        SCOPED_TRACE(manual ? "manual approval" : "same profile");
        ExamServerFixture fresh;
        fresh.useAsService();
        Response::shared().event().manual_approve = manual;
        Response::shared().event().canUseSameProf = !manual;
        Response::shared().faceIDImage = facePicture("grace_hopper.jpg");
        Response::shared().setProfileImage(facePicture("astronaut.png"));
        const QString location = IdentityPicture::path();
        // 900 x 400 is not what composing these two faces would give (height 300, or 400 with a
        // band of a different width), so the size checked below shows the saved file was sent as
        // it is.
        ASSERT_TRUE(picture(900, 400).save(location, "JPEG"));
        Response::shared().studentFaceAndIDURL = location;
        report([&] { return fresh.uploads("external_notifications/upload_single_cheat/").size() == 1; });
        const auto single = fresh.uploads("external_notifications/upload_single_cheat/")[0];
        EXPECT_EQ(single["files"][0]["file_name"], "image.jpg");
        EXPECT_EQ(QImage::fromData(fresh.storedFile(single["files"][0])).size(), QSize(900, 400));
        EXPECT_TRUE(fresh.uploads("external_notifications/student_identification/").empty())
            << "no match, no picture";
    }
}

TEST_F(IdentityReportTest, WithoutAnIdCardNothingIsSent) {
    // Only a profile picture is set; the fresh Response from SetUp has no ID card picture.
    Response::shared().setProfileImage(facePicture("astronaut.png"));
    std::vector<std::string> attempts;
    Network::setSendObserver([&](const HTTPRequest& r) { attempts.push_back(r.url.toString().toStdString()); });
    report([] { return true; });
    // Work the report left queued runs before this marker: a send it starts is seen by then.
    bool settled = false;
    Scheduler::shared().post([&] { settled = true; });
    ASSERT_TRUE(waitFor([&] { return settled; }));
    Network::setSendObserver(nullptr);
    // The streamed front() is evaluated only when the expectation fails, which is exactly when
    // attempts is not empty.
    EXPECT_TRUE(attempts.empty()) << attempts.front();
    EXPECT_TRUE(server.uploads().empty());
}

TEST_F(IdentityReportTest, IdCardOfAnotherPersonIsSentSideBySide) {
    struct Row {
        const char* card;
        const char* posative;
    };
    // The profile is always the astronaut, so the first card belongs to another person and gives
    // "False", while the same astronaut gives "True".
    for (const Row& row : {Row{"grace_hopper.jpg", "False"}, Row{"astronaut.png", "True"}}) {
        SCOPED_TRACE(row.card);
        ExamServerFixture fresh;
        fresh.useAsService();
        // Clearing the stored path forces the report to compose a new picture instead of reusing
        // one from an earlier round.
        Response::shared().studentFaceAndIDURL.reset();
        Response::shared().setProfileImage(facePicture("astronaut.png"));
        Response::shared().faceIDImage = facePicture(row.card);
        report([&] { return fresh.uploads("external_notifications/upload_single_cheat/").size() == 1; });
        const auto identification = fresh.uploads("external_notifications/student_identification/");
        ASSERT_EQ(identification.size(), 1u);
        EXPECT_EQ(identification[0]["fields"]["posative"], row.posative);
        // The identification is the scrambled copy of the side-by-side picture without band.
        const QImage sent =
            QImage::fromData(Cryptography::scramble(fresh.storedFile(identification[0]["files"][0])));
        const QImage profile = facePicture("astronaut.png");
        const QImage card = facePicture(row.card);
        // Height 300 with no extra 100 shows the identification has no band; the width is the two
        // scaled widths side by side.
        EXPECT_EQ(sent.size(), QSize(IdentityPicture::scaledSize(profile.size()).width() +
                                         IdentityPicture::scaledSize(card.size()).width(),
                                     300));
        const auto single = fresh.uploads("external_notifications/upload_single_cheat/")[0];
        EXPECT_EQ(single["files"][0]["file_name"], "image.jpg");
        EXPECT_EQ(QImage::fromData(fresh.storedFile(single["files"][0])).size(), sent.size());
        EXPECT_EQ(Response::shared().studentFaceAndIDURL, IdentityPicture::path());
        // The scrambled copy is gone once sent.
        QDir above(GlobalConstants::eventFolder("Identity"));
        above.cdUp();
        EXPECT_TRUE(above.entryList({"scrambled-*"}, QDir::Dirs).isEmpty());
    }
}

// ------------------------------------------------------------------------ virtual machine

TEST(VirtualMachineCheck, AnswersLaterOnTheMainQueue) {
    TempHome home;
    // The virtual clock becomes the shared scheduler, and waitFor is given it so queued work
    // advances while the test waits.
    VirtualScheduler clock;
    Scheduler::setShared(&clock);
    struct Row {
        const char* product;
        bool virtualMachine;
    };
    for (const Row& row :
         {Row{"Standard PC (Q35 + ICH9, 2009)\nQEMU", true}, Row{"ThinkPad X1 Carbon", false}}) {
        const QString dmi = home.path() + "/dmi-" + QString::number(row.virtualMachine);
        QDir().mkpath(dmi);
        writeFile(dmi + "/product_name", row.product);
        // The vendor and the cpuinfo flags are the same in both rows, and the detector path does
        // not exist, so only the product name differs between the two answers.
        writeFile(dmi + "/sys_vendor", "Acme");
        writeFile(home.path() + "/cpuinfo", "flags\t\t: fpu vme de pse\n");
        platform::MachineProbes probes;
        probes.detector = home.path() + "/no-such-detector";
        probes.cpuinfo = home.path() + "/cpuinfo";
        probes.dmiFolder = dmi;
        std::optional<bool> answer;
        Qt::HANDLE thread = nullptr;
        virtualMachineCheck(probes, [&](bool vm) {
            answer = vm;
            thread = QThread::currentThreadId();
        });
        // The answer is still empty right after the call, so the callback is never run before
        // virtualMachineCheck returns.
        EXPECT_FALSE(answer) << "the caller does not wait for the check";
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 30000, &clock));
        EXPECT_EQ(*answer, row.virtualMachine) << row.product;
        // The callback runs on the test's own thread, the one that drives the shared scheduler.
        EXPECT_EQ(thread, QThread::currentThreadId());
    }
    // The clock is a local, so the shared scheduler must not keep pointing at it after the test.
    Scheduler::setShared(nullptr);
}

}  // namespace
