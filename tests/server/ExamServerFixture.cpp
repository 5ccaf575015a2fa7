/*
 * Runs the exam server binary from the build tree as a child process and talks to it over HTTP on
 * loopback. The constructor turns the options into command-line flags, then reads the first line
 * the server prints to learn its port. port_ stays 0 when the process fails to start or that line
 * doesn't match, and running() reports this. get, post and postForm each open a new httplib client
 * on that port and copy the result into an Answer. The admin helpers build on get and post and
 * parse the body as JSON, while stop, also run by the destructor, ends the process and clears the
 * port.
 */
#include "ExamServerFixture.h"

#include "support/TestSupport.h"

#include <QTcpServer>
#include <httplib.h>

namespace zelvan::test {

ExamServerFixture::ExamServerFixture(Options options) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // The server writes into a "data" subfolder of the temporary directory, which is the folder
    // the tests inspect through dataFolder() + "/data".
    QStringList args{"--port", QString::number(options.port), "--data", data_.path() + "/data"};
    if (options.seedEvents) args << "--events" << buildDir() + "/share/zelvan/exam-server/events.json";
    if (options.autoApprove) args << "--auto-approve";
    process_->start(buildDir() + "/bin/zelvan-exam-server", args);
    // A process that never starts leaves port_ at 0, so running() is false and tests can assert on
    // it.
    if (!process_->waitForStarted(10000)) return;
    QByteArray line;
    // Up to 100 waits of 100 ms each, about 10 seconds in all, gather stdout until a newline
    // arrives. The loop breaks early when no data came and the process has already exited.
    for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
        if (!process_->waitForReadyRead(100) && process_->state() != QProcess::Running) break;
        line += process_->readAllStandardOutput();
    }
    const QByteArray prefix = "listening on http://127.0.0.1:";
    if (!line.startsWith(prefix)) return;
    port_ = line.mid(prefix.size()).split('/').first().toInt();
}

ExamServerFixture::~ExamServerFixture() { stop(); }

// The process first gets terminate() and 5 seconds to exit, and is killed only if it is still
// running after that.
void ExamServerFixture::stop() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    // Clearing the port makes running() false and points later requests at port 0.
    port_ = 0;
}

QString ExamServerFixture::baseURL() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }

void ExamServerFixture::useAsService() const { qputenv("ZELVAN_SERVICE_URL", baseURL().toUtf8()); }

// A body that isn't JSON gives a null value instead of an exception, so a test that reads a member
// fails as an expectation rather than aborting.
nlohmann::json ExamServerFixture::Answer::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
}

static ExamServerFixture::Answer convert(const httplib::Result& r) {
    ExamServerFixture::Answer a;
    // A failed connection gives no response, and the Answer keeps status 0 with an empty body.
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    // Headers go into a multimap, so repeated header names keep every value.
    for (const auto& [k, v] : r->headers) a.headers.emplace(k, v);
    return a;
}

ExamServerFixture::Answer ExamServerFixture::get(const std::string& path) const {
    // Each call makes its own client, so no connection is kept between requests.
    httplib::Client c("127.0.0.1", port_);
    return convert(c.Get(path.c_str()));
}

ExamServerFixture::Answer ExamServerFixture::post(const std::string& path, const std::string& body,
                                                  const std::string& contentType) const {
    httplib::Client c("127.0.0.1", port_);
    return convert(c.Post(path.c_str(), body, contentType.c_str()));
}

ExamServerFixture::Answer ExamServerFixture::postForm(const std::string& path, const std::vector<Part>& parts) const {
    httplib::Client c("127.0.0.1", port_);
    httplib::MultipartFormDataItems items;
    // The item fields are name, content, file name and content type, in that order. An empty file
    // name sends a plain field.
    for (const auto& p : parts) items.push_back({p.name, p.content, p.fileName, p.contentType});
    return convert(c.Post(path.c_str(), items));
}

nlohmann::json ExamServerFixture::admin(const std::string& path) const { return get("/admin/" + path).json(); }

nlohmann::json ExamServerFixture::admin(const std::string& path, const nlohmann::json& body) const {
    return post("/admin/" + path, body.dump(), "application/json").json();
}

nlohmann::json ExamServerFixture::requests(const std::string& route) const {
    // An empty route lists every recorded request. Otherwise the route is appended as given, e.g.
    // GET /admin/requests?route=mod_api/get_remaining_time/, and only the "requests" member is
    // returned.
    return admin("requests" + (route.empty() ? std::string() : "?route=" + route))["requests"];
}

// Listening on port 0 lets the system pick a free loopback port. The probe is closed before
// returning, and 0 is returned when listen fails.
int ExamServerFixture::freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace zelvan::test
