/*
 * Bridges the exam page and the exam server. Page messages are decoded from JSON, and typed
 * answers, chosen files and finished recordings are stored in an answer table keyed by question. A
 * recurring timer runs passes that turn unsent entries into records and file attachments and
 * submit them in one request. The table, the prepared records, the counters and the processing
 * flag are changed in tasks on queue_, while page scripts, dialogs and network calls start outside
 * it and hand their results back through queue_.async. Once Exam reports the end, passes go on
 * until nothing is unsent and no conversion is in flight; then the timer is cancelled and the
 * report marked as sent.
 */
#include "browser/ExamMode.h"

#include "browser/BrowserService.h"
#include "browser/BrowserVC.h"
#include "browser/BrowserWindow.h"
#include "browser/WebView.h"
#include "core/Logger.h"
#include "monitoring/Exam.h"
#include "server/Network.h"
#include "server/Response.h"
#include "ui/Window.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringDecoder>
#include <QUrl>
#include <QVariantMap>
#include <QWebEnginePage>
#include <cmath>
#include <iostream>

namespace zelvan {

using nlohmann::json;

namespace {

void say(const QString& line) { std::cout << line.toStdString() << std::endl; }

// These types send their answer value itself; any other type is a file or recording whose bytes
// are attached.
bool isTypedAnswerType(const QString& type) { return type == "mcq" || type == "bool" || type == "text"; }

bool hasUnsubmitted(const std::map<QString, AnswerSend>& answers) {
    // True when at least one stored answer has not yet been taken by a pass.
    return std::any_of(answers.begin(), answers.end(), [](const auto& e) { return !e.second.submited; });
}

// An optional text member: absent or null leaves out empty; another kind fails the decoding.
bool textMember(const json& body, const char* key, std::optional<QString>& out) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = QString::fromStdString(it->get<std::string>());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoding

std::optional<EventClassData> EventClassData::decode(const json& data, QString* error) {
    // Every failure passes through here so the reason reaches error whenever the caller gave one.
    auto fail = [error](const QString& why) -> std::optional<EventClassData> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!data.is_object()) return fail("the exam data is not an object");
    const auto classId = data.find("class_id");
    // Only an integer JSON number is a class id: 7.0 or "7" fails the decoding.
    if (classId == data.end() || !classId->is_number_integer())
        return fail("\"class_id\" is missing or not an integer");
    const auto eventId = data.find("event_id");
    if (eventId == data.end() || !eventId->is_string()) return fail("\"event_id\" is missing or not a text");
    return EventClassData{classId->get<qint64>(), QString::fromStdString(eventId->get<std::string>())};
}

std::optional<QuestionAnswer> QuestionAnswer::decode(const json& body) {
    if (!body.is_object()) return std::nullopt;
    QuestionAnswer a;
    if (!textMember(body, "questionId", a.questionId) || !textMember(body, "questionType", a.questionType))
        return std::nullopt;
    // Kept as raw JSON of any kind; pass later decides which kinds can be sent.
    if (const auto it = body.find("studentAnswer"); it != body.end() && !it->is_null()) a.studentAnswer = *it;
    if (const auto it = body.find("isLastQuestion"); it != body.end() && !it->is_null()) {
        if (it->is_number_integer()) {
            a.isLastQuestion = it->get<qint64>();
        } else if (it->is_number_float() && std::trunc(it->get<double>()) == it->get<double>()) {
            a.isLastQuestion = static_cast<qint64>(it->get<double>());
        } else {
            return std::nullopt;
        }
    }
    return a;
}

std::optional<VideoAudioData> VideoAudioData::decode(const json& body) {
    if (!body.is_object()) return std::nullopt;
    std::optional<QString> q, type;
    // Both members are required here, unlike QuestionAnswer, where each may be absent.
    if (!textMember(body, "questionId", q) || !textMember(body, "mediaType", type) || !q || !type)
        return std::nullopt;
    return VideoAudioData{*q, *type};
}

// ---------------------------------------------------------------------------------------------
// The bridge

ExamMode::ExamMode(ExamScreen& examScreen) : examScreen_(examScreen) { startTimer(); }

ExamMode::~ExamMode() {
    *alive_ = false;
    // Cancels the recurring pass timer; the file panel and the video recorder are deleted only if
    // they still exist.
    if (timer_) Scheduler::shared().cancel(*timer_);
    if (filePanel_) delete filePanel_.data();
    if (videoRecorder_) delete videoRecorder_.data();
    audioRecorder_.reset();
}

void ExamMode::startTimer() {
    // The guard keeps a second call, as from requestExamData, from registering a second recurring
    // timer.
    if (timerRunning_) return;
    timerRunning_ = true;
    std::weak_ptr<bool> alive = alive_;
    // Each tick only reads the end state and queues a pass; the pass itself runs on queue_.
    timer_ = Scheduler::shared().every(processingInterval, [this, alive] {
        if (!alive.expired()) timerFired();
    });
    // The first run is at once.
    queue_.async([this] { pass(); });
}

void ExamMode::timerFired() {
    // Read on the timer's side so that finishCheck, run later within the pass, knows whether the
    // exam has ended.
    examEnded_ = Exam::shared().isEnd;
    queue_.async([this] { pass(); });
}

ExamMode::Identity ExamMode::currentIdentity() {
    const Response& r = Response::shared();
    // No event yet gives a default Identity, and records carry its fields as they are.
    if (!r.hasEvent()) return {};
    return Identity{r.event().eventCode, r.event().studentCode};
}

WebView* ExamMode::examWebView() const {
    // Page messages come only from the exam tab, so the answers to them go there; without it,
    // the current tab.
    if (examTab_ && examTab_->webView) return examTab_->webView;
    if (BrowserService::exists())
        if (BrowserVC* tab = BrowserService::shared().currentTab()) return tab->webView;
    return nullptr;
}

AudioRecorder& ExamMode::audioRecorder() {
    // Made on first use; its start and finish events reach conversionStarted and
    // conversionFinished only while alive_ has not expired.
    if (!audioRecorder_) {
        std::weak_ptr<bool> alive = alive_;
        audioRecorder_ =
            std::make_unique<AudioRecorder>(RecorderEvents{[this, alive] {
                                                               if (!alive.expired()) conversionStarted();
                                                           },
                                                           [this, alive](std::optional<RecordedAnswer> a) {
                                                               if (!alive.expired())
                                                                   conversionFinished(std::move(a));
                                                           }});
    }
    return *audioRecorder_;
}

VideoRecorder& ExamMode::videoRecorder() {
    if (!videoRecorder_) {
        std::weak_ptr<bool> alive = alive_;
        // Created with new and deleted by the destructor if it still exists.
        videoRecorder_ = new VideoRecorder(RecorderEvents{[this, alive] {
                                                              if (!alive.expired()) conversionStarted();
                                                          },
                                                          [this, alive](std::optional<RecordedAnswer> a) {
                                                              if (!alive.expired())
                                                                  conversionFinished(std::move(a));
                                                          }});
    }
    return *videoRecorder_;
}

// --- script calls

const char* ExamMode::failureText() {
    // Script that hides the page's loader and shows its popup with a connection message; it is run
    // as it is, not built through call.
    return "hideLoader();\npopupMessage.innerText = 'Something went wrong. Please check your connection and "
           "try "
           "again.';\npopup.classList.remove('d-none');";
}

QString ExamMode::call(const QString& function, const QStringList& arguments) {
    QStringList literals;
    // Each argument becomes an escaped JSON string literal, so quotes in a file name cannot end
    // it: call("getFileName", {a"b.pdf}) gives getFileName("a\"b.pdf").
    for (const QString& a : arguments) literals << QString::fromStdString(json(a.toStdString()).dump());
    return function + "(" + literals.join(",") + ")";
}

void ExamMode::evaluate(const QString& script, WebView* webView, std::function<void()> failed) {
    // Without a view the script is dropped and failed is not called.
    if (!webView) return;
    // The page's own functions run inside a guard that hands back what they threw.
    const QString wrapped = "(function () { try {\n" + script +
                            "\n;return {ok: true}; } catch (e) { return {error: String(e)}; } })()";
    // Any result other than an object with ok true, including no result at all, counts as failure,
    // is logged and calls failed.
    webView->page()->runJavaScript(wrapped, [failed](const QVariant& result) {
        const QVariantMap m = result.toMap();
        if (m.value("ok").toBool()) return;
        const QString error = m.contains("error") ? m.value("error").toString()
                                                  : QStringLiteral("the page did not run the script");
        say("Error calling JavaScript function: " + error);
        if (failed) failed();
    });
}

// --- exam data

void ExamMode::requestExamData(BrowserVC* tab) {
    examTab_ = tab;
    // A new exam: its answers are owed to the server again, and the processing timer runs
    // (it stopped after the answers of an earlier exam were delivered).
    examEnded_ = false;
    Exam::Report::shared().isExamAnswersSent = false;
    startTimer();

    std::weak_ptr<bool> alive = alive_;
    QPointer<BrowserVC> target(tab);
    const Identity identity = currentIdentity();
    // The reply is parsed twice: its body is a JSON text whose content is itself the exam's JSON.
    Network::sendForData(Network::request(Router::Content::pcExamData),
                         [this, alive, target, identity](std::optional<QByteArray> data) {
                             if (alive.expired() || !data) return;
                             json outer, inner;
                             try {
                                 outer = json::parse(data->toStdString());
                             } catch (const std::exception& e) {
                                 say(QStringLiteral("Error serializing JSON data: ") + e.what());
                                 return;
                             }
                             if (!outer.is_string()) {
                                 say("Error serializing JSON data: the exam data is not a text");
                                 return;
                             }
                             const std::string text = outer.get<std::string>();
                             // The exam's content stays out of the output: its size only.
                             say(QStringLiteral("Exam data received: %1 characters").arg(text.size()));
                             try {
                                 inner = json::parse(text);
                             } catch (const std::exception& e) {
                                 say(QStringLiteral("Error serializing JSON data: ") + e.what());
                                 return;
                             }
                             QString why;
                             const auto classData = EventClassData::decode(inner, &why);
                             if (!classData) {
                                 say("Error serializing JSON data: " + why);
                                 return;
                             }
                             // mainClassData_ is set at once for metadata submissions; its copy
                             // eventClassData_ is set within queue_, where store, pass and submit
                             // read it.
                             mainClassData_ = classData;
                             queue_.async([this, classData] { eventClassData_ = classData; });
                             // Written out again from the parsed value: the page gets a plain
                             // JSON literal, nothing else.
                             examData_ = inner.dump(-1, ' ', false, json::error_handler_t::replace);
                             // Delivered only if the requesting tab still exists; otherwise
                             // examPageShownAgain delivers the stored text later.
                             if (target) deliverExamData(target->webView);
                         });
}

void ExamMode::examPageShownAgain(BrowserVC* tab) {
    if (tab) examTab_ = tab;
    // The stored exam text is sent again so a reloaded exam page starts with it.
    if (examData_ && tab) deliverExamData(tab->webView);
}

void ExamMode::deliverExamData(WebView* view) {
    // The dumped JSON becomes startExam's argument directly, as an object literal.
    if (examData_) evaluate("startExam(" + QString::fromStdString(*examData_) + ");", view);
}

// --- page messages

void ExamMode::studentAnswers(const json& record) {
    const auto a = QuestionAnswer::decode(record);
    if (!a) {
        say("Failed to parse message body");
        return;
    }
    // isLastQuestion equal to 1 asks to end the exam and stores nothing; any other value goes on
    // to be stored.
    if (a->isLastQuestion && *a->isLastQuestion == 1) {
        QWidget* parent = examTab_ ? examTab_->tabWindow() : nullptr;
        examScreen_.confirmEndExam(parent);
        return;
    }
    // A message missing any of these members is dropped without a log line.
    if (!a->questionId || !a->studentAnswer || !a->questionType) return;
    const QString& type = *a->questionType;
    if (type == "record_video" || type == "record_audio" || type == "file")
        return;  // those answers come from the recorders and the file panel
    // A single space as file path marks a typed answer; pass treats a blank path as no file.
    storeAnswer(*a->questionId, *a->studentAnswer, type, " ");
}

void ExamMode::startRecording(const json& record) {
    const auto m = VideoAudioData::decode(record);
    if (!m) {
        say("Failed to parse message body");
        return;
    }
    QWidget* over = examTab_ ? examTab_->tabWindow() : nullptr;
    std::optional<AppError> error;
    // Any mediaType other than "video" records audio.
    if (m->mediaType == "video") error = videoRecorder().start(m->questionId, over);
    else error = audioRecorder().start(m->questionId);
    if (error) ui::showStandardAlert(over, std::nullopt, error->localizedDescription());
}

void ExamMode::stopRecording(const json& record) {
    const auto m = VideoAudioData::decode(record);
    if (!m) {
        say("Failed to parse message body");
        return;
    }
    const bool video = m->mediaType == "video";
    // Without a recorded file there is nothing to give the page, and the recorder is not stopped.
    const std::optional<QString> file = video ? videoRecorder().url : audioRecorder().url;
    if (!file) return;
    // The page gets the file address before the stop; the stored answer arrives later through
    // conversionFinished.
    evaluate(call("videoAndAudioFile", {QUrl::fromLocalFile(*file).toString(), m->mediaType}), examWebView());
    if (video) videoRecorder().stop();
    else audioRecorder().stop(m->questionId);
}

void ExamMode::fileUpload(const json& record, WebView* webView) {
    const auto m = VideoAudioData::decode(record);
    if (!m) {
        say("Failed to parse message body");
        return;
    }
    // One panel at a time: a second request brings the open one forward.
    if (filePanel_) {
        filePanel_->raise();
        filePanel_->activateWindow();
        return;
    }
    QWidget* over = examTab_ ? examTab_->tabWindow() : (webView ? webView->window() : nullptr);
    auto* panel = new QFileDialog(over, "Choose a file");
    panel->setObjectName("chooseFilePanel");
    panel->setAccessibleName("Choose a file");
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setOption(QFileDialog::ReadOnly, true);  // no new folders
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setFilter(QDir::AllDirs | QDir::Files | QDir::NoDotAndDotDot);  // hidden files not shown
    panel->setSizeGripEnabled(true);
    panel->setWindowModality(Qt::ApplicationModal);
    panel->setAttribute(Qt::WA_DeleteOnClose, true);
    // filePanel_ reads null once the dialog has deleted itself on close, so a later request opens
    // a new one.
    filePanel_ = panel;
    QPointer<WebView> sender(webView);
    const QString questionId = m->questionId, mediaType = m->mediaType;
    QObject::connect(panel, &QFileDialog::fileSelected, panel,
                     [this, sender, questionId, mediaType](const QString& path) {
                         const QFileInfo chosen(path);
                         // Cancelling, or choosing something that is not a regular file, stores
                         // nothing.
                         if (path.isEmpty() || !chosen.isFile()) return;
                         const QString name = chosen.fileName();
                         evaluate(call("getFileName", {name}), sender);
                         say("Selected file name: " + name);
                         // The answer is an empty text and the path names the file; pass reads its
                         // bytes when it prepares the submission.
                         storeAnswer(questionId, json(""), mediaType, chosen.absoluteFilePath());
                     });
    panel->open();
}

void ExamMode::metadataAnswers(const QJsonValue& body) {
    std::weak_ptr<bool> alive = alive_;
    Scheduler::shared().post([this, alive, body] {
        if (alive.expired()) return;
        if (!body.isString()) {
            say("Metadata message body is not a valid string");
            return;
        }
        const Identity identity = currentIdentity();
        const QString classId =
            mainClassData_ ? QString::number(mainClassData_->classID) : QStringLiteral("0");
        const auto route = Router::ExamMode::submitStudentMetadata(
            identity.eventCode, QString::number(identity.studentCode), classId, body.toString());
        Network::sendForData(Network::request(route), [this, alive](std::optional<QByteArray> data) {
            if (alive.expired()) return;
            QPointer<WebView> view = examWebView();
            if (!data) {
                evaluate(failureText(), view);
                return;
            }
            // A received reply counts as success only if the page's metadataSubmitted runs; if it
            // throws, the failure popup is shown.
            evaluate("metadataSubmitted()", view, [view] { evaluate(failureText(), view); });
        });
    });
}

// --- the answer table

void ExamMode::storeAnswer(const QString& questionId, const json& answer, const QString& questionType,
                           const QString& filePath) {
    const Identity identity = currentIdentity();
    // The identity is read now, on the caller's side; the table itself changes only within queue_.
    queue_.async([this, questionId, answer, questionType, filePath, identity] {
        store(questionId, answer, questionType, filePath, identity);
    });
}

void ExamMode::store(const QString& questionId, const json& answer, const QString& questionType,
                     const QString& filePath, const Identity& identity) {
    AnswerSend a;
    a.event_code = identity.eventCode;
    a.answer = answer;
    a.class_id = eventClassData_ ? eventClassData_->classID : 0;
    a.student_id = identity.studentCode;
    a.questionType = questionType;
    a.questionId = questionId;
    a.filePath = filePath;
    // A newer answer for the same question replaces the older entry whole, its submitted flag
    // included.
    answerDict_[questionId] = std::move(a);
}

void ExamMode::conversionStarted() {
    // Counts the recordings being converted, so finishCheck waits for their answers.
    queue_.async([this] { ++conversionsInFlight_; });
}

void ExamMode::conversionFinished(std::optional<RecordedAnswer> answer) {
    const Identity identity = currentIdentity();
    queue_.async([this, answer, identity] {
        // A failed conversion stores nothing but still lowers the count.
        if (answer) store(answer->questionId, json(""), answer->questionType, answer->filePath, identity);
        --conversionsInFlight_;
        // After the end nothing else would send it: a pass now.
        if (examEnded_) pass();
    });
}

void ExamMode::processAnswers() {
    examEnded_ = Exam::shared().isEnd;
    if (examEnded_) {
        // A recording still running at the end is stopped and converted; its answer goes out
        // with a later pass.
        if (audioRecorder_ && audioRecorder_->isRecording())
            audioRecorder_->stop(audioRecorder_->questionId.value_or(QString()));
        if (videoRecorder_ && videoRecorder_->isRecording()) videoRecorder_->stop();
    }
    queue_.async([this] { pass(); });
}

void ExamMode::pass() {
    // One pass at a time: the flag stays set until the submission's reply arrives, or submit finds
    // nothing to send.
    if (isProcessingAnswers_) return;
    isProcessingAnswers_ = true;
    // Without the exam data there is nowhere to send answers: nothing is marked, the next tick
    // tries again.
    if (!eventClassData_ && (hasUnsubmitted(answerDict_) || !studentAnswers_.empty())) {
        say("Answers wait for the exam data");
        isProcessingAnswers_ = false;
        return;
    }
    for (auto& entry : answerDict_) {
        AnswerSend& a = entry.second;  // a plain reference: lambdas below capture it
        if (a.submited) continue;
        // Marked before its record is built, so an answer whose file cannot be read is not tried
        // again unless stored anew.
        a.submited = true;
        // An answer stored before the exam data arrived gets the class id now.
        if (a.class_id == 0 && eventClassData_) a.class_id = eventClassData_->classID;
        json value = a.answer;
        // Booleans travel as the texts "true" and "false".
        if (value.is_boolean()) value = value.get<bool>() ? "true" : "false";
        auto record = [&a](const json& answer) {
            return json{
                {"eventCode", a.event_code.toStdString()},      {"answer", answer},
                {"classId", std::to_string(a.class_id)},        {"studentId", std::to_string(a.student_id)},
                {"questionType", a.questionType.toStdString()}, {"questionId", a.questionId.toStdString()}};
        };
        if (value.is_string()) {
            if (isTypedAnswerType(a.questionType)) {
                studentAnswers_.push_back(record(value));
                continue;
            }
            // A path made of one space names no file.
            QFile file(a.filePath.trimmed().isEmpty() ? QString() : a.filePath);
            if (file.fileName().isEmpty() || !file.open(QIODevice::ReadOnly)) {
                say("File path is empty or the file could not be read.");
                continue;
            }
            // Keys count up across passes (file_0, file_1, ...), and each record names its file by
            // this key.
            const QString key = "file_" + QString::number(fileCounter_);
            filesAnswers_.push_back(FileAnswer{key, QFileInfo(a.filePath).fileName(), file.readAll()});
            // The record's answer is a two-character text of a pair of quotes; the bytes travel as
            // a separate file part.
            json r = record("\"\"");
            r["file_key"] = key.toStdString();
            ++fileCounter_;
            studentAnswers_.push_back(std::move(r));
        } else if (value.is_array()) {
            if (isTypedAnswerType(a.questionType)) studentAnswers_.push_back(record(value));
            else say("File path is empty or the file could not be read.");
        }
        // Any other value (a number, an object) is not an answer the server takes.
    }
    // submit sends all prepared records, including those kept from a submission that was not
    // accepted.
    submit();
}

void ExamMode::submit() {
    // With nothing prepared the pass ends here and only the end check runs.
    if (studentAnswers_.empty()) {
        isProcessingAnswers_ = false;
        finishCheck();
        return;
    }
    QList<HTTPBody::AnswerFile> files;
    // Files kept from an unaccepted submission go out again alongside the new ones.
    for (const FileAnswer& f : filesAnswers_) files.append(HTTPBody::AnswerFile{f.key, f.fileName, f.bytes});
    // Every record carries the student; the request's student is the latest one.
    const QString studentId =
        QString::fromStdString(studentAnswers_.back().value("studentId", std::string("0")));
    // eventClassData_ is set here: pass returns early without it whenever records are waiting.
    const auto route =
        Router::ExamMode::pcSubmitAnswers(eventClassData_->eventID, studentId,
                                          QString::number(eventClassData_->classID), studentAnswers_, files);
    std::weak_ptr<bool> alive = alive_;
    Network::sendForData(Network::request(route), [this, alive](std::optional<QByteArray> data) {
        if (alive.expired()) return;
        // The reply is handled back on queue_.
        queue_.async([this, data] { submissionAnswered(data); });
    });
}

void ExamMode::submissionAnswered(const std::optional<QByteArray>& data) {
    // Whatever the answer, the flag is cleared: prepared answers that did not arrive stay and go
    // out with the next submission.
    isProcessingAnswers_ = false;
    // A reply that is not valid UTF-8 counts as no reply.
    bool utf8 = false;
    if (data) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(*data);
        utf8 = !decoder.hasError();
    }
    if (!data || !utf8) {
        say("No data received or data is nil");
        return;
    }
    json answer;
    try {
        answer = json::parse(data->toStdString());
    } catch (const std::exception& e) {
        say(QStringLiteral("Error parsing JSON: ") + e.what());
        return;
    }
    // Only an object whose status is exactly "success" drops the prepared records; anything else
    // keeps them for the next submission.
    if (!answer.is_object() || answer.value("status", json()) != json("success")) {
        say("Answers not accepted: " + QString::fromStdString(answer.dump()).left(200));
        return;
    }
    studentAnswers_.clear();
    filesAnswers_.clear();
    finishCheck();
}

