// The download manager against a real HTTP server on loopback: pause and resume with the resume
// data on disk, a changed file version, error answers, and a new run resuming a paused transfer.
#include "browser/DownloadManager.h"
#include "browser/DownloadsPopover.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <httplib.h>

#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace zelvan;
using State = DownloadManager::State;
using test::waitFor;

namespace {

// Serves "/file.bin" slowly (so a transfer can be paused halfway) with an ETag, answering
// Range requests itself and If-Range by the current ETag; "/missing" answers 404 with a page.
class FileServer {
public:
    // The constructor fills the body before any handler can run, so the first request already sees
    // version "v1". It binds a loopback port before the thread starts, so url() holds a real port
    // as soon as construction ends.
    FileServer() {
        setVersion('a', "\"v1\"");
        server_.Get("/file.bin", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body, etag;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                body = body_;
                etag = etag_;
                // Each request is logged as "Range|If-Range", and the tests compare these strings
                // exactly. A fresh request logs "|". A resume from 250000 bytes logs
                // "bytes=250000-|\"v1\"".
                ranges_.push_back(req.get_header_value("Range") + "|" + req.get_header_value("If-Range"));
            }
            // The server's own range handling is switched off: this handler answers ranges.
            const_cast<httplib::Request&>(req).ranges.clear();
            std::size_t from = 0;
            const std::string range = req.get_header_value("Range");
            // A partial answer is sent only when Range starts with "bytes=" and If-Range equals
            // the current ETag. Any other request gets the whole body, so a client holding an old
            // ETag starts over from byte 0.
            if (range.rfind("bytes=", 0) == 0 && req.get_header_value("If-Range") == etag) {
                // stoul stops at the '-', so "bytes=300000-" gives 300000. Any range end is
                // ignored, and the slice always runs to the end of the body.
                from = std::stoul(range.substr(6));
                res.status = 206;
                // For example, from 300000 of 1500000 bytes this sends "bytes
                // 300000-1499999/1500000".
                res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(body.size() - 1) + "/" +
                                                    std::to_string(body.size()));
            }
            res.set_header("ETag", etag);
            // The slice is held by a shared_ptr because the provider lambda is called after this
            // handler has returned and must keep its bytes alive.
            auto slice = std::make_shared<std::string>(body.substr(from));
            res.set_content_provider(
                slice->size(), "application/octet-stream",
                [slice](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    // Each call waits 15 ms and writes at most 32768 bytes. The whole 1500000
                    // bytes then take about 46 calls, roughly 0.7 s, which leaves time to pause
                    // the transfer partway.
                    std::this_thread::sleep_for(std::chrono::milliseconds(15));
                    sink.write(slice->data() + offset, std::min<std::size_t>(length, 32768));
                    return true;
                });
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html>not here</html>", "text/html");
        });
        // listen_after_bind blocks on its own thread until stop() is called.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, so the join cannot hang.
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    void setVersion(char fill, const std::string& etag) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The body is always 1500000 bytes, and byte i is fill + (i*7)%13. With fill 'a', byte 2
        // is 'a'+1 = 'b'. Versions with different fills differ at every byte, so a mixed file
        // never matches either hash.
        body_.resize(1500000);
        for (std::size_t i = 0; i < body_.size(); ++i)
            body_[i] = static_cast<char>(fill + (i * 7) % 13);
        etag_ = etag;
    }
    // The hash is taken under the lock, so it matches whatever version the server holds at that
    // moment.
    QByteArray sha256() {
        std::lock_guard<std::mutex> lock(mutex_);
        return QCryptographicHash::hash(QByteArray::fromStdString(body_), QCryptographicHash::Sha256);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranges_;
    }
    QUrl url(const char* path) const { return QUrl(QString("http://127.0.0.1:%1%2").arg(port_).arg(path)); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::string body_, etag_;
    std::vector<std::string> ranges_;
};

// An unopenable or missing file gives an empty array, which never equals the server's hash.
QByteArray fileSha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The lines of the application log that name this download's failure.
int failureLines(const QString& saveName) {
    // This counts every occurrence in the whole log file, so a second failure of the same name
    // gives 2.
    return test::readFile(Logger::shared().path()).count("Download of " + saveName + " failed");
}

// While it lives, no file of this process grows past `bytes` (a write beyond it fails with EFBIG,
// as a full disk fails it with ENOSPC).
class FileSizeLimit {
public:
    // SIGXFSZ is ignored while the limit is lowered, so a write past it fails with an error
    // instead of ending the process. Only the soft limit changes. active() reports false when
    // setrlimit refuses.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Both the saved limit and the saved signal handler are put back, which ends the limit for
    // later code.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, signal_);
    }
    bool active() const { return active_; }

private:
    rlimit saved_{};
    void (*signal_)(int) = nullptr;
    bool active_ = false;
};

