/*
 * Runs the exam server binary from the build tree as a child process and talks to it over HTTP or
 * HTTPS with cpp-httplib. The constructor builds the command line and keeps it without the port in
 * arguments_, so restart() can launch again with lastPort_. launch() starts the process and reads
 * its first stdout line to learn the base URL and port. Every request helper builds a fresh client
 * from base_ and the CA file and turns the result into an Answer. useAsService() saves the
 * client's service variables once and replaces them, and the destructor stops the server and puts
 * them back.
 */
#include "ExamServerFixture.h"

#include "core/GlobalConstants.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QUrl>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <csignal>
#include <sys/prctl.h>

namespace zelvan::test {

namespace {

// An unset variable gives a null QByteArray, which is not the same as an empty one. setEnvironment
// relies on this to tell "was unset" from "was set to nothing" when restoring.
QByteArray environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? QByteArray(v) : QByteArray();
}

// A null value means the variable was unset before, so it is removed rather than set to an empty
// string. Overwrite flag 1 replaces any current value.
void setEnvironment(const char* name, const QByteArray& value) {
    if (value.isNull())
        ::unsetenv(name);
    else
        ::setenv(name, value.constData(), 1);
}

ExamServerFixture::Answer convert(const httplib::Result& r) {
    ExamServerFixture::Answer a;
    // A failed connection leaves status at 0, which Answer treats as no connection.
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    for (const auto& [k, v] : r->headers) a.headers.emplace(k, v);
    return a;
}

}  // namespace

// The data and TLS folders sit inside the fixture's own temporary directory. A failed launch
// leaves port_ at 0, so running() reports false.
ExamServerFixture::ExamServerFixture(Options options) : tls_(options.tls) {
    QStringList args{"--data", data_.path() + "/data"};
    if (options.sampleEvents) args << "--events" << buildDir() + "/share/zelvan/exam-server/events.json";
    if (options.autoApprove) args << "--auto-approve";
    if (options.tls) {
        args << "--tls" << data_.path() + "/tls";
        for (const QString& host : options.tlsHosts) args << "--tls-host" << host;
    }
    args << options.arguments;
    arguments_ = args;
    launch(QStringList{"--port", QString::number(options.port)} + args);
}

// Refuses while running, or before any launch has succeeded. Succeeds only when the server reports
// the same port again: lastPort_ 40123 must come back as 40123.
bool ExamServerFixture::restart() {
    if (running() || lastPort_ <= 0) return false;
    return launch(QStringList{"--port", QString::number(lastPort_)} + arguments_) && port_ == lastPort_;
}

bool ExamServerFixture::launch(const QStringList& args) {
    // A new QProcess for each launch; restart() calls this only once the old process has stopped.
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard input comes from the null device, so the server never waits on input.
    process_->setStandardInputFile(QProcess::nullDevice());
    // The server ends with the test program, whatever way it ends (an aborted test left it running).
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_->start(buildDir() + "/bin/zelvan-exam-server", args);
    if (!process_->waitForStarted(10000)) return false;
    QByteArray line;
    // Output may arrive in pieces. Tries up to 100 rounds of about 100 ms each for a complete
    // first line, and stops early if the process has exited.
    for (int i = 0; i < 100 && !line.contains('\n'); ++i) {
        if (!process_->waitForReadyRead(100) && process_->state() != QProcess::Running) break;
        line += process_->readAllStandardOutput();
    }
    const QByteArray prefix = "listening on ";
    if (!line.startsWith(prefix)) return false;
    const QUrl base(QString::fromUtf8(line.mid(prefix.size()).split('\n').first().trimmed()));
    // A scheme that does not match the TLS option, or a URL without a port, counts as a failed
    // start.
    if (base.scheme() != (tls_ ? "https" : "http") || base.port() <= 0) return false;
    base_ = base.toString();
    port_ = base.port();
    lastPort_ = port_;
    return true;
}

ExamServerFixture::~ExamServerFixture() {
    stop();
    // Restores only if useAsService() ran. trustServiceRootCA() is called again so the restored CA
    // takes effect.
    if (savedSettings_) {
        setEnvironment("ZELVAN_SERVICE_URL", savedSettings_->first);
        setEnvironment("ZELVAN_SERVICE_ROOT_CA", savedSettings_->second);
        Settings::trustServiceRootCA();
    }
}

void ExamServerFixture::stop() {
    // terminate() asks the process to end; if it is still running after 5 s, kill() forces it.
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->terminate();
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    // A port_ of 0 makes running() false, while lastPort_ keeps the port for restart().
    port_ = 0;
}

QString ExamServerFixture::caFile() const { return tls_ ? data_.path() + "/tls/ca.crt" : QString(); }

