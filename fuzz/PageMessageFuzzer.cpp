// Messages of page scripts as the web channel delivers them: the bytes read as the JSON value
// of the message body (as the channel's transport reads it), and the same bytes as a text
// body, which the exam page's messages carry; each record then read by the exam mode's
// decoders of an answer and of a recording or upload request, and as the exam data's class.
#include "browser/ExamMode.h"
#include "browser/PageMessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cstddef>
#include <cstdint>

using namespace zelvan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    // Only the channel's own decoder: an array wraps the value so that any JSON value reads.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson("[" + bytes + "]", &error);
    if (error.error == QJsonParseError::NoError && document.isArray() && !document.array().isEmpty()) {
        const QJsonValue body = document.array().first();
        (void)PageMessage::record(body);
        if (auto notice = PageMessage::hover(body)) (void)notice->link.size();
    }
    const nlohmann::json record = PageMessage::record(QJsonValue(QString::fromUtf8(bytes)));
    if (auto answer = QuestionAnswer::decode(record)) (void)answer->questionId;
    if (auto media = VideoAudioData::decode(record)) (void)media->mediaType.size();
    QString reason;
    (void)EventClassData::decode(record, &reason);
    return 0;
}