class Downloads : public ::testing::Test {
protected:
    // The temp root is reset after every change of TMPDIR, so resume data lands in this test's own
    // directory and TearDown leaves later tests no stale root.
    void SetUp() override {
        oldTmp_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        GlobalConstants::resetTempExamRootForTesting();
    }
    void TearDown() override {
        qputenv("TMPDIR", oldTmp_);
        GlobalConstants::resetTempExamRootForTesting();
    }
    // Pauses the transfer once part of the file has arrived.
    bool pauseHalfway(DownloadManager& m, DownloadManager::Downloder* d) {
        // This returns false if waitFor gives up before 200000 of the 1500000 bytes arrive. A good
        // pause must leave the state paused and the task cleared.
        if (!waitFor([&] { return d->totalBytesWritten.value_or(0) > 200000; }))
            return false;
        m.pause(d);
        return d->state == State::paused && !d->task;
    }
    QString save(const char* name) const { return out_.path() + "/" + name; }

    // tmp_ holds the manager's temporary data and out_ holds the saved files, so a check on one is
    // not fooled by the other.
    QTemporaryDir tmp_, out_;
    QByteArray oldTmp_;
    FileServer server;
};

} // namespace

// Pausing must leave resume data under the event folder, by host and file name, with a .json file
// beside it. The resume must then ask for exactly the kept byte count with If-Range "v1".
TEST_F(Downloads, PauseAndResumeGiveTheSameFile) {
    DownloadManager m("Download Event");
    auto* d = m.add(server.url("/file.bin"), save("file.bin"));
    ASSERT_TRUE(pauseHalfway(m, d));
    const QString resume = m.resumeFilePath(*d);
    EXPECT_TRUE(resume.startsWith(GlobalConstants::eventFolder("Download Event") + "/127.0.0.1/file.bin/"));
    const qint64 kept = QFileInfo(resume).size();
    EXPECT_GT(kept, 0);
    EXPECT_TRUE(QFileInfo::exists(resume + ".json"));

    m.start(d);
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::done);
    EXPECT_EQ(fileSha256(save("file.bin")), server.sha256());
    EXPECT_EQ(d->progressText(), "100%");
    const auto requests = server.requests();
    // There are exactly two requests: the first, logged as "|", and the resume.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], "bytes=" + std::to_string(kept) + "-|\"v1\"");
}

// The disk takes only part of the file: the transfer ends failed (never done), nothing is left in
// the save place nor as resume data, the log names it once; a retry once there is room gives the
// whole file.
TEST_F(Downloads, AFileTheDiskCannotTakeEndsFailedAndARetryLaterGivesTheWholeFile) {
    DownloadManager m("Download Event");
    DownloadManager::Downloder* d = nullptr;
    {
        // A 300000-byte limit, far below 1500000, makes a write fail partway. The scope lifts the
        // limit again before the retry.
        FileSizeLimit full(300000);
        ASSERT_TRUE(full.active());
        d = m.add(server.url("/file.bin"), save("full.bin"));
        ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    }
    EXPECT_EQ(d->state, State::cancelled);
    EXPECT_FALSE(QFileInfo::exists(save("full.bin")));
    EXPECT_FALSE(QFileInfo::exists(m.resumeFilePath(*d))) << "the full disk's space is given back";
    EXPECT_EQ(failureLines("full.bin"), 1);

    // The retry reuses the same cancelled Downloder.
    m.start(d);
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::done);
    EXPECT_EQ(fileSha256(save("full.bin")), server.sha256());
    // The count stays 1 because a successful retry logs no failure.
    EXPECT_EQ(failureLines("full.bin"), 1);
}

// The server's answer ends before the size it announced: the transfer ends failed, not done with
// a cut file, and the log names it once.
TEST_F(Downloads, AnAnswerShorterThanItsAnnouncedSizeEndsFailed) {
    QTcpServer shortServer;
    ASSERT_TRUE(shortServer.listen(QHostAddress::LocalHost));
    // A raw socket answer announces 100000 bytes but sends 40000 and then disconnects. The
    // "answered" property keeps later chunks from getting a second answer. Only a chunk that
    // itself contains the blank line triggers the reply.
    QObject::connect(&shortServer, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = shortServer.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->readAll().contains("\r\n\r\n") || socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 100000\r\nETag: \"s1\"\r\n\r\n");
            socket->write(QByteArray(40000, 'x'));
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    DownloadManager m("Download Event");
    auto* d = m.add(QUrl(QString("http://127.0.0.1:%1/short.bin").arg(shortServer.serverPort())), save("short.bin"));
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::cancelled);
    EXPECT_FALSE(QFileInfo::exists(save("short.bin")));
    EXPECT_EQ(failureLines("short.bin"), 1);
}

