#pragma once
// The exam-mode bridge: the application's side of the in-application exam page. It fetches
// the exam data for the page, keeps the student's answers (typed answers, chosen files, spoken
// and filmed recordings) in a pending table on its own serial queue, submits them in batches
// every 60 seconds and at the end of the exam, forwards the metadata form, and tells the exam
// report when every answer has been delivered.

#include "browser/AnswerRecorders.h"
#include "browser/Handoffs.h"
#include "browser/SerialQueue.h"
#include "core/Scheduler.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QFileDialog;

namespace zelvan {

struct EventClassData {
    qint64 classID = 0;  // "class_id"
    QString eventID;     // "event_id"
    // Strict: both members present with their types; nullopt (with the reason) otherwise.
    static std::optional<EventClassData> decode(const nlohmann::json& data, QString* error = nullptr);
};

// One pending answer.
struct AnswerSend {
    QString event_code;
    nlohmann::json answer;
    qint64 class_id = 0;
    qint64 student_id = 0;
    QString questionType;
    QString questionId;
    QString filePath;
    bool submited = false;
};

// A decoded "studentAnswers" body. Members that are absent (or null) stay empty; a member of
// the wrong kind makes the whole body undecodable.
struct QuestionAnswer {
    std::optional<QString> questionId;
    std::optional<QString> questionType;
    std::optional<nlohmann::json> studentAnswer;  // text, number, Boolean, object or list
    std::optional<qint64> isLastQuestion;
    static std::optional<QuestionAnswer> decode(const nlohmann::json& body);
};

// A decoded "startRecording", "stopRecording" or "fileUpload" body.
struct VideoAudioData {
    QString questionId;
    QString mediaType;
    static std::optional<VideoAudioData> decode(const nlohmann::json& body);
};

class ExamMode : public ExamModeBridge {
public:
    static constexpr const char* queueLabel = "com.Zelvan_Intel.ExamMode.queue";
    static constexpr Millis processingInterval{60000};

    // examScreen: asked to confirm the end when the exam page's last question is answered.
    // The application's services build the process's one bridge and give it to the browser.
    explicit ExamMode(ExamScreen& examScreen);
    ~ExamMode() override;

    // --- the hand-off (main thread)
    void requestExamData(BrowserVC* tab) override;
    void examPageShownAgain(BrowserVC* tab) override;
    void studentAnswers(const nlohmann::json& record) override;
    void startRecording(const nlohmann::json& record) override;
    void stopRecording(const nlohmann::json& record) override;
    void fileUpload(const nlohmann::json& record, WebView* webView) override;
    void metadataAnswers(const QJsonValue& body) override;
    // A processing pass. Once the exam has ended it is the last pass: a running recording is
    // stopped and converted first, and passes go on until every stored answer (late ones and
    // converted recordings included) has reached the server; then the report's
    // isExamAnswersSent is set.
    void processAnswers() override;

    // Stores an answer (replacing an earlier one of the same question). Main thread: the event's
    // code and the student are read here; the table itself changes on the queue.
    void storeAnswer(const QString& questionId, const nlohmann::json& answer, const QString& questionType,
                     const QString& filePath);

    // Runs a script in the page. Every call is wrapped so that an error thrown by the page (or
    // a page that is not there to run it) is reported as "Error calling JavaScript function: ";
    // failed (when given) runs after such an error. Nothing happens without a web view.
    static void evaluate(const QString& script, WebView* webView, std::function<void()> failed = nullptr);
    // The script that calls a page function with text arguments, each written as a JSON string
    // literal (so no quote in a file name or address can end the literal and run script).
    static QString call(const QString& function, const QStringList& arguments);
    static const char* failureText();

    // --- state, for tests (read on the queue through sync)
    struct Snapshot {
        std::map<QString, AnswerSend> answerDict;
        std::vector<nlohmann::json> studentAnswers;
        std::vector<QString> fileKeys;
        int fileCounter = 0;
        bool isProcessingAnswers = false;
        int conversionsInFlight = 0;
        std::optional<EventClassData> eventClassData;
        bool timerRunning = false;
    };
    Snapshot snapshot();
    SerialQueue& queue() { return queue_; }
    AudioRecorder& audioRecorder();
    VideoRecorder& videoRecorder();
    // The open "Choose a file" panel, while one is open.
    QFileDialog* filePanel() const;

private:
    ExamScreen& examScreen_;
    struct FileAnswer {
        QString key;
        QString fileName;
        QByteArray bytes;
    };
    struct Identity {
        QString eventCode;
        qint64 studentCode = 0;
    };
    static Identity currentIdentity();
    WebView* examWebView() const;
    void startTimer();
    void timerFired();
    void conversionStarted();
    void conversionFinished(std::optional<RecordedAnswer> answer);
    void deliverExamData(WebView* view);

    // --- on the queue
    void store(const QString& questionId, const nlohmann::json& answer, const QString& questionType,
               const QString& filePath, const Identity& identity);
    void pass();
    void submit();
    void submissionAnswered(const std::optional<QByteArray>& data);
    void finishCheck();

    // Queue state: touched only on queue_.
    std::map<QString, AnswerSend> answerDict_;
    std::vector<nlohmann::json> studentAnswers_;
    std::vector<FileAnswer> filesAnswers_;
    int fileCounter_ = 0;
    std::optional<EventClassData> eventClassData_;
    bool isProcessingAnswers_ = false;
    int conversionsInFlight_ = 0;

    // Main-thread state.
    std::optional<EventClassData> mainClassData_;
    std::optional<std::string> examData_;  // the exam data the page was started with
    QPointer<BrowserVC> examTab_;
    std::unique_ptr<AudioRecorder> audioRecorder_;
    QPointer<VideoRecorder> videoRecorder_;
    QPointer<QFileDialog> filePanel_;
    std::optional<TimerId> timer_;
    std::atomic<bool> timerRunning_{false};
    std::atomic<bool> examEnded_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    SerialQueue queue_{queueLabel};  // last: the worker ends before the state above goes
};

}  // namespace zelvan
