// The upload journal on disk: what a record keeps, and what a start after a crash does with the
// records and files it finds.
#include "server/UploadJournal.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "server/HTTPBody.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <cstdlib>

using namespace zelvan;
using nlohmann::json;

namespace {

// Each test opens a journal in its own temporary home and closes it afterwards. The temporary exam
// root is reset on both sides so that folders from one test do not carry over.
class UploadJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalConstants::resetTempExamRootForTesting();
        ASSERT_TRUE(journal.open(home.path() + "/journal-folder"));
    }
    void TearDown() override {
        journal.close();
        GlobalConstants::resetTempExamRootForTesting();
    }
    // Writes the bytes and returns the path, so a file can be made inside an expression.
    QString file(const QString& path, const QByteArray& bytes) {
        test::writeFile(path, bytes);
        return path;
    }
    // A camera upload whose one file part names a file on disk instead of holding bytes, with the
    // fields code E and e_id 7.
    static Router::Route upload(const QString& path) {
        return Router::Route(
            "external_notifications/upload_cam/", Router::Method::POST,
            HTTPBody::fileForm({"fimage", "a.jpg", std::nullopt, path}, {{"code", "E"}, {"e_id", "7"}}));
    }

    test::TempHome home;
    UploadJournal journal;
};

}  // namespace

