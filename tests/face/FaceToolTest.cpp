// The support tool zelvan-face, run as a program from the build tree.

#include "FaceTestSupport.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace zelvan::test;

namespace {

// The outcome of one tool run. exitCode stays -1 after a timeout or an abnormal exit, and out and
// err stay empty after a timeout.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun runTool(const QStringList& arguments) {
    QProcess p;
    // The binary is run from the bin folder of the build tree; if it cannot start, waitForFinished
    // returns false and the default ToolRun is returned.
    p.start(buildDir() + "/bin/zelvan-face", arguments);
    ToolRun r;
    // Waits at most 120000 ms for the process to end.
    if (!p.waitForFinished(120000))
        return r;
    // A crash is not a NormalExit, so it reports -1 instead of whatever QProcess::exitCode holds.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

TEST(FaceTool, CountsFacesWithTheBundledModels) {
    struct Case {
        const char* file;
        const char* out;
        int exitCode;
    } cases[] = {{"inpaint_result.jpg", "3\n", 0},
                 {"Template_Matching_Original_Image.jpg", "2\n", 0},
                 {"fruits.jpg", "0\n", 0},
                 {"no-such-picture.jpg", "-1\n", 1}};
    // Each case pins both the printed count and the exit code: an unreadable picture prints -1 and
    // exits with 1, while a picture with zero faces still exits with 0.
    for (const Case& c : cases) {
        const ToolRun r = runTool({"count", facePath(c.file)});
        EXPECT_EQ(r.out, c.out) << c.file;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.file;
    }
    // A second run of the missing picture checks the standard-error message apart from the count.
    EXPECT_TRUE(
        runTool({"count", facePath("no-such-picture.jpg")}).err.contains("Failed to load the image."));
}

TEST(FaceTool, MatchPrintsTheScoreAndTheDecision) {
    // The output must be exactly one line: a signed decimal score, a space and the decision, which
    // the two captures then check.
    const QRegularExpression line(R"(^(-?\d+\.\d+) (match|no-match)\n$)");
    const ToolRun same = runTool({"match", facePath("Cascade_Classifier_Tutorial_Result_Haar.jpg"),
                                  facePath("Cascade_Classifier_Tutorial_Result_LBP.jpg")});
    const auto sameLine = line.match(same.out);
    ASSERT_TRUE(sameLine.hasMatch()) << same.out.toStdString();
    EXPECT_EQ(sameLine.captured(2), "match");
    EXPECT_GE(sameLine.captured(1).toDouble(), 0.363);
    EXPECT_EQ(same.exitCode, 0);

    const ToolRun different = runTool({"match", facePath("astronaut.png"), facePath("grace_hopper.jpg")});
    const auto differentLine = line.match(different.out);
    ASSERT_TRUE(differentLine.hasMatch()) << different.out.toStdString();
    EXPECT_EQ(differentLine.captured(2), "no-match");
    // A no-match decision is reported through exit code 1 as well as through the text.
    EXPECT_EQ(different.exitCode, 1);

    const ToolRun noFace = runTool({"match", facePath("astronaut.png"), facePath("fruits.jpg")});
    // A picture without a face gives the fixed failure score -1.0, and standard error names which
    // of the two images failed.
    EXPECT_EQ(noFace.out, "-1.0 no-match\n");
    EXPECT_TRUE(noFace.err.contains("No face detected in image 2."));
}

TEST(FaceTool, SwappedInModelsAreUsedOrRefused) {
    // The right files given explicitly work like the bundled ones.
    const ToolRun explicitModels =
        runTool({"--yunet", yunetModel(), "--sface", sfaceModel(), "count", facePath("astronaut.png")});
    EXPECT_EQ(explicitModels.out, "1\n");
    EXPECT_EQ(explicitModels.exitCode, 0);

    QTemporaryDir dir;
    // A file that is not a network makes loading fail. The tool then exits with 2, prints nothing
    // on standard output, and its error names both the model's role and the path.
    writeFile(dir.filePath("broken.onnx"), "not a network");
    const ToolRun broken =
        runTool({"--sface", dir.filePath("broken.onnx"), "count", facePath("astronaut.png")});
    EXPECT_EQ(broken.exitCode, 2);
    EXPECT_TRUE(broken.out.isEmpty());
    EXPECT_TRUE(broken.err.contains("face recognition model")) << broken.err.toStdString();
    EXPECT_TRUE(broken.err.contains(dir.filePath("broken.onnx"))) << broken.err.toStdString();
}

TEST(FaceTool, WrongUsageIsRefused) {
    // Every malformed command line must exit with 2 and start its standard error with the usage
    // line. The cases range from no arguments at all to a missing value, an unknown option and an
    // unknown command.
    for (const QStringList& args :
         {QStringList{}, QStringList{"count"}, QStringList{"match", "a.jpg"},
          QStringList{"count", "a.jpg", "b.jpg"}, QStringList{"--yunet"},
          QStringList{"--other", "x", "count", "a.jpg"}, QStringList{"detect", "a.jpg"}}) {
        const ToolRun r = runTool(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString();
        EXPECT_TRUE(r.err.startsWith("usage: zelvan-face")) << args.join(' ').toStdString();
    }
}

} // namespace
