// The local exam server under clients that hold it up: slow and idle connections, which must
// neither keep other clients from being answered nor stay open past the server's timeout, and
// many large uploads at once, which must reach the disk whole without the server growing with
// them. The figures measured on the way are printed (they are not judged).
#include "ExamServerFixture.h"

#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zelvan;
using nlohmann::json;
using test::ExamServerFixture;

namespace {

const std::string kTrial = "5D2E7B0C41F3A98E6C07B2D";

// Whether this build has the address sanitizer (gcc and clang say it differently).
#if defined(__SANITIZE_ADDRESS__)
#define BUILT_WITH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUILT_WITH_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef BUILT_WITH_ADDRESS_SANITIZER
#define BUILT_WITH_ADDRESS_SANITIZER 0
#endif

// A line of the server's /proc status (VmHWM, VmRSS) in MiB; -1 when it cannot be read.
double statusMiB(qint64 pid, const char* key) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(int(std::strlen(key)) + 1).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

void figure(const std::string& what, double value, const char* unit) {
    std::printf("[ figures  ] %s: %.1f %s\n", what.c_str(), value, unit);
    ::testing::Test::RecordProperty(what, std::to_string(value) + " " + unit);
}

// Raw client connections that behave badly: each is opened at once and then sends what
// `opening` gives, one byte per round of trickle().
class BadClients {
public:
    BadClients(int port, int count, std::string opening, std::string trickle)
        : opening_(std::move(opening)), trickle_(std::move(trickle)) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(quint16(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ADD_FAILURE() << "cannot connect";
                if (fd >= 0) ::close(fd);
                continue;
            }
            if (!opening_.empty()) ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
            clients_.push_back({fd, 0, false});
        }
    }
    ~BadClients() {
        for (auto& c : clients_) ::close(c.fd);
    }

    // One more byte from every connection the server still holds open.
    void trickle() {
        for (auto& c : clients_) {
            if (c.closed || trickle_.empty()) continue;
            const char byte = trickle_[c.sent++ % trickle_.size()];
            ::send(c.fd, &byte, 1, MSG_NOSIGNAL);
        }
    }

    // Notes every connection the server has closed (end of stream or reset) within `ms`.
    void watch(int ms) {
        std::vector<pollfd> fds;
        for (const auto& c : clients_) fds.push_back({c.fd, short(c.closed ? 0 : POLLIN), 0});
        if (::poll(fds.data(), fds.size(), ms) <= 0) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char sink[4096];
            const ssize_t n = ::recv(clients_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) clients_[i].closed = true;
        }
    }

    int open() const {
        int n = 0;
        for (const auto& c : clients_) n += c.closed ? 0 : 1;
        return n;
    }
    int count() const { return int(clients_.size()); }

private:
    struct Client {
        int fd;
        std::size_t sent;
        bool closed;
    };
    std::string opening_, trickle_;
    std::vector<Client> clients_;
};

// The bad clients of one kind and how they behave.
struct Kind {
    const char* what;
    int count;
    std::string opening;  // sent at once
    std::string trickle;  // then one byte of this per round, for ever
};

std::vector<Kind> badKinds() {
    return {
        // Slowloris: a request head that never ends, one header byte at a time.
        {"slow request heads", 64, "GET /admin/health HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n"},
        // Connected and silent.
        {"idle connections", 8, "", ""},
        // A head promising a body that then comes one byte at a time.
        {"slow bodies", 8,
         "POST /admin/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 100000\r\n\r\n",
         "{"},
    };
}

// Rounds of one trickled byte per connection, about one a second (well within the per-byte
// patience of any server), until `done` or `rounds` have passed.
void trickleWhile(std::vector<std::unique_ptr<BadClients>>& groups, const std::function<bool()>& done, int rounds) {
    for (int i = 0; i < rounds && !done(); ++i) {
        for (auto& g : groups) g->trickle();
        for (auto& g : groups) g->watch(i == 0 ? 0 : 1000 / int(groups.size()));
    }
}

