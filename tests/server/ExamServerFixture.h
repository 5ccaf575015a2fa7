#pragma once
// The real local exam server (build/bin/zelvan-exam-server) as a child process on a free
// loopback port with a temporary data folder, plus synchronous calls to its admin API.
// Any subsystem's integration tests can link zelvan_exam_server_fixture and use it.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelvan::test {

class ExamServerFixture {
public:
    struct Options {
        bool autoApprove = false;
        bool seedEvents = true;  // the seed file of the build tree
        int port = 0;            // 0: a free port
    };
    explicit ExamServerFixture(Options options);
    ExamServerFixture() : ExamServerFixture(Options{}) {}
    ~ExamServerFixture();

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    QString baseURL() const;          // "http://127.0.0.1:PORT/"
    QString dataFolder() const { return data_.path(); }
    void stop();
    // Points the application's service URL (ZELVAN_SERVICE_URL) at this server.
    void useAsService() const;

    struct Answer {
        int status = 0;  // 0: no connection
        std::string body;
        std::multimap<std::string, std::string> headers;
        nlohmann::json json() const;
    };
    Answer get(const std::string& path) const;
    Answer post(const std::string& path, const std::string& body, const std::string& contentType) const;
    struct Part {
        std::string name;
        std::string content;
        std::string fileName;  // empty: a plain field
        std::string contentType;
    };
    Answer postForm(const std::string& path, const std::vector<Part>& parts) const;

    // Admin API shortcuts.
    nlohmann::json admin(const std::string& path) const;                              // GET /admin/<path>
    nlohmann::json admin(const std::string& path, const nlohmann::json& body) const;  // POST /admin/<path>
    nlohmann::json uploads() const { return admin("uploads")["uploads"]; }
    nlohmann::json requests(const std::string& route = {}) const;

    // A free loopback port (bound and released at once).
    static int freePort();

private:
    QTemporaryDir data_;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
};

}  // namespace zelvan::test
