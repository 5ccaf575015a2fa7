/*
 * Tests the Utility helpers. They run a program from an argument list and filter its output, and
 * unzip an archive beside itself while refusing entries that escape it. They also save a JPEG only
 * of a real image, and write a picture so that a write cut short leaves no file. Archives come
 * from the zip tool, and the last test forces a short write with a file size limit.
 */
#include "core/Scheduler.h"
#include "core/Utility.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <random>
#include <sys/resource.h>

using namespace zelvan;

TEST(Utility, RunUsesNoShellAndFiltersIoctlLines) {
    // A shell would expand the variable; an argument list passes it through untouched.
    auto out = Utility::run({"$HOME;echo hi"}, "/bin/echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "$HOME;echo hi");
    // Lines holding "ioctl" anywhere go; the result loses its final newline and the trailing space
    // of " b ", but keeps the leading one.
    EXPECT_EQ(Utility::filterOutput("  ioctl one\nioctl two\n"), "");
    EXPECT_EQ(Utility::filterOutput("a\nbad ioctl\n b \n"), "a\n b");
    bool launched = true;
    // When the program cannot start, the callback gets false and run gives no output.
    EXPECT_FALSE(Utility::run({}, "/nonexistent/program", [&](bool ok) { launched = ok; }));
    EXPECT_FALSE(launched);
}

// zip runs inside dir, so entry paths are relative to it; the path is returned even if zip failed,
// leaving that to the checks that follow.
static QString makeZip(const QString& dir, const QString& name, const QStringList& zipArgs) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("zip", QStringList{"-q", "-r", name} + zipArgs);
    p.waitForFinished();
    return QDir(dir).filePath(name);
}

TEST(Utility, UnzipExtractsBesideTheArchiveAndRefusesEscapingEntries) {
    QTemporaryDir dir;
    test::writeFile(dir.filePath("src/brand/logo.txt"), "hello");
    // The extraction folder is named "brand", not "brand.v2".
    QString good = makeZip(dir.filePath("src"), "brand.v2.zip", {"brand"});
    auto dest = Utility::unzipNow(good);
    ASSERT_TRUE(dest);
    EXPECT_EQ(*dest, dir.filePath("src/brand"));
    // The archive's own "brand" folder lands inside it, giving brand/brand/logo.txt.
    EXPECT_EQ(test::readFile(dir.filePath("src/brand/brand/logo.txt")), "hello");
    EXPECT_FALSE(QFile::exists(good));  // archive removed on success

    // An entry with ".." is refused before anything is written.
    QDir().mkpath(dir.filePath("evil/a"));
    test::writeFile(dir.filePath("evil/outside.txt"), "x");
    // Run inside evil/a, zip stores the entry as "../outside.txt".
    QString bad = makeZip(dir.filePath("evil/a"), "bad.zip", {"../outside.txt"});
    EXPECT_FALSE(Utility::unzipNow(bad));
    // A symlink entry is refused too.
    QDir().mkpath(dir.filePath("ln"));
    QFile::link("/etc", dir.filePath("ln/etc-link"));
    // -y stores the link itself rather than what /etc holds.
    QString link = makeZip(dir.filePath("ln"), "link.zip", {"-y", "etc-link"});
    EXPECT_FALSE(Utility::unzipNow(link));
    EXPECT_FALSE(Utility::unzipNow(dir.filePath("missing.zip")));
}

TEST(Utility, SaveImageWritesAJpegOnlyOfAPicture) {
    test::TempHome home;
    QTemporaryDir dir;
    // A null image gives false and writes no file.
    EXPECT_FALSE(Utility::saveImage(QImage(), dir.filePath("none.jpg")));
    EXPECT_FALSE(QFile::exists(dir.filePath("none.jpg")));
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(Qt::red);
    EXPECT_TRUE(Utility::saveImage(img, dir.filePath("a.jpg")));
    // The reader judges the format by the file's contents, not its name.
    EXPECT_EQ(QImageReader(dir.filePath("a.jpg")).format(), "jpeg");
}

// A picture write cut short (here by a file size limit, as a full disk or a crash would cut it)
// leaves nothing under the picture's name: a partly written picture would go out as evidence.
TEST(Utility, PictureWriteCutShortLeavesNoPartialFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("img1.jpg");
    QImage noise(800, 600, QImage::Format_RGB32);
    // Seeded random noise compresses badly, so its JPEG far exceeds the 4096-byte limit.
    std::mt19937 random(7);
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, random());

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ would otherwise kill the process at the limit; ignored, the write instead fails with
    // an error.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit shrinks; the hard limit is kept so the old soft limit can be restored.
    const rlimit small{4096, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = Utility::writeImageFile(noise, path, "JPG");
    // The limit and handler are restored before any expectation is checked.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    // QDir::Hidden also lists dot-files, so a leftover temporary file would show here.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList())
        << "no partial picture and no temporary file are left";

    ASSERT_TRUE(Utility::writeImageFile(noise, path, "JPG"));
    EXPECT_EQ(QImage(path).size(), noise.size());
    // After a full write, only the picture itself remains.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"img1.jpg"});
}