// With the bad clients holding connections open, another client is still answered. The
// server's client timeout is far longer than this takes, so the bad connections are all still
// open when the answer comes.
TEST(ExamServerClients, slowAndIdleConnectionsDoNotKeepOthersWaiting) {
    ExamServerFixture::Options options;
    options.arguments = {"--client-timeout", "600"};
    ExamServerFixture server(options);
    ASSERT_TRUE(server.running());
    std::vector<std::unique_ptr<BadClients>> groups;
    for (const Kind& k : badKinds()) groups.push_back(std::make_unique<BadClients>(server.port(), k.count, k.opening, k.trickle));

    std::atomic<bool> answered{false};
    ExamServerFixture::Answer health, form;
    const auto started = std::chrono::steady_clock::now();
    double answeredMs = 0;
    std::thread client([&] {
        health = server.get("/admin/health");  // the fixture's client waits up to 60 s
        form = server.postForm("/external_notifications/upload_cam/",
                               {{"code", kTrial, "", ""}, {"e_id", "1001", "", ""}, {"fimage", "frame", "a.jpg", ""}});
        answeredMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        answered = true;
    });
    trickleWhile(groups, [&] { return answered.load(); }, 90);
    client.join();
    EXPECT_EQ(health.status, 200) << "not answered while the bad clients held their connections";
    EXPECT_EQ(form.status, 200) << form.body;
    int open = 0, all = 0;
    for (auto& g : groups) {
        open += g->open();
        all += g->count();
    }
    EXPECT_EQ(open, all) << "the bad connections were to be still open";
    figure("a health check and an upload answered beside " + std::to_string(all) + " bad connections after",
           answeredMs, "ms");
}

// The server closes each kind of bad connection after its client timeout, and keeps answering.
TEST(ExamServerClients, slowAndIdleConnectionsAreClosedAfterTheClientTimeout) {
    ExamServerFixture::Options options;
    options.arguments = {"--client-timeout", "2"};
    ExamServerFixture server(options);
    ASSERT_TRUE(server.running());
    std::vector<std::unique_ptr<BadClients>> groups;
    const std::vector<Kind> kinds = badKinds();
    for (const Kind& k : kinds) groups.push_back(std::make_unique<BadClients>(server.port(), k.count, k.opening, k.trickle));
    const auto started = std::chrono::steady_clock::now();
    trickleWhile(
        groups,
        [&] {
            for (auto& g : groups)
                if (g->open() > 0) return false;
            return true;
        },
        90);
    const double closedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(groups[i]->open(), 0) << kinds[i].what << " still open after 90 rounds of trickling";
    EXPECT_EQ(server.get("/admin/health").status, 200);
    figure("bad connections all closed by a server with a 2 s client timeout after", closedAfter, "s");
}

// Over HTTPS the TLS handshake has the same limit: connections that never start it, or send it
// one byte at a time, are closed after the timeout, and other clients are answered meanwhile.
TEST(ExamServerClients, slowTLSHandshakesAreClosedAfterTheClientTimeout) {
    ExamServerFixture::Options options;
    options.tls = true;
    options.arguments = {"--client-timeout", "2"};
    ExamServerFixture server(options);
    ASSERT_TRUE(server.running());
    std::vector<std::unique_ptr<BadClients>> groups;
    groups.push_back(std::make_unique<BadClients>(server.port(), 16, "", ""));
    // A handshake record announcing 512 bytes, which then come one at a time.
    groups.push_back(std::make_unique<BadClients>(server.port(), 16, std::string("\x16\x03\x01\x02\x00", 5), "\x01"));
    EXPECT_EQ(server.get("/admin/health").status, 200);
    trickleWhile(
        groups, [&] { return groups[0]->open() == 0 && groups[1]->open() == 0; }, 90);
    EXPECT_EQ(groups[0]->open(), 0) << "silent connections still open";
    EXPECT_EQ(groups[1]->open(), 0) << "slow handshakes still open";
    EXPECT_EQ(server.get("/admin/health").status, 200);
}