TEST_F(UploadJournalTest, aRecordKeepsTheWholeRequest) {
    const QString picture = file(home.path() + "/p.jpg", "jpeg");
    // The exam file has four bytes starting with a NUL. The explicit size keeps the NUL, so binary
    // content must survive the JSON record.
    HTTPBody exam = HTTPBody::examModeMultipart({{"eventCode", "E"}, {"n", 3}}, {json{{"q", 1}}},
                                                {{"file_1", "a.pdf", QByteArray("\0pdf", 4)}});
    // A fixed boundary lets the decoded body be compared byte for byte with this one.
    exam.contentType = HTTPBody::ContentType::multipart("B1");
    const Router::Route routes[] = {
        upload(picture),
        Router::Route("x/", Router::Method::POST,
                      HTTPBody::fileForm({"report", "r.csv", QByteArray("a,b\n"), std::nullopt},
                                         {{"s_name", "Ann \"L\""}})),
        Router::Route("y/", Router::Method::POST, exam),
        Router::Route("z/", Router::Method::GET, std::nullopt),
    };
    UploadJournal::Owner owner;
    owner.service = "https://exams.example/api/";
    owner.eventCode = "EV-1";
    owner.studentCode = 1001;
    owner.eventName = "Chemistry";
    for (const Router::Route& route : routes) {
        SCOPED_TRACE(route.path.toStdString());
        // The record goes through JSON text, not just the json object, so everything it holds must
        // survive serialisation.
        const auto back = UploadJournal::decode(
            json::parse(UploadJournal::encode(UploadJournal::List::que, route, owner).dump()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->list, UploadJournal::List::que);
        EXPECT_EQ(back->owner.service, owner.service);
        EXPECT_EQ(back->owner.eventCode, owner.eventCode);
        EXPECT_EQ(back->owner.studentCode, owner.studentCode);
        EXPECT_EQ(back->owner.eventName, owner.eventName);
        EXPECT_EQ(back->route.path, route.path);
        EXPECT_EQ(back->route.method, route.method);
        // The GET without a body must come back without one. The others must keep the same bytes
        // and Content-Type header.
        ASSERT_EQ(back->route.body.has_value(), route.body.has_value());
        if (route.body) {
            EXPECT_EQ(back->route.body->data(), route.body->data());
            EXPECT_EQ(back->route.body->contentTypeHeader(), route.body->contentTypeHeader());
        }
    }
    // A record with an empty path, or with an unknown list name, decodes to nothing.
    EXPECT_FALSE(UploadJournal::decode(json{{"list", "que"}, {"path", ""}, {"method", "POST"}}));
    EXPECT_FALSE(UploadJournal::decode(json{{"list", "other"}, {"path", "a/"}, {"method", "POST"}}));
}

TEST_F(UploadJournalTest, recoveryMovesTheTemporaryFilesOutAndLeavesTheStudentsOwnFilesWhereTheyAre) {
    // Three files are set up: one in the temporary recordings folder, one that is never written,
    // and one in the student's documents.
    const QString evidence = file(GlobalConstants::recordingsFolder("Exam") + "/cam_1.jpg", "cam 1");
    const QString gone = GlobalConstants::recordingsFolder("Exam") + "/cam_2.jpg";
    const QString own = file(home.documents() + "/essay.docx", "essay");
    // This record was answered before the crash, so removing it must leave no record to recover.
    const QString answered =
        journal.record(UploadJournal::List::que, upload(file(home.path() + "/x.jpg", "x")));
    journal.remove(answered);
    journal.record(UploadJournal::List::que, upload(evidence));
    journal.record(UploadJournal::List::liveStream, upload(gone));
    journal.record(UploadJournal::List::que, upload(own));

    const QList<UploadJournal::Entry> recovered = journal.recover();
    ASSERT_EQ(recovered.size(), 2);  // the record whose file is gone is dropped
    // Recovery keeps record order. The temporary recording is moved into the journal's spool with
    // its bytes, and its old path is gone, while the student's file is used where it is.
    const QString moved = *recovered[0].route.body->files->at(0).url;
    EXPECT_TRUE(moved.startsWith(journal.folder() + "/spool/"));
    EXPECT_FALSE(QFile::exists(evidence));
    EXPECT_EQ(test::readFile(moved), "cam 1");
    EXPECT_EQ(*recovered[1].route.body->files->at(0).url, own);
    EXPECT_EQ(journal.entries().size(), 2);
    EXPECT_EQ(*journal.entries()[0].route.body->files->at(0).url, moved);  // the record names the new place

    // Answered: the spooled copy goes, the student's own file stays.
    journal.remove(recovered[0].id);
    journal.remove(recovered[1].id);
    EXPECT_FALSE(QFile::exists(moved));
    EXPECT_TRUE(QFile::exists(own));
    // The file of the earlier answered record is untouched too.
    EXPECT_TRUE(QFile::exists(home.path() + "/x.jpg"));
    EXPECT_TRUE(journal.entries().isEmpty());
    EXPECT_EQ(QDir(journal.folder() + "/spool").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

TEST_F(UploadJournalTest, aRecordBelongsToTheServiceAndEventItWasMadeForAndLivePicturesAreNeverRecorded) {
    // The service address comes from this variable, and its old value is kept so it can be
    // restored at the end.
    const QByteArray oldService = qgetenv("ZELVAN_SERVICE_URL");
    qputenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:1/first/");
    test::fresh<Response>();
    Response::Event event;
    event.eventCode = "EV-1";
    event.studentCode = 1001;
    event.eventName = "Chemistry";
    Response::shared()._event = event;
    const QString picture = file(GlobalConstants::monitorFolder("Chemistry") + "/img1.jpg", "mosaic");
    // An upload on liveStream is refused with an empty id, while the same upload on que is
    // recorded.
    EXPECT_EQ(journal.record(UploadJournal::List::liveStream, upload(picture)), QString());
    const QString id = journal.record(UploadJournal::List::que, upload(picture));
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(journal.entries().size(), 1);
    // The owner is filled from the service in the environment and from the current event when the
    // record is made.
    const UploadJournal::Owner owner = journal.entries()[0].owner;
    EXPECT_EQ(owner.service, "http://127.0.0.1:1/first/");
    EXPECT_EQ(owner.eventCode, "EV-1");
    EXPECT_EQ(owner.studentCode, 1001);

    // An older journal's live picture is dropped at the next start; a record without a service
    // belongs to none and is kept, as is one of another service: the next run sends neither.
    const QString journalDir = journal.folder() + "/journal/";
    // These two records are written by hand into the journal folder without any owner service, one
    // on liveStream and one on que.
    test::writeFile(journalDir + "0-live.json",
                    QByteArray::fromStdString(json{{"list", "liveStream"}, {"path", "external_notifications/upload_for_monitor/"},
                                                   {"method", "POST"}}
                                                  .dump()));
    test::writeFile(journalDir + "1-older.json",
                    QByteArray::fromStdString(json{{"list", "que"}, {"path", "external_notifications/faces/"},
                                                   {"method", "POST"}}
                                                  .dump()));
    // The service is switched and the queue started fresh, as in the next run against another
    // service.
    qputenv("ZELVAN_SERVICE_URL", "http://127.0.0.1:1/second/");
    test::fresh<Network::Que>();
    // Two records come back: the first service's record and the older one without a service. The
    // live record's file is deleted.
    const QList<UploadJournal::Entry> recovered = journal.recover();
    ASSERT_EQ(recovered.size(), 2);
    EXPECT_FALSE(QFile::exists(journalDir + "0-live.json"));
    // Neither record is sent or queued, yet both stay in the journal.
    EXPECT_EQ(UploadJournal::resend(recovered), 0);
    EXPECT_EQ(Network::Que::shared().unanswered(Network::Que::List::que), 0u);
    EXPECT_EQ(journal.entries().size(), 2);
    // Only the first service's record is counted in the log line.
    EXPECT_TRUE(test::readFile(Logger::shared().path())
                    .contains("Upload journal: 1 upload(s) for http://127.0.0.1:1/first/ kept until a run against that service"));

    // A null value means the variable was unset before the test, so it is unset again.
    if (oldService.isNull()) qunsetenv("ZELVAN_SERVICE_URL");
    else qputenv("ZELVAN_SERVICE_URL", oldService);
    test::fresh<Response>();
}

TEST(UploadJournalServices, aServiceIsNamedByItsAddress) {
    const struct {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"https://exams.example/api/", "https://exams.example/api/", true},
        {"https://exams.example/api", "HTTPS://Exams.Example:443/api/", true},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765", true},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8766/", false},
        {"https://exams.example/api/", "http://exams.example/api/", false},
        {"https://exams.example/api/", "https://exams.example/other/", false},
        {"https://exams.example/", "https://exams.example.evil/", false},
        {"", "", false},
    };
    // Scheme and host case, the https port 443 and a trailing slash are ignored. A different port,
    // scheme, path or host differs, even a host that only extends the name, and two empty
    // addresses are not the same.
    for (const auto& c : cases)
        EXPECT_EQ(UploadJournal::sameService(c.a, c.b), c.same) << c.a << " / " << c.b;
}
