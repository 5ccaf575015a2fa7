/*
 * Builds request bodies. The factory functions set the content type and fill only the payload
 * fields that kind uses: URL-encoded reads parameters, JSON reads parametersExamMode, and
 * multipart reads all five. segments() encodes the body and splits it around files given by path,
 * so those files can be read at send time. data() joins the segments, reading the files
 * immediately. Each multipart body receives a fresh UUID boundary when it is built.
 */
#include "server/HTTPBody.h"

#include <QFile>
#include <QUuid>
#include <cstdio>

namespace zelvan {

namespace {
const QByteArray CRLF = QByteArrayLiteral("\r\n");

// The plain text of an exam-mode field: strings as they are, anything else as JSON text.
QByteArray describe(const nlohmann::json& value) {
    // Strings go out without JSON quotes, so "abc" becomes abc, while 5 becomes 5 and {"a":1}
    // stays {"a":1}.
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
    // Built on form(), so the file body is multipart with its own boundary, and the parameter
    // parts precede the file part.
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
    // Empty exclude and include sets leave only the unreserved characters bare; "x y&z" becomes
    // x%20y%26z, with the space as %20 rather than +.
    return text.toUtf8().toPercentEncoding(QByteArray(), QByteArray(), '%');
}

QByteArray HTTPBody::headerEscape(const QString& text) {
    QByteArray out = text.toUtf8();
    // The escapes stop a name from closing the quoted header value or starting a new header line
    // early.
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
    // The first pass reads every path-based file once and sums all lengths, so the output is
    // reserved in one allocation.
    auto pieces = segments();
    if (!pieces) return std::nullopt;
    QByteArray out;
    qsizetype size = 0;
    QList<std::optional<QByteArray>> contents;
    for (const Segment& piece : *pieces) {
        std::optional<QByteArray> content;
        if (piece.file) {
            QFile file(*piece.file);
            if (file.open(QIODevice::ReadOnly)) content = file.readAll();
        }
        size += piece.head.size() + piece.tail.size() + (content ? content->size() : 0);
        contents.append(std::move(content));
    }
    out.reserve(size);
    for (qsizetype i = 0; i < pieces->size(); ++i) {
        const Segment& piece = pieces->at(i);
        // A file that failed to open drops its head and tail as well, so no part is left without
        // content.
        if (piece.file && !contents[i]) continue;  // an unreadable file's part is left out
        out += piece.head;
        if (contents[i]) out += *contents[i];
        out += piece.tail;
    }
    // An empty result means no body at all rather than an empty one.
    if (out.isEmpty()) return std::nullopt;
    return out;
}

std::optional<QList<HTTPBody::Segment>> HTTPBody::segments() const {
    if (!contentType) return std::nullopt;
    QList<Segment> pieces;
    QByteArray out;
    switch (contentType->kind) {
    case ContentType::Kind::urlEncoded: {
        // A URL-encoded body needs parameters; an empty list yields empty bytes, which the final
        // check also turns into no body.
        if (!parameters) return std::nullopt;
        bool first = true;
        for (const auto& [key, value] : *parameters) {
            if (!first) out += '&';
            first = false;
            // Pairs are joined in list order, so [("a","x y"),("b","1")] gives a=x%20y&b=1.
            out += formEncode(key) + '=' + formEncode(value);
        }
        break;
    }
    case ContentType::Kind::json: {
        if (!parametersExamMode) return std::nullopt;
        // ordered_json keeps insertion order; a repeated key keeps its first position but takes
        // the later value.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, value] : *parametersExamMode) object[key.toStdString()] = value;
        // dump() throws on strings that are not valid UTF-8; such a body is reported as absent.
        try {
            out = QByteArray::fromStdString(object.dump());
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        break;
    }
    case ContentType::Kind::multipart: {
        // Parts are written in a fixed order: parameters, answers, exam fields, answer files,
        // files, then the closing delimiter.
        const QByteArray dashBoundary = "--" + contentType->boundary.toUtf8();
        if (parameters) {
            for (const auto& [key, value] : *parameters) {
                out += dashBoundary + CRLF;
                out += "Content-Disposition:form-data; name=\"" + headerEscape(key) + "\"";
                out += CRLF + CRLF;
                out += value.toUtf8();
                out += CRLF;
            }
        }
        // All answers go into one part named answers as a single JSON array; if serialising fails,
        // the error is printed and only that part is omitted.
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
        // With no files set, this iterates an empty list.
        for (const File& f : files ? *files : QList<File>()) {
            // A file with neither bytes nor a path contributes no part.
            if (!f._data && !f.url) continue;
            QByteArray head = dashBoundary + CRLF;
            head += "Content-Disposition:form-data; name=\"" + headerEscape(f.key) + "\"; filename=\"" +
                    headerEscape(f.fileName) + "\"";
            head += CRLF;
            head += "Content-Type: \"content-type header\"";
            head += CRLF + CRLF;
            if (f._data) {
                out += head + *f._data + CRLF;
            } else {
                // The file's contents are read when the body is sent; the bytes so far go first.
                if (!out.isEmpty()) pieces.append(Segment{out, std::nullopt, {}});
                out.clear();
                pieces.append(Segment{head, f.url, CRLF});
            }
        }
        // The closing delimiter is always appended, so a multipart body is never empty, even with
        // no parts.
        out += dashBoundary + "--" + CRLF;
        break;
    }
    }
    // Whatever follows the last path-based file becomes the final segment.
    if (!out.isEmpty()) pieces.append(Segment{out, std::nullopt, {}});
    if (pieces.isEmpty()) return std::nullopt;
    return pieces;
}

}  // namespace zelvan