void ExamServerFixture::useAsService() {
    // Saves only on the first call, so later calls keep the values from before the fixture changed
    // them.
    if (!savedSettings_)
        savedSettings_ = std::pair{environment("ZELVAN_SERVICE_URL"), environment("ZELVAN_SERVICE_ROOT_CA")};
    setEnvironment("ZELVAN_SERVICE_URL", base_.toUtf8());
    // Over plain HTTP the root CA variable is unset, because a null QByteArray unsets it.
    setEnvironment("ZELVAN_SERVICE_ROOT_CA", tls_ ? QFile::encodeName(caFile()) : QByteArray());
    Settings::trustServiceRootCA();
}

nlohmann::json ExamServerFixture::Answer::json() const {
    // With allow_exceptions false, a body that is not JSON does not throw.
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// A client of this server; over HTTPS it verifies the certificate against the run's CA.
static std::unique_ptr<httplib::Client> clientFor(const QString& base, const QString& caFile) {
    // chopped(1) drops the trailing slash of the base URL, leaving only scheme, host and port for
    // the client.
    auto c = std::make_unique<httplib::Client>(base.chopped(1).toStdString());
    if (!caFile.isEmpty()) {
        c->set_ca_cert_path(QFile::encodeName(caFile).toStdString());
        c->enable_server_certificate_verification(true);
    }
    // The read timeout is 60 seconds.
    c->set_read_timeout(60, 0);
    return c;
}

ExamServerFixture::Answer ExamServerFixture::send(const HTTPRequest& request) const {
    const QUrl ours(base_);
    // The request's scheme, host and port must match the server's own base. A request built before
    // useAsService() points elsewhere.
    if (request.url.scheme() != ours.scheme() || request.url.host() != ours.host() ||
        request.url.port() != ours.port()) {
        ADD_FAILURE() << "the request is not for this server: " << request.url.toString().toStdString()
                      << " (call useAsService() first)";
        return {};
    }
    httplib::Headers headers;
    std::string contentType;
    // httplib takes the content type as a separate Post argument, so Content-Type is pulled out of
    // the headers, matched without regard to case.
    for (const auto& [name, value] : request.headers) {
        if (name.compare("Content-Type", Qt::CaseInsensitive) == 0)
            contentType = value.toStdString();
        else
            headers.emplace(name.toStdString(), value.toStdString());
    }
    // The path and query, percent-encoded, with scheme and authority removed.
    const std::string path = request.url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)
                                 .toStdString();
    auto c = clientFor(base_, caFile());
    // Any method other than GET goes out as a POST with the request's body bytes.
    if (request.method == "GET") return convert(c->Get(path, headers));
    const std::string body = request.bodyBytes().toStdString();
    return convert(c->Post(path, headers, body, contentType));
}

ExamServerFixture::Answer ExamServerFixture::get(const std::string& path) const {
    return convert(clientFor(base_, caFile())->Get(path));
}

ExamServerFixture::Answer
ExamServerFixture::post(const std::string& path, const std::string& body, const std::string& contentType,
                        const std::multimap<std::string, std::string>& headers) const {
    return convert(clientFor(base_, caFile())
                       ->Post(path, httplib::Headers(headers.begin(), headers.end()), body, contentType));
}

ExamServerFixture::Answer ExamServerFixture::postForm(const std::string& path, const std::vector<Part>& parts) const {
    httplib::MultipartFormDataItems items;
    // An empty fileName makes the part a plain form field.
    for (const auto& p : parts) items.push_back({p.name, p.content, p.fileName, p.contentType});
    return convert(clientFor(base_, caFile())->Post(path, items));
}

nlohmann::json ExamServerFixture::admin(const std::string& path) const { return get("/admin/" + path).json(); }

nlohmann::json ExamServerFixture::admin(const std::string& path, const nlohmann::json& body) const {
    return post("/admin/" + path, body.dump(), "application/json").json();
}

nlohmann::json ExamServerFixture::requests(const std::string& route) const {
    // The route is appended as given. For example, "upload" queries "requests?route=upload".
    return admin("requests" + (route.empty() ? std::string() : "?route=" + route))["requests"];
}

nlohmann::json ExamServerFixture::uploads() const {
    const nlohmann::json all = admin("uploads");
    // A reply without an uploads member, including a failed request, gives an empty array.
    return all.is_object() && all.contains("uploads") ? all["uploads"] : nlohmann::json::array();
}

nlohmann::json ExamServerFixture::uploads(const std::string& route) const {
    nlohmann::json out = nlohmann::json::array();
    // Keeps the order of the server's list.
    for (const auto& e : uploads())
        if (e["route"] == route) out.push_back(e);
    return out;
}

QString ExamServerFixture::storedPath(const nlohmann::json& fileEntry) const {
    // The "stored" name is relative to the data folder passed to the server with --data.
    return QDir(data_.path() + "/data").filePath(QString::fromStdString(fileEntry["stored"].get<std::string>()));
}

QByteArray ExamServerFixture::storedFile(const nlohmann::json& fileEntry) const {
    QFile f(storedPath(fileEntry));
    // Returns an empty array when the file cannot be opened.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int ExamServerFixture::freePort() {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. Returns 0 when nothing could be bound.
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    int port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace zelvan::test
