#pragma once
// The body of one request to the proctoring server: URL-encoded form, JSON, or multipart.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace zelvan {

class HTTPBody {
public:
    struct ContentType {
        enum class Kind { multipart, urlEncoded, json };
        Kind kind = Kind::multipart;
        QString boundary;  // multipart only
        static ContentType multipart(QString boundary) { return {Kind::multipart, std::move(boundary)}; }
        static ContentType urlEncoded() { return {Kind::urlEncoded, {}}; }
        static ContentType json() { return {Kind::json, {}}; }
    };

    struct File {
        QString key;       // form name
        QString fileName;
        std::optional<QByteArray> _data;
        std::optional<QString> url;  // local file, read when the body is encoded
    };

    struct AnswerFile {
        QString formName;
        QString fileName;
        QByteArray data;
    };

    // Ordered: fields go out in the order they were added.
    using Parameters = QList<QPair<QString, QString>>;
    using JSONFields = std::vector<std::pair<QString, nlohmann::json>>;

    std::optional<ContentType> contentType;
    std::optional<Parameters> parameters;
    std::optional<QList<File>> files;
    std::optional<JSONFields> parametersExamMode;
    std::optional<std::vector<nlohmann::json>> answersExamMode;
    std::optional<QList<AnswerFile>> filesAnswers;

    // The ways a body is made.
    static HTTPBody form(Parameters parameters);
    static HTTPBody fileForm(File file, Parameters parameters);
    static HTTPBody urlEncodedForm(Parameters parameters);
    static HTTPBody examModeJSON(JSONFields fields);
    static HTTPBody examModeMultipart(JSONFields fields, std::vector<nlohmann::json> answers,
                                      QList<AnswerFile> answerFiles);

    // A fresh upper-case UUID (36 characters).
    static QString newBoundary();

    // The encoded bytes; absent when there is nothing to send.
    std::optional<QByteArray> data() const;

    // The encoded body in pieces, files not read: each piece is `head`, then (when `file` is set)
    // the file's contents as they are when the body is sent, then `tail`. A piece whose file
    // cannot be read then is left out whole (its part header with it), exactly as data() leaves
    // an unreadable file out; put together the pieces are the bytes of data().
    struct Segment {
        QByteArray head;
        std::optional<QString> file;
        QByteArray tail;
    };
    std::optional<QList<Segment>> segments() const;
    // "multipart/form-data; boundary=...", "application/x-www-form-urlencoded" or "application/json".
    QByteArray contentTypeHeader() const;

    // Form encoding of one key or value: everything but A-Z a-z 0-9 - . _ ~ as UTF-8 %XX.
    static QByteArray formEncode(const QString& text);
    // A name or file name inside a part header: quote, CR and LF written as %22, %0D, %0A.
    static QByteArray headerEscape(const QString& text);
};

}  // namespace zelvan
