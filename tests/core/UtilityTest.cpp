#include "core/Scheduler.h"
#include "core/Utility.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;

TEST(Utility, RunUsesNoShellAndFiltersIoctlLines) {
    // A shell would expand the variable; an argument list passes it through untouched.
    auto out = Utility::run({"$HOME;echo hi"}, "/bin/echo");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "$HOME;echo hi");
    EXPECT_EQ(Utility::filterOutput("  ioctl one\nioctl two\n"), "");
    EXPECT_EQ(Utility::filterOutput("a\nbad ioctl\n b \n"), "a\n b");
    bool launched = true;
    EXPECT_FALSE(Utility::run({}, "/nonexistent/program", [&](bool ok) { launched = ok; }));
    EXPECT_FALSE(launched);
}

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
    QString good = makeZip(dir.filePath("src"), "brand.v2.zip", {"brand"});
    auto dest = Utility::unzipNow(good);
    ASSERT_TRUE(dest);
    EXPECT_EQ(*dest, dir.filePath("src/brand"));
    EXPECT_EQ(test::readFile(dir.filePath("src/brand/brand/logo.txt")), "hello");
    EXPECT_FALSE(QFile::exists(good));  // archive removed on success

    // An entry with ".." is refused before anything is written.
    QDir().mkpath(dir.filePath("evil/a"));
    test::writeFile(dir.filePath("evil/outside.txt"), "x");
    QString bad = makeZip(dir.filePath("evil/a"), "bad.zip", {"../outside.txt"});
    EXPECT_FALSE(Utility::unzipNow(bad));
    // A symlink entry is refused too.
    QDir().mkpath(dir.filePath("ln"));
    QFile::link("/etc", dir.filePath("ln/etc-link"));
    QString link = makeZip(dir.filePath("ln"), "link.zip", {"-y", "etc-link"});
    EXPECT_FALSE(Utility::unzipNow(link));
    EXPECT_FALSE(Utility::unzipNow(dir.filePath("missing.zip")));
}

TEST(Utility, SaveImageWritesAJpegAndHandsItToTheHook) {
    test::TempHome home;
    QTemporaryDir dir;
    QString recompressed;
    Utility::setRecompressHook([&](const QString& p) { recompressed = p; });
    Utility::saveImage(QImage(), dir.filePath("none.jpg"));
    EXPECT_TRUE(recompressed.isEmpty());
    QImage img(40, 30, QImage::Format_RGB32);
    img.fill(Qt::red);
    Utility::saveImage(img, dir.filePath("a.jpg"));
    EXPECT_EQ(recompressed, dir.filePath("a.jpg"));
    EXPECT_FALSE(QImage(dir.filePath("a.jpg")).isNull());
    Utility::setRecompressHook(nullptr);
}