// Multipart upload bodies made while they are sent: a few fields and one file of `size`
// pseudo-random bytes (the same bytes for the same seed), hashed on the way.
class StreamedUpload {
public:
    StreamedUpload(std::size_t size, quint32 seed, std::string fileName) : size_(size), state_(seed) {
        head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n" + kTrial + "\r\n--" +
                boundary_ + "\r\nContent-Disposition: form-data; name=\"e_id\"\r\n\r\n1001\r\n--" + boundary_ +
                "\r\nContent-Disposition: form-data; name=\"fimage\"; filename=\"" + fileName +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        tail_ = "\r\n--" + boundary_ + "--\r\n";
    }
    std::size_t length() const { return head_.size() + size_ + tail_.size(); }
    std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
    std::string sha256() const { return hash_.result().toHex().toStdString(); }

    bool provide(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < head_.size()) return sink.write(head_.data() + offset, std::min(length, head_.size() - offset));
        const std::size_t fileEnd = head_.size() + size_;
        if (offset >= fileEnd) return sink.write(tail_.data() + (offset - fileEnd), std::min(length, fileEnd + tail_.size() - offset));
        const std::size_t n = std::min({length, fileEnd - offset, chunk_.size()});
        for (std::size_t i = 0; i < n; ++i) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            chunk_[i] = char(state_);
        }
        hash_.addData(QByteArrayView(chunk_.data(), qsizetype(n)));
        return sink.write(chunk_.data(), n);
    }

private:
    std::string boundary_ = "----zelvanLargeUpload7e3a";
    std::size_t size_;
    quint32 state_;
    std::string head_, tail_;
    std::vector<char> chunk_ = std::vector<char>(64 * 1024);
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

// Eight uploads of 64 MiB at once arrive whole, and the server's peak memory stays far below
// what they bring together: the files go to disk as they arrive (and come back from it).
TEST(ExamServerClients, concurrentLargeUploadsReachTheDiskWholeWithBoundedMemory) {
    constexpr int kUploads = 8;
    constexpr std::size_t kSize = 64u * 1024 * 1024;
#if BUILT_WITH_ADDRESS_SANITIZER
    // The address sanitizer keeps freed memory resident for a while to catch late uses: the
    // pieces a download went out in would count as held. This server frees them at once.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    ExamServerFixture server;
    if (sanitizerOptions.isEmpty()) qunsetenv("ASAN_OPTIONS");
    else qputenv("ASAN_OPTIONS", sanitizerOptions);
#else
    ExamServerFixture server;
#endif
    ASSERT_TRUE(server.running());
    const double startMiB = statusMiB(server.processId(), "VmRSS:");

    struct Sent {
        int status = 0;
        std::string body, sha256;
    };
    std::vector<Sent> sent(kUploads);
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i)
        senders.emplace_back([&, i] {
            StreamedUpload upload(kSize, 2463534242u + quint32(i), "piece" + std::to_string(i) + ".mp4");
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(120, 0);
            c.set_write_timeout(120, 0);
            const auto r = c.Post("/external_notifications/upload_cam/", upload.length(),
                                  [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      return upload.provide(offset, length, sink);
                                  },
                                  upload.contentType());
            sent[i] = {r ? r->status : 0, r ? r->body : std::string(), upload.sha256()};
        });
    for (auto& t : senders) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double peakMiB = statusMiB(server.processId(), "VmHWM:");

    const json entries = server.uploads("external_notifications/upload_cam/");
    ASSERT_EQ(entries.size(), std::size_t(kUploads));
    for (int i = 0; i < kUploads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].status, 200) << sent[i].body;
        const std::string name = "piece" + std::to_string(i) + ".mp4";
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const json& e) { return e["files"][0]["file_name"] == name; });
        ASSERT_NE(entry, entries.end());
        const json& file = (*entry)["files"][0];
        EXPECT_EQ(file["size"], kSize);
        EXPECT_EQ(file["sha256"], sent[i].sha256);
        EXPECT_EQ(QFileInfo(server.storedPath(file)).size(), qint64(kSize));
        EXPECT_EQ((*entry)["fields"]["e_id"], "1001");
    }
    // Nothing is left over beside the stored files (the files in progress had dot names).
    EXPECT_EQ(QDir(server.dataFolder() + "/data/uploads").entryList(QDir::Files | QDir::Hidden).size(), kUploads);
    // The check of the stored files' bytes: the first one, read back.
    {
        QFile stored(server.storedPath(entries[0]["files"][0]));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
        QCryptographicHash h(QCryptographicHash::Sha256);
        ASSERT_TRUE(h.addData(&stored));
        EXPECT_EQ(h.result().toHex().toStdString(), entries[0]["files"][0]["sha256"].get<std::string>());
    }
    // The instructor's console gives a stored recording back as it is, from disk.
    {
        const json& file = entries[1]["files"][0];
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(120, 0);
        QCryptographicHash h(QCryptographicHash::Sha256);
        std::size_t got = 0;
        const auto r = c.Get("/console/files/" + file["stored"].get<std::string>(), [&](const char* data, std::size_t n) {
            h.addData(QByteArrayView(data, qsizetype(n)));
            got += n;
            return true;
        });
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(got, kSize);
        EXPECT_EQ(h.result().toHex().toStdString(), file["sha256"].get<std::string>());
    }
    const double peakAfterDownloadMiB = statusMiB(server.processId(), "VmHWM:");
    const double totalMiB = double(kUploads) * double(kSize) / (1024 * 1024);
    // Judged by the growth beyond the server's own start (an instrumented build starts larger).
    ASSERT_GT(startMiB, 0);
    EXPECT_LT(peakAfterDownloadMiB - startMiB, totalMiB / 4) << "the server held a downloaded file in memory";
    EXPECT_LT(peakMiB - startMiB, totalMiB / 4) << "the server's peak resident memory grew with the uploads";
    figure("server resident memory at start", startMiB, "MiB");
    figure("server peak resident memory after " + std::to_string(kUploads) + " concurrent uploads of 64 MiB",
           peakMiB, "MiB");
    figure("the uploads took (made and hashed by the test as they were sent)", seconds, "s");
    figure("server peak resident memory after the console gave one of them back", peakAfterDownloadMiB, "MiB");
}

