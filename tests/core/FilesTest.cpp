/*
 * Tests the file helpers and the choice of the temporary exam root. The file helpers are numbered
 * file names, counting by extension, removal that does not follow links, and cleaning of name
 * pieces. PrivateTmp points TMPDIR at a fresh sticky folder and forgets the chosen root on entry
 * and exit. Each root case then prepares that folder before the first lookup, so the choice sees
 * the prepared state. expectRootChoice checks which name was taken, that it is a 0700 folder, and
 * that nothing was written through a link. Last, LocalStore writes are checked through a separate
 * QSettings object.
 */
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/LocalStore.h"
#include "core/Logger.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvan;

TEST(Files, NumberedFileURLCountsMatchingEntriesAndNeverOverwrites) {
    struct Case {
        int existing;
        const char* expected;
    };
    // With 2, 10 and 100 matching files the next number is zero-padded to three digits: 002, 010
    // and 100.
    for (Case c : {Case{2, "002_report.pdf"}, Case{10, "010_report.pdf"}, Case{100, "100_report.pdf"}}) {
        QTemporaryDir dir;
        for (int i = 0; i < c.existing; ++i)
            test::writeFile(dir.filePath(QString::number(i).rightJustified(3, '0') + "_report.pdf"), "x");
        // These two entries differ in name or extension, so neither is counted.
        test::writeFile(dir.filePath("other.pdf"), "x");      // different name
        test::writeFile(dir.filePath("000_report.txt"), "x"); // different extension
        EXPECT_EQ(numberedFileURL("report.pdf", dir.path()), dir.filePath(c.expected));
    }
    // A gap in the numbers: the computed name exists, so the number is raised.
    QTemporaryDir dir;
    test::writeFile(dir.filePath("000_Report.PDF"), "keep");
    test::writeFile(dir.filePath("002_report.pdf"), "keep");
    // Here the expected 003 shows that a name already taken is stepped past, never overwritten.
    EXPECT_EQ(numberedFileURL("report.pdf", dir.path()), dir.filePath("003_report.pdf"));
    // A folder that does not exist gives back the folder path itself.
    EXPECT_EQ(numberedFileURL("report.pdf", dir.filePath("missing")), dir.filePath("missing"));
}

TEST(Files, CountFilesIsCaseSensitiveAndSkipsHidden) {
    QTemporaryDir dir;
    for (const char* n : {"a.log", "b.log", "c.LOG", ".hidden.log", "d.txt"}) test::writeFile(dir.filePath(n), "x");
    // Only a.log and b.log count: c.LOG differs in case, .hidden.log is hidden and d.txt has
    // another extension. A missing folder gives 0.
    EXPECT_EQ(countFiles("log", dir.path()), 2);
    EXPECT_EQ(countFiles("log", dir.filePath("nope")), 0);
}

TEST(Files, RemoveIfExistsNeverFollowsSymlinks) {
    QTemporaryDir outside, dir;
    test::writeFile(outside.filePath("precious.txt"), "keep");
    QDir().mkpath(dir.filePath("tree/sub"));
    test::writeFile(dir.filePath("tree/sub/f.txt"), "x");
    // The tree holds a link to a folder outside it; removing the tree must delete the link, not
    // the target's contents.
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
    // Slashes, backslashes, percent signs, newlines and NUL each become "_", while spaces and
    // colons are kept. An empty name, "." and ".." become "_", so "../../etc" can no longer climb.
    const Case cases[] = {{"Math 101: Final", "Math 101: Final"}, {"../../etc", ".._.._etc"}, {"a/b\\c", "a_b_c"},
                          {"100%d", "100_d"}, {"", "_"}, {".", "_"}, {"..", "_"}, {QString("a\nb") + QChar(0), "a_b_"}};
    for (const Case& c : cases) EXPECT_EQ(sanitizePathPiece(c.in), c.out) << c.in.toStdString();
}