TEST_F(Downloads, AChangedFileVersionStartsOver) {
    DownloadManager m("Download Event");
    auto* d = m.add(server.url("/file.bin"), save("file.bin"));
    ASSERT_TRUE(pauseHalfway(m, d));
    // The server switches to fill 'k' and ETag "v2". The resume's If-Range "v1" no longer matches,
    // so the server returns the whole new body with status 200.
    server.setVersion('k', "\"v2\"");
    m.start(d);
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::done);
    EXPECT_EQ(fileSha256(save("file.bin")), server.sha256()) << "the new version, whole";
}

TEST_F(Downloads, ErrorAnswersEndCancelledAndSaveNothing) {
    DownloadManager m("Download Event");
    auto* d = m.add(server.url("/missing"), save("missing.html"));
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::cancelled);
    EXPECT_FALSE(QFileInfo::exists(save("missing.html")));
    EXPECT_FALSE(QFileInfo::exists(m.resumeFilePath(*d)));

    // Progress without a known size.
    DownloadManager::Downloder unknown;
    EXPECT_EQ(unknown.progressText(), "0%");
    unknown.totalBytesWritten = 10;
    unknown.totalBytesExpectedToWrite = 0;
    EXPECT_EQ(unknown.progressText(), "0%");
    unknown.totalBytesExpectedToWrite = 30;
    EXPECT_EQ(unknown.progressText(), "33%");
}

TEST_F(Downloads, ANewRunResumesWhatTheLastRunPausedAtItsEnd) {
    qint64 kept = 0;
    {
        // The first manager pauses everything before it is destroyed. A second manager with the
        // same event name then finds that resume data.
        DownloadManager first("Download Event");
        auto* d = first.add(server.url("/file.bin"), save("file.bin"));
        ASSERT_TRUE(waitFor([&] { return d->totalBytesWritten.value_or(0) > 200000; }));
        first.pauseAll();
        EXPECT_EQ(d->state, State::paused);
        kept = QFileInfo(first.resumeFilePath(*d)).size();
    }
    ASSERT_GT(kept, 0);
    DownloadManager second("Download Event");
    auto* d = second.add(server.url("/file.bin"), save("file.bin"));
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::done);
    EXPECT_EQ(fileSha256(save("file.bin")), server.sha256());
    EXPECT_EQ(server.requests().back(), "bytes=" + std::to_string(kept) + "-|\"v1\"");

    // Another address saved under the same name never takes that data.
    DownloadManager third("Download Event");
    // The query makes this a different address with the same save name, so its request carries
    // neither header and is logged as "|".
    auto* other = third.add(server.url("/file.bin?copy=1"), save("file.bin"));
    ASSERT_TRUE(waitFor([&] { return other->state != State::started; }));
    EXPECT_EQ(server.requests().back(), "|");
}

// A server whose certificate nobody vouches for gets no request: the transfer ends cancelled.
TEST_F(Downloads, ASelfSignedServerIsRefused) {
    QTemporaryDir keys;
    QString key, cert;
    // The test is reported as a missing service, not a failure, when no certificate can be made.
    if (!test::makeSelfSignedCertificate(keys.path(), &key, &cert))
        ZELVAN_SERVICE_MISSING("openssl could not make a certificate");
    QFile keyFile(key), certFile(cert);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly) && certFile.open(QIODevice::ReadOnly));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    tls.setLocalCertificate(QSslCertificate(certFile.readAll()));
    QSslServer tlsServer;
    tlsServer.setSslConfiguration(tls);
    int handshakes = 0;
    // Counting handshakes shows the connection reached the server even though no file was saved.
    QObject::connect(&tlsServer, &QSslServer::startedEncryptionHandshake, [&](QSslSocket*) { handshakes++; });
    ASSERT_TRUE(tlsServer.listen(QHostAddress::LocalHost));

    DownloadManager m("Download Event");
    auto* d =
        m.add(QUrl(QString("https://127.0.0.1:%1/file.bin").arg(tlsServer.serverPort())), save("tls.bin"));
    ASSERT_TRUE(waitFor([&] { return d->state != State::started; }));
    EXPECT_EQ(d->state, State::cancelled);
    EXPECT_GE(handshakes, 1) << "the server was reached";
    EXPECT_FALSE(QFileInfo::exists(save("tls.bin")));
}

