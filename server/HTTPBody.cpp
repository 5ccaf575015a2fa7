#include "server/HTTPBody.h"

#include <QFile>
#include <QUuid>
#include <cstdio>

namespace zelvan {

namespace {
const QByteArray CRLF = QByteArrayLiteral("\r\n");

// The plain text of an exam-mode field: strings as they are, anything else as JSON text.
QByteArray describe(const nlohmann::json& value) {
    if (value.is_string()) return QByteArray::fromStdString(value.get<std::string>());
    return QByteArray::fromStdString(value.dump());
}
}  // namespace

HTTPBody HTTPBody::form(Parameters parameters) {
    HTTPBody b;
    b.contentType = ContentType::multipart(newBoundary());
    b.parameters = std::move(parameters);
    return b;
}

HTTPBody HTTPBody::fileForm(File file, Parameters parameters) {
    HTTPBody b = form(std::move(parameters));
    b.files = QList<File>{std::move(file)};
    return b;
}

HTTPBody HTTPBody::urlEncodedForm(Parameters parameters) {
    HTTPBody b;
    b.contentType = ContentType::urlEncoded();
    b.parameters = std::move(parameters);
    return b;
}

HTTPBody HTTPBody::examModeJSON(JSONFields fields) {
    HTTPBody b;
    b.contentType = ContentType::json();
    b.parametersExamMode = std::move(fields);
    return b;
}

HTTPBody HTTPBody::examModeMultipart(JSONFields fields, std::vector<nlohmann::json> answers,
                                     QList<AnswerFile> answerFiles) {
    HTTPBody b;
    b.contentType = ContentType::multipart(newBoundary());
    b.parametersExamMode = std::move(fields);
    b.answersExamMode = std::move(answers);
    b.filesAnswers = std::move(answerFiles);
    return b;
}

QString HTTPBody::newBoundary() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QByteArray HTTPBody::formEncode(const QString& text) {
    return text.toUtf8().toPercentEncoding(QByteArray(), QByteArray(), '%');
}

QByteArray HTTPBody::headerEscape(const QString& text) {
    QByteArray out = text.toUtf8();
    out.replace('"', "%22");
    out.replace('\r', "%0D");
    out.replace('\n', "%0A");
    return out;
}

QByteArray HTTPBody::contentTypeHeader() const {
    if (!contentType) return {};
    switch (contentType->kind) {
    case ContentType::Kind::multipart: return "multipart/form-data; boundary=" + contentType->boundary.toUtf8();
    case ContentType::Kind::urlEncoded: return "application/x-www-form-urlencoded";
    case ContentType::Kind::json: return "application/json";
    }
    return {};
}

std::optional<QByteArray> HTTPBody::data() const {
    if (!contentType) return std::nullopt;
    QByteArray out;
    switch (contentType->kind) {
    case ContentType::Kind::urlEncoded: {
        if (!parameters) return std::nullopt;
        bool first = true;
        for (const auto& [key, value] : *parameters) {
            if (!first) out += '&';
            first = false;
            out += formEncode(key) + '=' + formEncode(value);
        }
        break;
    }
    case ContentType::Kind::json: {
        if (!parametersExamMode) return std::nullopt;
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : *parametersExamMode) object[key.toStdString()] = value;
        try {
            out = QByteArray::fromStdString(object.dump());
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        break;
    }
    case ContentType::Kind::multipart: {
        const QByteArray dashBoundary = "--" + contentType->boundary.toUtf8();
        // Read file parts once; the result is sized before anything is appended.
        QList<QPair<const File*, QByteArray>> fileBytes;
        if (files) {
            for (const File& f : *files) {
                if (f._data) {
                    fileBytes.append({&f, *f._data});
                } else if (f.url) {
                    QFile file(*f.url);
                    if (file.open(QIODevice::ReadOnly)) fileBytes.append({&f, file.readAll()});
                }
            }
        }
        qsizetype reserve = 512;
        for (const auto& fb : fileBytes) reserve += fb.second.size() + 256;
        if (filesAnswers) for (const auto& a : *filesAnswers) reserve += a.data.size() + 256;
        out.reserve(reserve);

        if (parameters) {
            for (const auto& [key, value] : *parameters) {
                out += dashBoundary + CRLF;
                out += "Content-Disposition:form-data; name=\"" + headerEscape(key) + "\"";
                out += CRLF + CRLF;
                out += value.toUtf8();
                out += CRLF;
            }
        }
        if (answersExamMode) {
            std::optional<QByteArray> text;
            try {
                nlohmann::json list = nlohmann::json::array();
                for (const auto& a : *answersExamMode) list.push_back(a);
                text = QByteArray::fromStdString(list.dump());
            } catch (const nlohmann::json::exception& e) {
                std::printf("Error: JSON serialization error - %s\n", e.what());
                std::fflush(stdout);
            }
            if (text) {
                out += dashBoundary + CRLF;
                out += "Content-Disposition: form-data; name=\"answers\"";
                out += CRLF + CRLF;
                out += *text;
                out += CRLF;
            }
        }
        if (parametersExamMode) {
            for (const auto& [key, value] : *parametersExamMode) {
                out += dashBoundary + CRLF;
                out += "Content-Disposition: form-data; name=\"" + headerEscape(key) + "\"";
                out += CRLF + CRLF;
                out += describe(value);
                out += CRLF;
            }
        }
        if (filesAnswers) {
            for (const auto& a : *filesAnswers) {
                out += dashBoundary + CRLF;
                out += "Content-Disposition: form-data; name=\"" + headerEscape(a.formName) + "\"; filename=\"" +
                       headerEscape(a.fileName) + "\"";
                out += CRLF;
                out += "Content-Type: application/octet-stream";
                out += CRLF + CRLF;
                out += a.data;
                out += CRLF;
            }
        }
        for (const auto& [f, bytes] : fileBytes) {
            out += dashBoundary + CRLF;
            out += "Content-Disposition:form-data; name=\"" + headerEscape(f->key) + "\"; filename=\"" +
                   headerEscape(f->fileName) + "\"";
            out += CRLF;
            out += "Content-Type: \"content-type header\"";
            out += CRLF + CRLF;
            out += bytes;
            out += CRLF;
        }
        out += dashBoundary + "--" + CRLF;
        break;
    }
    }
    if (out.isEmpty()) return std::nullopt;
    return out;
}

}  // namespace zelvan