namespace {

// A private TMPDIR for the temporary exam root, forgotten again afterwards.
struct PrivateTmp {
    QTemporaryDir dir;
    // Member initialisers run before the constructor body, so the old TMPDIR is read before it is
    // replaced.
    QByteArray old = qgetenv("TMPDIR");
    PrivateTmp() {
        ::chmod(QFile::encodeName(dir.path()).constData(), 01777);  // shared like /tmp
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
        GlobalConstants::resetTempExamRootForTesting();
    }
    ~PrivateTmp() {
        // A null value means TMPDIR was unset, so it is removed rather than set to empty.
        if (old.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", old);
        GlobalConstants::resetTempExamRootForTesting();
    }
    QString path(const QString& name) const { return dir.filePath(name); }
};

uid_t nobody() {
    struct passwd* pw = ::getpwnam("nobody");
    // Gives uid_t(-1) when there is no "nobody" user; callers skip in that case.
    return pw ? pw->pw_uid : uid_t(-1);
}

// A folder another user made first, open to everybody.
void folderOfNobody(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    ASSERT_EQ(::mkdir(p.constData(), 0777), 0);
    ::chmod(p.constData(), 0777);
    ASSERT_EQ(::chown(p.constData(), nobody(), nobody()), 0);
}

mode_t modeOf(const QString& path) {
    struct stat st;
    // lstat reports a link as a link, not as its target; a failed lookup gives 0, which is not a
    // folder.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

TEST(Paths, TheTestHomeKeepsTheTemporaryExamRootInside) {
    const QString outside = QDir::tempPath();
    {
        test::TempHome home;
        const QString root = GlobalConstants::tempExamRoot();
        // Never the machine's own temporary folder: tests remove this root.
        EXPECT_TRUE(root.startsWith(home.temp() + "/")) << root.toStdString();
    }
    EXPECT_EQ(QDir::tempPath(), outside);
}

TEST(Paths, EventFoldersStayInsideThePrivateTempRoot) {
    test::TempHome home;
    PrivateTmp tmp;
    const QString root = GlobalConstants::tempExamRoot();
    // The first name is "Zelvan Exam" directly under TMPDIR, made with mode 0700.
    EXPECT_EQ(root, tmp.path("Zelvan Exam") + "/");
    EXPECT_EQ(modeOf(root) & 07777, 0700u);
    // A name with "../" still lands inside the root.
    const QString ev = GlobalConstants::recordingsFolder("../../escape");
    EXPECT_TRUE(QDir::cleanPath(ev).startsWith(QDir::cleanPath(root))) << ev.toStdString();
    EXPECT_TRUE(QFileInfo(ev).isDir());
    EXPECT_EQ(GlobalConstants::userAgent(), "macOS_M1_" + GlobalConstants::appVersion() + "_2");
}

namespace {

// The values 0, 1 and 2 also give how many "Temporary exam root " lines the log must hold: first
// logs none, second one, fresh two.
enum class RootChoice { first, second, fresh };

// A state of the temporary folder before the exam root is chosen, and the name that must be used.
struct RootCase {
    const char* what;
    std::function<void(const PrivateTmp&, const QString& outside)> prepare;
    RootChoice used;
};

void expectRootChoice(const RootCase& c) {
    SCOPED_TRACE(c.what);
    const QString uid = QString::number(::getuid());
    test::TempHome home;
    PrivateTmp tmp;
    QTemporaryDir outside;
    // The case prepares the temporary folder before the first root lookup below.
    c.prepare(tmp, outside.path());

    const QString root = GlobalConstants::tempExamRoot();
    const QString event = GlobalConstants::monitorFolder("Final");
    switch (c.used) {
    case RootChoice::first:
        EXPECT_EQ(root, tmp.path("Zelvan Exam") + "/");
        break;
    case RootChoice::second:
        EXPECT_EQ(root, tmp.path("Zelvan Exam-" + uid) + "/");
        break;
    case RootChoice::fresh:
        EXPECT_TRUE(root.startsWith(tmp.path("Zelvan Exam-" + uid + "-"))) << root.toStdString();
        break;
    }
    const mode_t mode = modeOf(root);
    EXPECT_TRUE(S_ISDIR(mode));
    EXPECT_EQ(mode & 07777, 0700u);
    EXPECT_TRUE(event.startsWith(root));
    EXPECT_TRUE(QFileInfo(event).isDir());
    EXPECT_TRUE(QDir(outside.path()).isEmpty()) << "nothing is written through a link";
    // The stored path matches the root that was just chosen.
    EXPECT_EQ(GlobalConstants::tempExamRootPath(), root);
    const QString log = test::readFile(Logger::shared().path());
    EXPECT_EQ(log.count("Temporary exam root "), int(c.used)) << log.toStdString();
}

}  // namespace

TEST(Paths, TempRootIsAlwaysARealPrivateFolderOfOurs) {
    const QString uid = QString::number(::getuid());
    // The first name is refused when it is a link, a file, or our own folder open to all; the
    // second name is then "Zelvan Exam-<uid>". When both names are links, a fresh "Zelvan
    // Exam-<uid>-…" folder is made.
    const RootCase cases[] = {
        {"nothing there", [](const PrivateTmp&, const QString&) {}, RootChoice::first},
        {"first name a link",
         [](const PrivateTmp& t, const QString& outside) { QFile::link(outside, t.path("Zelvan Exam")); },
         RootChoice::second},
        {"first name a file", [](const PrivateTmp& t, const QString&) { test::writeFile(t.path("Zelvan Exam"), "x"); },
         RootChoice::second},
        {"first name ours but open to all",
         [](const PrivateTmp& t, const QString&) {
             QDir().mkpath(t.path("Zelvan Exam"));
             ::chmod(QFile::encodeName(t.path("Zelvan Exam")).constData(), 0777);
         },
         RootChoice::second},
        {"both names links",
         [uid](const PrivateTmp& t, const QString& outside) {
             QFile::link(outside, t.path("Zelvan Exam"));
             QFile::link(outside, t.path("Zelvan Exam-" + uid));
         },
         RootChoice::fresh},
    };
    for (const RootCase& c : cases) expectRootChoice(c);
}

// Folders of another user can only be made by root (listed in tests/allowed-skips.txt).
TEST(Paths, TempRootNeverUsesAFolderOfAnotherUser) {
    // Only root can chown to another user; without root, or without a "nobody" user, the test is
    // skipped.
    if (::getuid() != 0 || nobody() == uid_t(-1)) GTEST_SKIP() << "needs root to make folders of another user";
    const QString uid = QString::number(::getuid());
    const RootCase cases[] = {
        {"first name another user's",
         [](const PrivateTmp& t, const QString&) { folderOfNobody(t.path("Zelvan Exam")); }, RootChoice::second},
        {"both names another user's, open to all",
         [uid](const PrivateTmp& t, const QString&) {
             folderOfNobody(t.path("Zelvan Exam"));
             folderOfNobody(t.path("Zelvan Exam-" + uid));
         },
         RootChoice::fresh},
    };
    for (const RootCase& c : cases) expectRootChoice(c);
}

TEST(Paths, ANameTakenAfterTheChoiceIsNeverUsed) {
    // The root is chosen, removed at start, and someone puts a link in its place before
    // the first folder is made.
    test::TempHome home;
    PrivateTmp tmp;
    QTemporaryDir outside;
    // This path is chosen before any folder is made, and the link is planted afterwards under the
    // chosen name.
    EXPECT_EQ(GlobalConstants::tempExamRootPath(), tmp.path("Zelvan Exam") + "/");
    QFile::link(outside.path(), tmp.path("Zelvan Exam"));
    const QString event = GlobalConstants::eventFolder("Final");
    EXPECT_TRUE(event.startsWith(tmp.path("Zelvan Exam-"))) << event.toStdString();
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    // After the switch, the reported root is the uid-suffixed name, even though the event folder
    // was made under a "Zelvan Exam-" name.
    EXPECT_EQ(GlobalConstants::tempExamRootPath(), tmp.path("Zelvan Exam-" + QString::number(::getuid())) + "/");
}

TEST(LocalStore, SetWritesAtOnceAndAbsentRemoves) {
    test::TempHome home;
    LocalStore::set(QVariant("ABC123"), LocalStore::eventCodeKey);
    // A separate QSettings with the same scope and names sees the value without a sync of its own,
    // so set must have written it already.
    QSettings other(QSettings::NativeFormat, QSettings::UserScope, "Zelvan", "Zelvan");
    EXPECT_EQ(other.value("event.code").toString(), "ABC123");  // already on disk
    LocalStore::set(std::nullopt, LocalStore::eventCodeKey);
    // sync makes this object re-read storage, so the key's removal becomes visible.
    other.sync();
    EXPECT_FALSE(other.contains("event.code"));
}