// A body the server would have to hold in memory is refused when it is larger than such bodies
// may be (413), and the server goes on answering. A text field of an upload form that is too
// large to hold is kept as its beginning with its size and checksum, unless the route reads it.
TEST(ExamServerClients, oversizedInMemoryBodiesAreRefused) {
    ExamServerFixture server;
    ASSERT_TRUE(server.running());
    std::string big(9 * 1024 * 1024, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    struct Row {
        const char* what;
        std::function<ExamServerFixture::Answer()> send;
    };
    const std::vector<Row> rows = {
        {"JSON on a client route",
         [&] { return server.post("/examination/submit_student_metadata/", "[\"" + big + "\"]", "application/json"); }},
        {"JSON on the admin API", [&] { return server.post("/admin/events", "[\"" + big + "\"]", "application/json"); }},
        {"a form field the route reads",
         [&] {
             return server.postForm("/examination/pc_submit_answers2/", {{"eventCode", kTrial, "", ""},
                                                                         {"classId", "1", "", ""},
                                                                         {"studentId", "1", "", ""},
                                                                         {"answers", big, "", ""}});
         }},
        {"a body on a GET",
         [&] {
             httplib::Client c("127.0.0.1", server.port());
             const auto r = c.Get("/admin/health", httplib::Headers{{"Content-Length", std::to_string(big.size())}});
             ExamServerFixture::Answer a;
             if (r) a.status = r->status, a.body = r->body;
             return a;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto a = row.send();
        EXPECT_EQ(a.status, 413) << a.body;
        EXPECT_EQ(server.admin("health")["status"], "ok");
    }

    const auto a = server.postForm("/external_notifications/upload_cam/", {{"code", kTrial, "", ""},
                                                                           {"e_id", "1001", "", ""},
                                                                           {"note", big, "", ""},
                                                                           {"fimage", "frame", "a.jpg", ""}});
    ASSERT_EQ(a.status, 200) << a.body;
    const json entry = server.requests("external_notifications/upload_cam/")[0];
    EXPECT_EQ(entry["fields"]["note"], big.substr(0, 4096));
    const std::string sum =
        QCryptographicHash::hash(QByteArray::fromStdString(big), QCryptographicHash::Sha256).toHex().toStdString();
    EXPECT_EQ(entry["large_fields"]["note"], (json{{"size", big.size()}, {"sha256", sum}}));
    EXPECT_EQ(entry["files"][0]["size"], 5);
}

}  // namespace
