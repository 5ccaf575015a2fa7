/*
 * Tests the shared Logger: a file named by today's date in dd-MM-yyyy under Zelvan-Logs in the
 * home's documents folder, and each line stamped "hh:mm:ss/> " with continuations left bare. It
 * also tests whole lines when many threads log at once, housekeeping that removes the log folder
 * once it holds more than two .log files, and crash lines written by a helper child process. Each
 * test first makes a TempHome, and the first test checks that the log path lies inside that home.
 */
#include "core/Logger.h"
#include "support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <thread>

using namespace zelvan;

TEST(Logger, WritesWholeTimestampedLinesToTodaysFileAtOnce) {
    test::TempHome home;
    Logger::shared().log("first");
    Logger::shared().log("two\nlines");
    const QString expected =
        QDir(home.documents()).filePath("Zelvan-Logs/" + QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    EXPECT_EQ(Logger::shared().path(), expected);
    QStringList lines = test::readFile(expected).split('\n');
    // Two stamped lines, the bare continuation, and the empty text after the final newline.
    ASSERT_GE(lines.size(), 4);
    QRegularExpression stamp("^\\d\\d:\\d\\d:\\d\\d/> ");
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("/> first"));
    EXPECT_TRUE(lines[1].endsWith("/> two"));
    EXPECT_EQ(lines[2], "lines");  // the continuation has no time prefix
    EXPECT_EQ(lines[3], "");
}

TEST(Logger, ConcurrentCallersNeverInterleave) {
    test::TempHome home;
    // 8 threads of 200 lines give 1600 lines, each over 200 characters long, so a write torn by
    // another thread would break the pattern below.
    const int threads = 8, perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            // Thread t fills its line with one letter: 'x' + t % 3 is x, y or z.
            for (int i = 0; i < perThread; ++i)
                Logger::shared().log(QString("thread %1 line %2 ").arg(t).arg(i) + QString(200, QChar('x' + t % 3)));
        });
    for (auto& th : pool) th.join();
    QStringList lines = test::readFile(Logger::shared().path()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), threads * perThread);
    // The backreference \1{199} demands 200 of the same letter ending the line, so any mixing of
    // two threads' text fails; \d fits since there are fewer than ten threads.
    QRegularExpression whole("^\\d\\d:\\d\\d:\\d\\d/> thread \\d line \\d+ ([xyz])\\1{199}$");
    for (const QString& l : lines) ASSERT_TRUE(whole.match(l).hasMatch()) << l.toStdString();
}

TEST(Logger, HousekeepingRemovesAFolderWithMoreThanTwoLogFilesAndKeepsLogging) {
    test::TempHome home;
    Logger::shared().log("before");
    const QString folder = Logger::shared().folder();
    for (const char* n : {"a.log", "b.log"}) test::writeFile(folder + "/" + n, "x");
    Logger::shared().housekeeping();  // two .log files: kept
    // With two .log files, today's log still holds its first line.
    EXPECT_TRUE(test::readFile(Logger::shared().path()).contains("before"));
    test::writeFile(folder + "/c.log", "x");
    Logger::shared().housekeeping();  // three: the folder goes, today's file included
    EXPECT_FALSE(QFile::exists(folder + "/a.log"));
    Logger::shared().log("after");
    QString text = test::readFile(Logger::shared().path());
    // Today's file went with the folder, so "after" starts a new file without "before".
    EXPECT_FALSE(text.contains("before"));
    EXPECT_TRUE(text.contains("/> after"));
}

// Crash capture runs in a child process (same HOME) so the test process survives.
TEST(Logger, SignalAndUncaughtExceptionWriteCrashLines) {
    // A fresh home for each mode leaves each log holding only that mode's crash lines.
    for (const char* mode : {"signal", "exception", "exception-without-reason"}) {
        test::TempHome home;
        QProcess p;
        p.setProgram(test::buildDir() + "/tests/zelvan_crash_helper");
        p.setArguments({mode});
        p.start();
        ASSERT_TRUE(p.waitForFinished(20000));
        // The child must die from the crash, not exit on its own.
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << mode;
        QString text = test::readFile(Logger::shared().folder() + "/" + QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
        if (QString(mode) == "signal") {
            // Signal 11 is SIGSEGV; exactly one crash line is written for it.
            EXPECT_TRUE(text.contains("/> [CRASH] Signal received: 11\n")) << text.toStdString();
            EXPECT_EQ(text.count("[CRASH]"), 1);
        } else if (QString(mode) == "exception") {
            EXPECT_TRUE(text.contains("/> [CRASH] Uncaught exception: std::runtime_error\n")) << text.toStdString();
            EXPECT_TRUE(text.contains("/> [CRASH] Reason: disk on fire\n"));
            EXPECT_TRUE(text.contains("/> [CRASH] Call stack:\n"));
            EXPECT_FALSE(text.contains("Signal received"));
        } else {
            EXPECT_TRUE(text.contains("/> [CRASH] Reason: none\n")) << text.toStdString();
        }
    }
}
