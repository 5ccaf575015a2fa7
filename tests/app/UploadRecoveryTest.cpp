// Evidence survives a crash: uploads queued by a process that is killed (SIGKILL) while the
// server holds their answers reach the server after the real program starts again, each file
// stored once, and nothing of them is left behind.
#include "ExamServerFixture.h"
#include "support/TestSupport.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;
using test::waitFor;

namespace {

const char* kCamera = "external_notifications/upload_cam/";
const char* kScreen = "external_notifications/upload_screen/";

// The uploads of a route that are not repeats of an earlier one.
size_t firstArrivals(const ExamServerFixture& server, const char* route) {
    size_t n = 0;
    for (const json& e : server.uploads(route)) n += e.contains("repeat_of") ? 0 : 1;
    return n;
}

QStringList filesUnder(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << it.next();
    return out;
}

}  // namespace

TEST(UploadRecovery, uploadsOfAKilledRunArriveOnceAfterTheNextStart) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    QTemporaryDir home, tmp, runtime;
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
    env.insert("TMPDIR", tmp.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("ZELVAN_SERVICE_URL", server.baseURL());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QString journal = home.path() + "/.local/share/Zelvan/Uploads";

    // Five camera pictures and one screen picture reach the server and are held there: every
    // connection is taken, the other four camera uploads wait on the client's side.
    const int cameras = 9, screens = 1;
    server.admin("next-answer", {{"route", kCamera}, {"count", 5}, {"wait_for", 100}});
    server.admin("next-answer", {{"route", kScreen}, {"count", 1}, {"wait_for", 100}});
    QProcess peer;
    peer.setProcessEnvironment(env);
    peer.start(test::buildDir() + "/tests/zelvan_upload_queue_peer",
               {"5D2E7B0C41F3A98E6C07B2D", QString::number(cameras), QString::number(screens)});
    ASSERT_TRUE(peer.waitForStarted());
    ASSERT_TRUE(waitFor(
        [&] { return server.requests(kCamera).size() >= 5 && server.requests(kScreen).size() >= 1; }, 20000))
        << peer.readAllStandardError().toStdString();
    EXPECT_EQ(QDir(journal + "/journal").entryList(QDir::Files).size(), cameras + screens);
    ::kill(pid_t(peer.processId()), SIGKILL);
    ASSERT_TRUE(peer.waitForFinished(5000));
    ASSERT_EQ(peer.exitStatus(), QProcess::CrashExit);
    ASSERT_EQ(server.requests(kCamera).size(), 5u);

    // The real program starts: the temporary exam root goes, the journaled uploads are sent.
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(test::buildDir() + "/bin/zelvan");
    ASSERT_TRUE(app.waitForStarted());
    const bool arrived = waitFor(
        [&] {
            return firstArrivals(server, kCamera) == size_t(cameras) &&
                   firstArrivals(server, kScreen) == size_t(screens) &&
                   filesUnder(journal).isEmpty();
        },
        60000);
    app.terminate();
    app.waitForFinished(10000);
    const QString log = test::readFile(home.path() + "/Documents/Zelvan-Logs/" +
                                       QDate::currentDate().toString("dd-MM-yyyy") + ".txt");
    ASSERT_TRUE(arrived) << log.toStdString();

    // Every picture arrived with its own content, each stored once; the six sent before the
    // crash came again and were recognised as repeats.
    std::set<std::string> contents;
    for (const char* route : {kCamera, kScreen})
        for (const json& e : server.uploads(route))
            if (!e.contains("repeat_of")) contents.insert(server.storedFile(e["files"][0]).toStdString());
    std::set<std::string> expected;
    for (int i = 0; i < cameras; ++i) expected.insert("camera " + std::to_string(i));
    for (int i = 0; i < screens; ++i) expected.insert("screen " + std::to_string(i));
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(filesUnder(server.dataFolder() + "/data/uploads").size(), cameras + screens);
    int repeats = 0;
    for (const json& r : server.requests())
        if (r.contains("repeat_of")) ++repeats;
    EXPECT_EQ(repeats, 6);
    EXPECT_TRUE(log.contains("Upload journal: 10 unanswered upload(s) of an earlier run recovered"))
        << log.toStdString();

    // Nothing is left: no record, no spooled file, no evidence in the temporary folder.
    EXPECT_EQ(filesUnder(journal).join(' ').toStdString(), "");
    EXPECT_EQ(filesUnder(tmp.path()).join(' ').toStdString(), "");
}
