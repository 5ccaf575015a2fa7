// The upload journal on disk: what a record keeps, and what a start after a crash does with the
// records and files it finds.
#include "server/UploadJournal.h"
#include "core/GlobalConstants.h"
#include "server/HTTPBody.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace zelvan;
using nlohmann::json;

namespace {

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
    QString file(const QString& path, const QByteArray& bytes) {
        test::writeFile(path, bytes);
        return path;
    }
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
    HTTPBody exam = HTTPBody::examModeMultipart({{"eventCode", "E"}, {"n", 3}}, {json{{"q", 1}}},
                                                {{"file_1", "a.pdf", QByteArray("\0pdf", 4)}});
    exam.contentType = HTTPBody::ContentType::multipart("B1");
    const Router::Route routes[] = {
        upload(picture),
        Router::Route("x/", Router::Method::POST,
                      HTTPBody::fileForm({"report", "r.csv", QByteArray("a,b\n"), std::nullopt},
                                         {{"s_name", "Ann \"L\""}})),
        Router::Route("y/", Router::Method::POST, exam),
        Router::Route("z/", Router::Method::GET, std::nullopt),
    };
    for (const Router::Route& route : routes) {
        SCOPED_TRACE(route.path.toStdString());
        const auto back = UploadJournal::decode(
            json::parse(UploadJournal::encode(UploadJournal::List::liveStream, route).dump()));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->list, UploadJournal::List::liveStream);
        EXPECT_EQ(back->route.path, route.path);
        EXPECT_EQ(back->route.method, route.method);
        ASSERT_EQ(back->route.body.has_value(), route.body.has_value());
        if (route.body) {
            EXPECT_EQ(back->route.body->data(), route.body->data());
            EXPECT_EQ(back->route.body->contentTypeHeader(), route.body->contentTypeHeader());
        }
    }
    EXPECT_FALSE(UploadJournal::decode(json{{"list", "que"}, {"path", ""}, {"method", "POST"}}));
    EXPECT_FALSE(UploadJournal::decode(json{{"list", "other"}, {"path", "a/"}, {"method", "POST"}}));
}

TEST_F(UploadJournalTest, recoveryMovesTheTemporaryFilesOutAndLeavesTheStudentsOwnFilesWhereTheyAre) {
    const QString evidence = file(GlobalConstants::recordingsFolder("Exam") + "/cam_1.jpg", "cam 1");
    const QString gone = GlobalConstants::recordingsFolder("Exam") + "/cam_2.jpg";
    const QString own = file(home.documents() + "/essay.docx", "essay");
    const QString answered =
        journal.record(UploadJournal::List::que, upload(file(home.path() + "/x.jpg", "x")));
    journal.remove(answered);
    journal.record(UploadJournal::List::que, upload(evidence));
    journal.record(UploadJournal::List::liveStream, upload(gone));
    journal.record(UploadJournal::List::que, upload(own));

    const QList<UploadJournal::Entry> recovered = journal.recover();
    ASSERT_EQ(recovered.size(), 2);  // the record whose file is gone is dropped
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
    EXPECT_TRUE(QFile::exists(home.path() + "/x.jpg"));
    EXPECT_TRUE(journal.entries().isEmpty());
    EXPECT_EQ(QDir(journal.folder() + "/spool").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}