// The downloads list: a row per transfer; its button pauses, resumes and, once done, the row
// reads "Download Completed"; Clear removes the finished transfers.
TEST_F(Downloads, ListRowsPauseResumeAndClear) {
    DownloadManager m("Download Event");
    DownloadsPopover list(m);
    auto* d = m.add(server.url("/file.bin"), save("list.bin"));
    auto* failed = m.add(server.url("/missing"), save("missing.html"));
    list.showBelow(nullptr);
    ASSERT_EQ(list.rows.size(), 2);
    // The list is two rows of 45 pixels plus 44.
    EXPECT_EQ(list.height(), 2 * 45 + 44);
    EXPECT_EQ(list.rows[0].labelText->text(), "list.bin");
    ASSERT_TRUE(waitFor([&] { return d->totalBytesWritten.value_or(0) > 200000; }));
    EXPECT_EQ(list.rows[0].button->accessibleName(), "Pause list.bin");
    QTest::mouseClick(list.rows[0].button, Qt::LeftButton);
    EXPECT_EQ(d->state, State::paused);
    EXPECT_EQ(list.rows[0].button->accessibleName(), "Resume list.bin");
    EXPECT_EQ(list.rows[0].labelPercentage->text(), d->progressText());
    ASSERT_TRUE(waitFor([&] { return failed->state == State::cancelled; }));
    EXPECT_EQ(list.rows[1].button->accessibleName(), "Retry missing.html");

    list.rows[0].button->setFocus();
    // Space on the focused button acts like the click, which resumes the paused transfer.
    QTest::keyClick(list.rows[0].button, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return d->state == State::done; }));
    EXPECT_EQ(fileSha256(save("list.bin")), server.sha256());
    EXPECT_TRUE(list.rows[0].labelDownloadInfo->text().endsWith(" - Download Completed"));
    EXPECT_TRUE(list.rows[0].progressIndicator->isHidden());
    EXPECT_EQ(list.rows[0].button->accessibleName(), "Show in folder list.bin");
    EXPECT_FALSE(list.rows[0].button->isEnabled()) << "nothing opens outside the exam browser";

    // Clear drops only the finished transfer. The cancelled missing.html stays, both in the
    // manager and as the list's only row.
    QTest::mouseClick(list.buttonClear, Qt::LeftButton);
    ASSERT_EQ(m.downloaders.size(), 1u);
    ASSERT_EQ(list.rows.size(), 1);
    EXPECT_EQ(list.rows[0].labelText->text(), "missing.html");
    list.close();
}

// The exam browser shows a finished download itself only for kinds it displays without running
// anything, only while the saved file is still that plain file, and only for the one tab asked.
TEST_F(Downloads, AFinishedFileIsShownOnlyOnceAndOnlyWhileItIsThePlainSavedFile) {
    // Each name is paired with whether opensInBrowser accepts it. An uppercase extension counts,
    // and a name without an extension does not.
    const std::pair<const char*, bool> kinds[] = {
        {"doc.pdf", true},    {"Scan.PDF", true},    {"photo.jpeg", true}, {"notes.txt", true},
        {"data.json", true},  {"notes.zip", false},  {"page.html", false}, {"page.htm", false},
        {"quiz.php", false},  {"image.svg", false},  {"setup.exe", false}, {"README", false}};
    for (const auto& [name, shown] : kinds)
        EXPECT_EQ(DownloadManager::opensInBrowser(name), shown) << name;

    DownloadManager m("Download Event");
    auto* pdf = m.add(server.url("/file.bin"), save("doc.pdf"));
    // Viewing is refused until the transfer is done.
    EXPECT_TRUE(m.allowViewing(pdf).isEmpty()) << "not finished yet";
    ASSERT_TRUE(waitFor([&] { return pdf->state == State::done; }));
    // The query makes this address differ from the PDF's.
    auto* zip = m.add(server.url("/file.bin?zip"), save("notes.zip"));
    ASSERT_TRUE(waitFor([&] { return zip->state == State::done; }));
    EXPECT_TRUE(m.allowViewing(zip).isEmpty());

    const QUrl file = m.allowViewing(pdf);
    EXPECT_EQ(file, QUrl::fromLocalFile(save("doc.pdf")));
    // takeViewing accepts only the exact granted address, and only once. Another file, or the same
    // one with a query added, is refused.
    EXPECT_FALSE(m.takeViewing(QUrl::fromLocalFile(save("notes.zip"))));
    EXPECT_FALSE(m.takeViewing(QUrl(file.toString() + "?x=1")));
    EXPECT_TRUE(m.takeViewing(file));
    EXPECT_FALSE(m.takeViewing(file)) << "once";

    // A link put where the download was (even after the tab was asked for) points elsewhere on
    // the disk: not shown.
    ASSERT_EQ(m.allowViewing(pdf), file);
    QTemporaryDir elsewhere;
    test::writeFile(elsewhere.path() + "/private.pdf", "%PDF-1.1\n");
    ASSERT_TRUE(QFile::remove(save("doc.pdf")));
    // The saved file is replaced by a symbolic link to a file elsewhere. The pending grant is
    // refused, and no new grant is given.
    ASSERT_TRUE(QFile::link(elsewhere.path() + "/private.pdf", save("doc.pdf")));
    EXPECT_FALSE(m.takeViewing(file));
    EXPECT_TRUE(m.allowViewing(pdf).isEmpty());
}
