#pragma once
// The project's local exam server (build/bin/zelvan-exam-server) as a child process on a free
// loopback port with a temporary data folder, over HTTP or over HTTPS with a certificate made
// for the run. Requests go out as the client builds them (Router + Network::request); raw
// requests are there for what the client never sends (malformed bodies, the LMS pages), and
// the admin API reads what arrived and steers the answers. Library zelvan_exam_server_fixture.

#include "server/Network.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zelvan::test {

class ExamServerFixture {
public:
    struct Options {
        bool autoApprove = false;
        bool sampleEvents = true;  // the sample events of the build tree
        int port = 0;              // 0: a free port
        bool tls = false;          // HTTPS with a CA and a server certificate made at start
        QStringList tlsHosts;      // names in the server certificate (default 127.0.0.1 and localhost)
        QStringList arguments;     // more command-line options (for example the console's broker)
    };
    explicit ExamServerFixture(Options options);
    ExamServerFixture() : ExamServerFixture(Options{}) {}
    ~ExamServerFixture();

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    qint64 processId() const { return process_ ? process_->processId() : 0; }
    QString baseURL() const { return base_; }  // "http://127.0.0.1:PORT/" or "https://..."
    QString dataFolder() const { return data_.path(); }  // the server's data is in "<this>/data"
    QString caFile() const;                              // the run's CA certificate (HTTPS only)
    void stop();
    // Starts the server again after stop(), on the same port with the same data folder. Its
    // request index starts empty (as a restarted server's does). False when it did not come up.
    bool restart();
    // Points the client at this server: ZELVAN_SERVICE_URL and, over HTTPS, ZELVAN_SERVICE_ROOT_CA
    // (applied at once). The destructor puts the earlier values back.
    void useAsService();

    struct Answer {
        int status = 0;  // 0: no connection
        std::string body;
        std::multimap<std::string, std::string> headers;
        nlohmann::json json() const;  // null when the body is not JSON
    };
    // A request exactly as the client built it; its URL must point at this server.
    Answer send(const HTTPRequest& request) const;
    // The client's request for a route (Network::request, so the current event's parameters):
    // needs useAsService().
    Answer send(const Router::Route& route) const { return send(Network::request(route)); }

    // Raw requests.
    Answer get(const std::string& path) const;
    // headers: more request headers (for example an Origin, as a browser sends one).
    Answer post(const std::string& path, const std::string& body, const std::string& contentType,
                const std::multimap<std::string, std::string>& headers = {}) const;
    struct Part {
        std::string name;
        std::string content;
        std::string fileName;  // empty: a plain field
        std::string contentType;
    };
    Answer postForm(const std::string& path, const std::vector<Part>& parts) const;

    // Admin API.
    nlohmann::json admin(const std::string& path) const;                              // GET /admin/<path>
    nlohmann::json admin(const std::string& path, const nlohmann::json& body) const;  // POST /admin/<path>
    nlohmann::json requests(const std::string& route = {}) const;
    nlohmann::json uploads() const;                         // every index entry with files
    nlohmann::json uploads(const std::string& route) const;  // those of one route, in arrival order
    QString storedPath(const nlohmann::json& fileEntry) const;  // where an uploaded file was stored
    QByteArray storedFile(const nlohmann::json& fileEntry) const;

    // A free loopback port (bound and released at once).
    static int freePort();

private:
    bool launch(const QStringList& arguments);
    QTemporaryDir data_;
    QStringList arguments_;  // without the port
    int lastPort_ = 0;
    std::unique_ptr<QProcess> process_;
    int port_ = 0;
    QString base_;
    bool tls_ = false;
    std::optional<std::pair<QByteArray, QByteArray>> savedSettings_;  // URL, root CA before useAsService
};

}  // namespace zelvan::test
