/*
 * Launches the exam server binary from the build folder as a child process on a port the system
 * picks, then reads its first output line to learn the base address. It exports that address in
 * ZELVAN_SERVICE_URL for the code under test, and the destructor puts back whatever value was
 * there before. get and post send JSON to the base and wait on a local event loop. uploads filters
 * the admin upload list by route, and storedFile reads an upload's bytes straight from the
 * server's temporary data folder. If the server never announces itself, base_ stays empty and
 * running() reports false.
 */
#include "ExamServerFixture.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <cstdlib>

namespace zelvan::test {

ExamServer::ExamServer() {
    // oldServiceURL_ stays null when the variable was unset, so the destructor can tell unset
    // apart from set-but-empty.
    if (const char* v = std::getenv("ZELVAN_SERVICE_URL")) oldServiceURL_ = v;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(QDir(buildDir()).filePath("bin/zelvan-exam-server"));
    process_->setArguments({"--port", "0", "--data", data_.path()});
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->start();
    // A failed start or an unexpected first line returns with base_ empty and the environment
    // untouched.
    if (!process_->waitForStarted(10000)) return;
    // Polls up to 100 times with 100 ms waits, so about 10 s, for the first complete line.
    for (int i = 0; i < 100 && !process_->canReadLine(); ++i) process_->waitForReadyRead(100);
    const QString line = QString::fromUtf8(process_->readLine()).trimmed();
    if (!line.startsWith("listening on ")) return;
    // mid drops the 13-character prefix and keeps the rest of the trimmed line as the base.
    base_ = line.mid(QStringLiteral("listening on ").size());
    ::setenv("ZELVAN_SERVICE_URL", base_.toUtf8().constData(), 1);
}

ExamServer::~ExamServer() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(3000);
    }
    if (oldServiceURL_.isNull())
        ::unsetenv("ZELVAN_SERVICE_URL");
    else
        ::setenv("ZELVAN_SERVICE_URL", oldServiceURL_.constData(), 1);
}

// Blocks until the reply finishes or 10 s pass, whichever comes first. Because parse is called
// without exceptions, an empty or non-JSON body comes back as a discarded value instead of
// throwing.
static nlohmann::json exchange(const QString& url, const QByteArray* body) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    // A non-null body makes this a POST; otherwise it is a GET.
    QNetworkReply* reply = body ? manager.post(request, *body) : manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray data = reply->readAll();
    reply->deleteLater();
    return nlohmann::json::parse(data.toStdString(), nullptr, false);
}

nlohmann::json ExamServer::get(const QString& path) { return exchange(base_ + path, nullptr); }

nlohmann::json ExamServer::post(const QString& path, const nlohmann::json& body) {
    const QByteArray bytes = QByteArray::fromStdString(body.dump());
    return exchange(base_ + path, &bytes);
}

nlohmann::json ExamServer::uploads(const std::string& route) {
    nlohmann::json out = nlohmann::json::array();
    // A missing or unparsable admin answer yields an empty array, not an error.
    const nlohmann::json all = get("admin/uploads");
    if (!all.contains("uploads")) return out;
    for (const auto& e : all["uploads"])
        if (e["route"] == route) out.push_back(e);
    return out;
}

QByteArray ExamServer::storedFile(const nlohmann::json& fileEntry) const {
    // "stored" is resolved relative to the data folder. A file that cannot be opened yields an
    // empty array, which no expected content will match.
    QFile f(QDir(data_.path()).filePath(QString::fromStdString(fileEntry["stored"].get<std::string>())));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace zelvan::test
