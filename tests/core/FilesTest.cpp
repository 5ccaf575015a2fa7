#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/LocalStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QTemporaryDir>
#include <QSettings>
#include <gtest/gtest.h>

using namespace zelvan;

TEST(Files, NumberedFileURLCountsMatchingEntriesAndNeverOverwrites) {
    struct Case {
        int existing;
        const char* expected;
    };
    for (Case c : {Case{2, "002_report.pdf"}, Case{10, "010_report.pdf"}, Case{100, "100_report.pdf"}}) {
        QTemporaryDir dir;
        for (int i = 0; i < c.existing; ++i)
            test::writeFile(dir.filePath(QString::number(i).rightJustified(3, '0') + "_report.pdf"), "x");
        test::writeFile(dir.filePath("other.pdf"), "x");      // different name
        test::writeFile(dir.filePath("000_report.txt"), "x"); // different extension
        EXPECT_EQ(numberedFileURL("report.pdf", dir.path()), dir.filePath(c.expected));
    }
    // A gap in the numbers: the computed name exists, so the number is raised.
    QTemporaryDir dir;
    test::writeFile(dir.filePath("000_Report.PDF"), "keep");
    test::writeFile(dir.filePath("002_report.pdf"), "keep");
    EXPECT_EQ(numberedFileURL("report.pdf", dir.path()), dir.filePath("003_report.pdf"));
    EXPECT_EQ(numberedFileURL("report.pdf", dir.filePath("missing")), dir.filePath("missing"));
}

TEST(Files, CountFilesIsCaseSensitiveAndSkipsHidden) {
    QTemporaryDir dir;
    for (const char* n : {"a.log", "b.log", "c.LOG", ".hidden.log", "d.txt"}) test::writeFile(dir.filePath(n), "x");
    EXPECT_EQ(countFiles("log", dir.path()), 2);
    EXPECT_EQ(countFiles("log", dir.filePath("nope")), 0);
}

TEST(Files, RemoveIfExistsNeverFollowsSymlinks) {
    QTemporaryDir outside, dir;
    test::writeFile(outside.filePath("precious.txt"), "keep");
    QDir().mkpath(dir.filePath("tree/sub"));
    test::writeFile(dir.filePath("tree/sub/f.txt"), "x");
    QFile::link(outside.path(), dir.filePath("tree/link"));
    removeIfExists(dir.filePath("tree"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("tree")));
    EXPECT_TRUE(QFileInfo::exists(outside.filePath("precious.txt")));
    removeIfExists(dir.filePath("absent"));  // nothing to do, no failure
}

TEST(Files, SanitizePathPiece) {
    struct Case {
        QString in, out;
    };
    const Case cases[] = {{"Math 101: Final", "Math 101: Final"}, {"../../etc", ".._.._etc"}, {"a/b\\c", "a_b_c"},
                          {"100%d", "100_d"}, {"", "_"}, {".", "_"}, {"..", "_"}, {QString("a\nb") + QChar(0), "a_b_"}};
    for (const Case& c : cases) EXPECT_EQ(sanitizePathPiece(c.in), c.out) << c.in.toStdString();
}

TEST(Paths, EventFoldersStayInsideThePrivateTempRoot) {
    test::TempHome home;
    const QString root = GlobalConstants::tempExamRoot();
    EXPECT_TRUE(root.endsWith("/Zelvan Exam/") || root.contains("/Zelvan Exam-"));
    EXPECT_EQ(QFileInfo(root).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);
    const QString ev = GlobalConstants::recordingsFolder("../../escape");
    EXPECT_TRUE(QDir::cleanPath(ev).startsWith(QDir::cleanPath(root))) << ev.toStdString();
    EXPECT_TRUE(QFileInfo(ev).isDir());
    EXPECT_EQ(GlobalConstants::userAgent(), "macOS_M1_" + GlobalConstants::appVersion() + "_2");
}

TEST(LocalStore, SetWritesAtOnceAndAbsentRemoves) {
    test::TempHome home;
    LocalStore::set(QVariant("ABC123"), LocalStore::eventCodeKey);
    QSettings other(QSettings::NativeFormat, QSettings::UserScope, "Zelvan", "Zelvan");
    EXPECT_EQ(other.value("event.code").toString(), "ABC123");  // already on disk
    LocalStore::set(std::nullopt, LocalStore::eventCodeKey);
    other.sync();
    EXPECT_FALSE(other.contains("event.code"));
}