void ExamMode::finishCheck() {
    // Before the end, passes simply continue on the timer.
    if (!examEnded_) return;
    // Answers stored while the last pass ran go out in one more pass.
    if (hasUnsubmitted(answerDict_)) {
        queue_.async([this] { pass(); });
        return;
    }
    // A recording still converting stores its answer and runs a pass itself.
    if (conversionsInFlight_ > 0) return;
    std::weak_ptr<bool> alive = alive_;
    Scheduler::shared().post([this, alive] {
        if (alive.expired()) return;
        // With the timer cancelled no more passes run until requestExamData starts it again.
        if (timer_) Scheduler::shared().cancel(*timer_);
        timer_.reset();
        timerRunning_ = false;
        Exam::Report::shared().isExamAnswersSent = true;
    });
}

QFileDialog* ExamMode::filePanel() const { return filePanel_; }

ExamMode::Snapshot ExamMode::snapshot() {
    Snapshot s;
    // Runs within queue_ and writes into the local s by reference; the sync call below waits for
    // it before s is returned.
    queue_.async([this, &s] {
        s.answerDict = answerDict_;
        s.studentAnswers = studentAnswers_;
        for (const FileAnswer& f : filesAnswers_) s.fileKeys.push_back(f.key);
        s.fileCounter = fileCounter_;
        s.isProcessingAnswers = isProcessingAnswers_;
        s.conversionsInFlight = conversionsInFlight_;
        s.eventClassData = eventClassData_;
    });
    queue_.sync();
    // timerRunning_ is read outside the queue, after the copy.
    s.timerRunning = timerRunning_;
    return s;
}

}  // namespace zelvan
