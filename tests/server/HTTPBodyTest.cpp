// Body encodings, byte for byte.
#include "server/HTTPBody.h"

#include "support/TestSupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;

namespace {

// Builds an otherwise empty body whose content type is multipart with the given boundary, so each
// test sets only the fields it checks.
HTTPBody multipart(const QString& boundary) {
    HTTPBody b;
    b.contentType = HTTPBody::ContentType::multipart(boundary);
    return b;
}

// One parameter gives one part and then the closing delimiter "--B--" with its own CRLF. Parameter
// parts are written with no space after "Content-Disposition:", unlike the exam-mode and
// answer-file parts in the next test.
TEST(HTTPBody, singleParameterMultipart) {
    HTTPBody b = multipart("B");
    b.parameters = HTTPBody::Parameters{{"a", "1"}};
    EXPECT_EQ(b.data(), QByteArray("--B\r\nContent-Disposition:form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n"));
    EXPECT_EQ(b.contentTypeHeader(), "multipart/form-data; boundary=B");
}

// Pins the whole part order: plain parameters, then the answers array as a single JSON part named
// "answers", then each exam-mode field as its own part, then answer files, then files. The file
// whose path does not exist ("gone") leaves no part at all. A file's bytes come from disk when it
// has a path and from its inline bytes otherwise.
TEST(HTTPBody, fullMultipartInPartOrder) {
    QTemporaryDir dir;
    const QString onDisk = dir.filePath("cam.jpg");
    // The explicit length 10 keeps the embedded NUL byte, so the expected bytes check that the
    // file is copied as binary data and not cut at the first zero.
    test::writeFile(onDisk, QByteArray("JPEG\0bytes", 10));
    HTTPBody b = multipart("X");
    // Part bodies are written as given: the ampersand and the double quotes in this value appear
    // unescaped in the expected bytes.
    b.parameters = HTTPBody::Parameters{{"code", "E1"}, {"s_name", "Ann & \"Bo\""}};
    b.answersExamMode = std::vector<nlohmann::json>{nlohmann::json{{"q", 1}}};
    b.parametersExamMode = HTTPBody::JSONFields{{"eventCode", "E1"}, {"n", 5}};
    b.filesAnswers = QList<HTTPBody::AnswerFile>{{"file_q1", "a.wav", "WAV"}};
    b.files = QList<HTTPBody::File>{{"fimage", "cam.jpg", std::nullopt, onDisk},
                                    {"gone", "x.jpg", std::nullopt, dir.filePath("missing.jpg")},
                                    {"raw", "r.bin", QByteArray("RAW"), std::nullopt}};
    QByteArray expected =
        "--X\r\nContent-Disposition:form-data; name=\"code\"\r\n\r\nE1\r\n"
        "--X\r\nContent-Disposition:form-data; name=\"s_name\"\r\n\r\nAnn & \"Bo\"\r\n"
        "--X\r\nContent-Disposition: form-data; name=\"answers\"\r\n\r\n[{\"q\":1}]\r\n"
        "--X\r\nContent-Disposition: form-data; name=\"eventCode\"\r\n\r\nE1\r\n"
        "--X\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n5\r\n"
        "--X\r\nContent-Disposition: form-data; name=\"file_q1\"; filename=\"a.wav\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nWAV\r\n"
        "--X\r\nContent-Disposition:form-data; name=\"fimage\"; filename=\"cam.jpg\"\r\n"
        "Content-Type: \"content-type header\"\r\n\r\n" + QByteArray("JPEG\0bytes", 10) + "\r\n"
        "--X\r\nContent-Disposition:form-data; name=\"raw\"; filename=\"r.bin\"\r\n"
        "Content-Type: \"content-type header\"\r\n\r\nRAW\r\n"
        "--X--\r\n";
    EXPECT_EQ(b.data(), expected);
}

// Double quotes, CR and LF in a part name or file name become %22, %0D and %0A. This keeps the
// header on one line, so the text after the line break stays inside the quoted name and adds no
// header of its own. The colon and space are left as they are.
TEST(HTTPBody, partHeadersEscapeQuotesAndLineBreaks) {
    HTTPBody b = multipart("B");
    b.parameters = HTTPBody::Parameters{{"we\"ird\r\nX-Injected: 1", "v"}};
    b.files = QList<HTTPBody::File>{{"k", "a\".jpg\nx", QByteArray("1"), std::nullopt}};
    QByteArray d = *b.data();
    EXPECT_TRUE(d.contains("name=\"we%22ird%0D%0AX-Injected: 1\"\r\n"));
    EXPECT_TRUE(d.contains("filename=\"a%22.jpg%0Ax\"\r\n"));
}

// Percent-encodes keys and values as UTF-8. A space becomes %20 rather than '+', '~' stays
// unescaped and "ü" becomes %C3%BC. An empty form has no data at all, not an empty byte array.
TEST(HTTPBody, urlEncodedFormEncodesKeysAndValues) {
    HTTPBody b = HTTPBody::urlEncodedForm({{"e_code", "AB12"}, {"s_name", "Tom & Jerry=1+2 ~ü/"}});
    EXPECT_EQ(b.data(), QByteArray("e_code=AB12&s_name=Tom%20%26%20Jerry%3D1%2B2%20~%C3%BC%2F"));
    EXPECT_EQ(b.contentTypeHeader(), "application/x-www-form-urlencoded");
    EXPECT_FALSE(HTTPBody::urlEncodedForm({}).data().has_value());
}

// Fields are serialized in the order given, not sorted by key. A JSON content type with no fields
// has no data.
TEST(HTTPBody, jsonBodyKeepsFieldOrder) {
    HTTPBody b = HTTPBody::examModeJSON({{"event_code", "E"}, {"class_id", "C"}, {"metaData", {{"k", true}}}});
    EXPECT_EQ(b.data(), QByteArray(R"({"event_code":"E","class_id":"C","metaData":{"k":true}})"));
    EXPECT_EQ(b.contentTypeHeader(), "application/json");
    HTTPBody none;
    none.contentType = HTTPBody::ContentType::json();
    EXPECT_FALSE(none.data().has_value());
}

// Each call gives a new upper-case, hyphenated UUID, and form() picks such a boundary by itself.
TEST(HTTPBody, boundaryIsAnUpperCaseUUID) {
    static const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    QString a = HTTPBody::newBoundary();
    EXPECT_TRUE(uuid.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, HTTPBody::newBoundary());
    HTTPBody f = HTTPBody::form({{"a", "b"}});
    EXPECT_TRUE(uuid.match(f.contentType->boundary).hasMatch());
}

}  // namespace
