// The Wayland screen pictures: the conversation with the desktop portal over a private session
// bus (dbus-daemon) where a stand-in answers as the portal does, and the frames from a real
// PipeWire stream (PipeWire + WirePlumber in a private runtime folder, a helper process
// offering one colour).
#include "platform/ScreenCast.h"
#include "PlatformTestUtil.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/DesktopPermissions.h"
#include "platform/PipeWireCapture.h"
#include "platform/ScreenGrabber.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::platform;
using zelvan::test::ChildLines;
using zelvan::test::waitFor;

namespace {

const char* const kNoScreenRecording =
    "Can't record screen! Please check Screen Recording permission in accessablity!";

QString standIn() { return test::buildDir() + "/tests/zelvan_portal_stand_in"; }
QString videoPeer() { return test::buildDir() + "/tests/zelvan_pipewire_video_peer"; }

int unavailableLines() {
    QFile log(Logger::shared().path());
    if (!log.open(QIODevice::ReadOnly)) return 0;
    return int(log.readAll().count("Screen pictures are unavailable: "));
}

class ScreenCastPortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureApp();
        bus.process.start("dbus-daemon", test::privateBusArguments(busFolder.path()));
        ASSERT_TRUE(waitFor([&] { return !bus.lines.isEmpty(); }, 30000))
            << "dbus-daemon did not start: " << bus.process.readAllStandardError().toStdString();
        address = bus.lines.first();
        static int connections = 0;
        connection = QStringLiteral("screen-cast-test-%1").arg(++connections);
        cast = std::make_unique<ScreenCast>(QDBusConnection::connectToBus(address, connection), nullptr, tokenFile());
    }
    // Where the consent is kept between runs (a folder of this test alone).
    QString tokenFile() const { return tokenFolder.filePath("state/zelvan/screen-cast-restore-token"); }
    QTemporaryDir tokenFolder;
    void TearDown() override {
        cast.reset();
        QDBusConnection::disconnectFromBus(connection);
    }

    // Starts the stand-in portal on the private bus with the given options.
    void startPortal(ChildLines& portal, const QStringList& options) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        portal.process.setProcessEnvironment(env);
        portal.process.start(standIn(), options);
        ASSERT_TRUE(portal.waitForLine("READY")) << portal.process.readAllStandardError().toStdString();
    }

    // The portal (or, without one, the bus) has answered a question asked now over the cast's own
    // connection: everything the cast asked before has been answered and handled ahead of it, and
    // the portal has printed its lines for those calls.
    bool answerAfter() {
        bool posted = false;  // first the work the cast left queued on the main thread
        Scheduler::shared().post([&] { posted = true; });
        if (!waitFor([&] { return posted; })) return false;
        QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.freedesktop.portal.ScreenCast") << QStringLiteral("version");
        bool back = false;
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(connection).asyncCall(get));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [&back, watcher] {
            back = true;
            watcher->deleteLater();
        });
        if (!waitFor([&] { return back; })) return false;
        QCoreApplication::processEvents();  // the portal's lines, written before its answer
        return true;
    }

    static int count(const ChildLines& portal, const QString& prefix) {
        int n = 0;
        for (const QString& line : portal.lines) n += line.startsWith(prefix);
        return n;
    }

    QTemporaryDir busFolder;
    ChildLines bus;
    QString address;
    QString connection;
    std::unique_ptr<ScreenCast> cast;
};

}  // namespace

