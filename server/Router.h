#pragma once
// The catalogue of server routes. A route knows its path (relative to the service base URL),
// its method and its body; the parameters are read from the shared event configuration when
// the route is turned into a Route value, so a request always carries the current event.

#include "server/HTTPBody.h"

#include <QString>
#include <QTime>
#include <functional>
#include <optional>

namespace zelvan::Router {

enum class Exam { start, startStudentEvent, getTeamURLNew, receivedExamStart, downloadScanMobile };
enum class Request { allowNoCam, allowNoMic, allowVM, checkManualAdmission };
enum class Check {
    checkVMPermission,
    checkCamPermission,
    checkMicPermission,
    allowManualAdmission,
    checkManualAdmission,
    checkMobilePermission,
    checkMobileServerCom
};
enum class App { macVersion2, macVersion, blackListMac, checkMobileServerCom };
enum class Content { downloadBrandFile, pcExamData };

struct Chat {
    enum class Kind { sendPrivateChat, chatSeen };
    Kind kind = Kind::chatSeen;
    QString message;
    static Chat sendPrivateChat(QString message) { return {Kind::sendPrivateChat, std::move(message)}; }
    static Chat chatSeen() { return {Kind::chatSeen, {}}; }
};

struct Account {
    HTTPBody::Parameters parameters;  // the typed "e_code" and "s_name"
    static Account addNotRegStudent(HTTPBody::Parameters parameters) { return {std::move(parameters)}; }
};

struct ExamMode {
    QString eventCode;
    QString studentId;
    QString classId;
    bool isMetadata = false;
    QString metadata;                                // submitStudentMetadata: the payload text
    std::vector<nlohmann::json> answers;             // pcSubmitAnswers
    QList<HTTPBody::AnswerFile> answerFiles;         // pcSubmitAnswers: form name -> file
    static ExamMode submitStudentMetadata(QString eventCode, QString studentId, QString classId, QString payload);
    static ExamMode pcSubmitAnswers(QString eventCode, QString studentId, QString classId,
                                    std::vector<nlohmann::json> answers, QList<HTTPBody::AnswerFile> files);
};

namespace Notification {
// Evidence uploads: one file part each.
struct Upload {
    enum class Kind {
        camera, screen, mobile, audio, face, single, screenShot,
        studentIdentification, monitor, allowManualAdmition, allowNoMobile
    };
    Kind kind = Kind::camera;
    QString file;                          // local file (every case but single)
    bool faceCheating = false;             // face
    bool multipleFaces = false;            // face
    std::optional<QByteArray> data;        // single: bytes instead of a file
    QString fileName;                      // single
    QString programName;                   // screenShot
    bool isMatched = false;                // studentIdentification, allowManualAdmition

    static Upload camera(QString file) { return make(Kind::camera, std::move(file)); }
    static Upload screen(QString file) { return make(Kind::screen, std::move(file)); }
    static Upload mobile(QString file) { return make(Kind::mobile, std::move(file)); }
    static Upload audio(QString file) { return make(Kind::audio, std::move(file)); }
    static Upload face(QString file, bool faceCheating, bool multipleFaces);
    static Upload singleFile(QString file, QString fileName);
    static Upload singleData(QByteArray data, QString fileName);
    static Upload screenShot(QString programName, QString file);
    static Upload studentIdentification(QString file, bool isMatched);
    static Upload monitor(QString file) { return make(Kind::monitor, std::move(file)); }
    static Upload allowManualAdmition(QString file, bool isMatched);
    static Upload allowNoMobile(QString file) { return make(Kind::allowNoMobile, std::move(file)); }

private:
    static Upload make(Kind kind, QString file) {
        Upload u;
        u.kind = kind;
        u.file = std::move(file);
        return u;
    }
};
}  // namespace Notification

enum class Method { GET, POST };

// A route resolved against the current event: what Network turns into an HTTP request.
struct Route {
    QString path;  // appended to the service base URL; always ends with "/"
    Method method = Method::POST;
    std::optional<HTTPBody> body;

    Route() = default;
    Route(QString path, Method method, std::optional<HTTPBody> body)
        : path(std::move(path)), method(method), body(std::move(body)) {}
    // Every family converts, so callers can hand a case straight to the senders.
    Route(Exam route);
    Route(Request route);
    Route(Check route);
    Route(App route);
    Route(Content route);
    Route(const Chat& route);
    Route(const Account& route);
    Route(const ExamMode& route);
    Route(const Notification::Upload& route);

    QByteArray methodName() const { return method == Method::GET ? "GET" : "POST"; }
};

// "H:m:s" of the current local time, unpadded (9:5:7).
QString now();
// Tests: fix the clock behind now(); nullptr restores the real one.
void setClock(std::function<QTime()> clock);

}  // namespace zelvan::Router
