#pragma once
// The project's local exam server on a free loopback port, with its admin API.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>

namespace zelvan::test {

class ExamServer {
public:
    // Starts build/bin/zelvan-exam-server --port 0 --data <temp> and points ZELVAN_SERVICE_URL at it.
    ExamServer();
    ~ExamServer();
    bool running() const { return !base_.isEmpty(); }
    QString base() const { return base_; }
    QString dataDir() const { return data_.path(); }

    nlohmann::json get(const QString& path);
    nlohmann::json post(const QString& path, const nlohmann::json& body);
    // The recorded uploads of one route (path without the base), in arrival order.
    nlohmann::json uploads(const std::string& route);
    QByteArray storedFile(const nlohmann::json& fileEntry) const;

private:
    QTemporaryDir data_;
    std::unique_ptr<QProcess> process_;
    QString base_;
    QByteArray oldServiceURL_;
};

}  // namespace zelvan::test