TEST_F(ScreenCastPortalTest, RefusedOrAbsentPortalMakesThePicturesUnavailableWithOneLogLine) {
    struct Case {
        const char* what;
        QStringList portalOptions;  // empty: no portal on the bus
        const char* reason;
    };
    const Case cases[] = {
        {"the student declines", {"--answer", "decline"}, "declined"},
        {"the portal refuses", {"--answer", "refuse"}, "refused"},
        {"no portal at all", {}, "no desktop portal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cast->reset();
        ChildLines portal;
        if (!c.portalOptions.isEmpty()) ASSERT_NO_FATAL_FAILURE(startPortal(portal, c.portalOptions));
        PortalScreenGrabber grabber(*cast);
        const int before = unavailableLines();

        EXPECT_EQ(screenRecordingCheck(*cast), QString(kNoScreenRecording));
        ASSERT_TRUE(waitFor([&] { return cast->state() == ScreenCast::State::unavailable; }, 10000));
        EXPECT_TRUE(cast->unavailableReason().contains(c.reason)) << cast->unavailableReason().toStdString();
        EXPECT_EQ(grabber.unavailableReason(), cast->unavailableReason());
        // Later pictures and checks neither ask again nor log again.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(grabber.grab().isNull());
        EXPECT_EQ(screenRecordingCheck(*cast), QString(kNoScreenRecording));
        ASSERT_TRUE(answerAfter());
        EXPECT_EQ(unavailableLines(), before + 1);
        EXPECT_LE(count(portal, "CALL Start"), 1);
    }
}

TEST_F(ScreenCastPortalTest, OlderPortalIsNotAskedToKeepTheConsent) {
    ChildLines portal;
    ASSERT_NO_FATAL_FAILURE(startPortal(portal, {"--version", "3", "--answer", "decline"}));
    cast->ask();
    ASSERT_TRUE(waitFor([&] { return cast->state() == ScreenCast::State::unavailable; }, 10000));
    EXPECT_EQ(cast->portal().portalVersion(), 3u);
    EXPECT_TRUE(portal.lines.contains("CALL SelectSources session=ours types=1 multiple=false persist_mode=- "
                                      "restore_token=-"))
        << portal.lines.join('\n').toStdString();
}

class ScreenCastStreamTest : public ScreenCastPortalTest {
protected:
    void SetUp() override {
        ScreenCastPortalTest::SetUp();
        if (HasFatalFailure()) return;
        const QString failed = daemons.start(runtime);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
        // The monitor the portal shares: a node of one colour.
        source.process.start(videoPeer(), {"source", "zelvan-test-monitor", "Video/Source", "3366cc"});
        ASSERT_TRUE(waitFor([&] { return nodeId() != 0; }, 10000))
            << source.process.readAllStandardError().toStdString();
    }

    quint32 nodeId() const {
        for (const QString& line : source.lines)
            if (line.startsWith("NODE ")) return line.mid(5).toUInt();
        return 0;
    }

    test::PrivateRuntime runtime;
    test::PipeWireDaemons daemons;
    ChildLines source;
};

TEST_F(ScreenCastStreamTest, OneConsentGivesTheFramesAndARestoreTokenForTheNextAsk) {
    ChildLines portal;
    ASSERT_NO_FATAL_FAILURE(startPortal(
        portal, {"--node", QString::number(nodeId()), "--pipewire", runtime.dir.filePath("pipewire-0")}));
    PortalScreenGrabber grabber(*cast);

    // The first check asks the portal; once the student agreed, the check passes.
    EXPECT_EQ(screenRecordingCheck(*cast), QString(kNoScreenRecording));
    ASSERT_TRUE(waitFor([&] { return cast->state() != ScreenCast::State::asking; }, 10000));
    ASSERT_EQ(cast->state(), ScreenCast::State::granted) << cast->unavailableReason().toStdString();
    EXPECT_EQ(screenRecordingCheck(*cast), std::nullopt);
    EXPECT_TRUE(portal.lines.contains("CALL SelectSources session=ours types=1 multiple=false persist_mode=2 "
                                      "restore_token=-"))
        << portal.lines.join('\n').toStdString();
    EXPECT_EQ(cast->restoreToken(), "restore-1");

    // The stream's frames, in the grabber's picture format.
    QImage frame;
    ASSERT_TRUE(waitFor([&] { return !(frame = grabber.grab()).isNull(); }, 10000)) << "no frame arrived";
    EXPECT_EQ(frame.size(), QSize(64, 48));
    EXPECT_EQ(frame.pixel(10, 10), qRgb(0x33, 0x66, 0xcc));
    EXPECT_TRUE(grabber.unavailableReason().isEmpty());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(grabber.grab().isNull());
    EXPECT_EQ(count(portal, "CALL Start"), 1);
    EXPECT_EQ(count(portal, "CONSENT asked"), 1);
    EXPECT_EQ(count(portal, "CALL OpenPipeWireRemote"), 1);

    // The capture watch must know this stream as the application's own, not as someone
    // recording the screen: its node carries this process's id.
    PipeWireCapture::Layer graph;
    EXPECT_TRUE(waitFor(
        [&] {
            std::vector<PipeWireCapture::Node> nodes;
            std::vector<PipeWireCapture::Link> links;
            graph.snapshot(nodes, links);
            for (const auto& link : links)
                if (link.active && link.outputNode == nodeId())
                    for (const auto& node : nodes)
                        if (node.id == link.inputNode && node.processId == ::getpid()) return true;
            return false;
        },
        5000));

    // The student stops sharing: pictures are unavailable, said once in the log.
    const int before = unavailableLines();
    portal.process.write("close\n");
    ASSERT_TRUE(waitFor([&] { return cast->state() == ScreenCast::State::unavailable; }, 10000));
    EXPECT_TRUE(grabber.grab().isNull());
    EXPECT_FALSE(grabber.unavailableReason().isEmpty());
    EXPECT_EQ(unavailableLines(), before + 1);

    // "Try again" asks once more with the kept token: no second dialog.
    EXPECT_FALSE(screenCaptureProbe(*cast));
    ASSERT_TRUE(waitFor([&] { return cast->state() == ScreenCast::State::granted; }, 10000))
        << cast->unavailableReason().toStdString();
    EXPECT_TRUE(portal.lines.contains("CALL SelectSources session=ours types=1 multiple=false persist_mode=2 "
                                      "restore_token=restore-1"))
        << portal.lines.join('\n').toStdString();
    EXPECT_TRUE(portal.lines.contains("CONSENT restored"));
    EXPECT_EQ(count(portal, "CONSENT asked"), 1);
    EXPECT_TRUE(waitFor([&] { return !grabber.grab().isNull(); }, 10000));
    EXPECT_TRUE(screenCaptureProbe(*cast));

    // A later run of the program: the consent was kept (for the student alone to read), and
    // the portal shares the screen again without asking.
    EXPECT_EQ(QFile(tokenFile()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    cast.reset();
    QDBusConnection::disconnectFromBus(connection);
    connection += "-next-run";
    cast = std::make_unique<ScreenCast>(QDBusConnection::connectToBus(address, connection), nullptr, tokenFile());
    EXPECT_EQ(screenRecordingCheck(*cast), QString(kNoScreenRecording));
    ASSERT_TRUE(waitFor([&] { return cast->state() == ScreenCast::State::granted; }, 10000))
        << cast->unavailableReason().toStdString();
    EXPECT_EQ(count(portal, "CONSENT restored"), 2);
    EXPECT_EQ(count(portal, "CONSENT asked"), 1);
}
