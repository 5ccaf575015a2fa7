// The PipeWire layer against a real PipeWire + WirePlumber in a private runtime folder,
// with real video streams from a helper process.
#include "platform/PipeWireCapture.h"
#include "PlatformTestUtil.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

using namespace zelvan;
using zelvan::test::ChildLines;
using zelvan::test::waitFor;

namespace {

// The helper process built from PipeWireVideoPeer.c, looked up under the build folder.
QString videoPeer() { return test::buildDir() + "/tests/zelvan_pipewire_video_peer"; }

class PipeWireCaptureTest : public ::testing::Test {
protected:
    // A QCoreApplication must exist before any QProcess or Layer is used; the daemons start in the
    // runtime folder that runtime pointed XDG_RUNTIME_DIR at when it was constructed.
    void SetUp() override {
        test::ensureApp();
        const QString failed = daemons.start(runtime);
        ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    }

    // Declared before daemons, so it is constructed first and destroyed last: the daemons are
    // stopped while XDG_RUNTIME_DIR still names the private folder.
    test::PrivateRuntime runtime;
    test::PipeWireDaemons daemons;
};

}  // namespace

TEST_F(PipeWireCaptureTest, ConsumedScreencastIsCaptureAndEndsWithItsConsumer) {
    PipeWireCapture::Layer layer;
    // The layer connects in the background; the wait allows up to five seconds.
    ASSERT_TRUE(waitFor([&] { return layer.isConnected(); }, 5000));

    // Both media classes a screencast node may carry; the node name differs between the two
    // rounds, so the second round never finds the first round's node.
    for (const char* mediaClass : {"Video/Source", "Stream/Output/Video"}) {
        SCOPED_TRACE(mediaClass);
        const QString name =
            QStringLiteral("zelvan-test-cast-%1").arg(QString(mediaClass).contains("Stream"));
        ChildLines source;
        source.process.start(videoPeer(), {"source", name, mediaClass});
        ASSERT_TRUE(source.waitForLine("READY"));
        // The source must first appear in the layer's graph snapshot with this media class, or the
        // capture checks below would prove nothing.
        ASSERT_TRUE(waitFor(
            [&] {
                std::vector<PipeWireCapture::Node> nodes;
                std::vector<PipeWireCapture::Link> links;
                layer.snapshot(nodes, links);
                return std::any_of(nodes.begin(), nodes.end(),
                                   [&](auto& n) { return n.mediaClass == mediaClass; });
            },
            5000))
            << source.process.readAllStandardError().toStdString();
        // Offered but watched by nobody: not a capture.
        EXPECT_FALSE(waitFor([&] { return layer.isCapturing(); }, 1000));

        ChildLines sink;
        sink.process.start(videoPeer(), {"sink", name});
        // The consumer names the source as its target and prints STREAMING at its first frame,
        // which proves the session manager linked the two.
        ASSERT_TRUE(sink.waitForLine("STREAMING", 10000)) << "WirePlumber did not link the consumer";
        EXPECT_TRUE(waitFor([&] { return layer.isCapturing(); }, 3000));

        // With the source still offering frames, losing its only consumer must end the capture
        // within three seconds.
        sink.process.kill();
        EXPECT_TRUE(waitFor([&] { return !layer.isCapturing(); }, 3000));
        // The source is killed and awaited so the next round starts with no node of this test in
        // the graph.
        source.process.kill();
        waitFor([&] { return source.process.state() == QProcess::NotRunning; }, 3000);
    }
}

TEST(PipeWireCaptureQuiet, NoDaemonMeansNoCapture) {
    test::ensureApp();
    test::PrivateRuntime runtime;  // an empty runtime folder: no PipeWire socket
    // Built after the runtime folder is emptied of sockets, so the layer has nothing to connect
    // to.
    PipeWireCapture::Layer layer;
    EXPECT_FALSE(layer.isConnected());
    EXPECT_FALSE(layer.isCapturing());
    EXPECT_FALSE(layer.isCapturing());
}
