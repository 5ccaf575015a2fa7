#include "Exam.h"

#include "Cryptography.h"
#include "FFMPEG.h"
#include "Microhone.h"
#include "ServerCalls.h"
#include "core/Files.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "platform/Connectivity.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QFileInfo>
#include <QFile>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <limits>

namespace zelvan {

using namespace std::chrono_literals;

// ------------------------------------------------------------------------ report

QString Exam::Report::label(CheatingType type) {
    switch (type) {
    case CheatingType::program: return QStringLiteral("Program");
    case CheatingType::audio: return QStringLiteral("Audio");
    case CheatingType::visual: return QStringLiteral("Visual");
    case CheatingType::internet: return QStringLiteral("Internet");
    case CheatingType::mobileCompanionConnection: return QStringLiteral("Mobile Companion Connection");
    }
    return QString();
}

std::optional<Exam::Report::CheatingType> Exam::Report::typeFromLabel(const QString& text) {
    for (auto t : {CheatingType::program, CheatingType::audio, CheatingType::visual, CheatingType::internet,
                   CheatingType::mobileCompanionConnection})
        if (label(t) == text) return t;
    return std::nullopt;
}

QString Exam::Report::Excel::timeText(const QDateTime& when) {
    return when.toLocalTime().toString(QStringLiteral("H:m:s"));
}

QString Exam::Report::Excel::durationText(std::int64_t d) {
    if (d <= 59) return QStringLiteral("0:%1").arg(d);
    if (d <= 3599) return QStringLiteral("%1:%2").arg(d / 60).arg(d % 60);
    return QStringLiteral("%1:%2:%3").arg(d / 3600).arg((d / 60) % 60).arg(d % 60);
}

Exam::Report::Excel Exam::Report::Excel::make(CheatingType type, std::int64_t attempt, const QDateTime& start,
                                              const std::optional<QDateTime>& end,
                                              const std::optional<QString>& desc) {
    const QDateTime stop = end.value_or(QDateTime::currentDateTime());
    // Seconds between the two instants, truncated towards zero.
    const std::int64_t d = start.msecsTo(stop) / 1000;
    return Excel{type, attempt, timeText(start), timeText(stop), durationText(d), desc.value_or(QString())};
}

Exam::Report& Exam::Report::shared() { return Exam::shared().report; }

QString Exam::Report::csv() const {
    QList<Excel> rows = excel;
    std::stable_sort(rows.begin(), rows.end(), [](const Excel& a, const Excel& b) {
        if (a.type != b.type) return static_cast<int>(a.type) < static_cast<int>(b.type);
        return a.attempt < b.attempt;
    });
    QStringList lines{QString::fromLatin1(csvHeader())};
    for (const Excel& r : rows)
        lines << label(r.type) + ",Cheating attempt " + QString::number(r.attempt) + "," + r.startTime + "," +
                     r.endTime + "," + r.duration + "," + r.desc;
    return lines.join('\n');
}

// No evidence is still owed: no composed video waits in the recordings folder, no composition
// is running, no upload of the evidence list is unanswered and the microphone's final piece has
// its answer.
static bool noVideoPending() {
    if (FFMPEG::compositionsInFlight() > 0) return false;
    if (Monitor::Microhone::finalPiecesOwed() > 0) return false;
    if (Network::Que::shared().unanswered(Network::Que::List::que) > 0) return false;
    if (!Response::shared().hasEvent()) return true;
    return countFiles("mp4", GlobalConstants::recordingsFolder(Response::shared().event().eventName)) == 0;
}

bool Exam::Report::isAllSent() const {
    const bool withURL = Response::shared().hasEvent() && Response::shared().event().withURL;
    return isExcelReportSent && noVideoPending() && isExamFilesSent && (withURL || isExamAnswersSent);
}

static QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

QString Exam::Report::endExamsBoolsLine() const {
    return "End Exams Bools " + boolText(isExcelReportSent) + " " + boolText(noVideoPending()) + " " +
           boolText(isExamFilesSent) + " " + boolText(isExamAnswersSent);
}

bool Exam::Report::pollAllSent() const {
    std::fputs((endExamsBoolsLine() + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
    return isAllSent();
}

// -------------------------------------------------------------------------- exam

Exam::Exam() : sounds_(std::make_shared<QtSoundPlayer>()) {}

Exam::~Exam() {
    *alive_ = false;
    stopTimer();
    if (retryTimer_) Scheduler::shared().cancel(*retryTimer_);
}

static Exam* g_installedExam = nullptr;

void Exam::setShared(Exam* instance) { g_installedExam = instance; }

Exam& Exam::shared() {
    if (g_installedExam) return *g_installedExam;
    // Without the application's services: one built on first use, left to the end of the process.
    static Exam* builtIn = new Exam();
    return *builtIn;
}

void Exam::setSoundPlayer(std::shared_ptr<SoundPlayer> player) { sounds_ = std::move(player); }
void Exam::setScreenRecorder(std::shared_ptr<LastMinutesRecorder> recorder) { recorder_ = std::move(recorder); }

bool Exam::hasTimer() const {
    std::lock_guard lock(timerMutex_);
    return _timer.has_value();
}

void Exam::setTimer(std::optional<TimerId> timer) {
    std::optional<TimerId> old;
    {
        std::lock_guard lock(timerMutex_);
        old = _timer;
        _timer = timer;
    }
    if (old) Scheduler::shared().cancel(*old);
}

void Exam::stopTimer() { setTimer(std::nullopt); }

void Exam::status(const QString& text) {
    if (delegate) delegate->showExamStatus(text);
}

void Exam::requestStart(std::function<void(std::optional<AppError>)> completion) {
    // A new request replaces an earlier one still retrying: its timer stops and its late answer
    // is ignored, so that only one request is ever retried.
    cancelStartRequest();
    attemptStart(startRequest_, std::move(completion));
}

void Exam::cancelStartRequest() {
    ++startRequest_;
    if (retryTimer_) Scheduler::shared().cancel(*retryTimer_);
    retryTimer_.reset();
}

void Exam::attemptStart(std::uint64_t request, std::function<void(std::optional<AppError>)> completion) {
    status(QStringLiteral("Starting Exam..."));
    ServerCalls::startExam([this, alive = alive_, request, completion](std::optional<nlohmann::json> answer) {
        if (!*alive || request != startRequest_) return;
        if (answer) {
            auto error = takeStartAnswer(*answer);
            if (completion) completion(error);
            return;
        }
        // Transport failure: retry without limit, after a 5-second countdown while the network
        // is there, or as soon as it comes back.
        if (platform::Connectivity::isOnline()) {
            auto countdown = std::make_shared<int>(5);
            status(QStringLiteral("Unable to start Exam!\nRetry in %1 seconds").arg(*countdown));
            retryTimer_ = Scheduler::shared().every(1000ms, [this, request, countdown, completion] {
                --*countdown;
                if (*countdown > 0) {
                    status(QStringLiteral("Unable to start Exam!\nRetry in %1 seconds").arg(*countdown));
                    return;
                }
                if (retryTimer_) Scheduler::shared().cancel(*retryTimer_);
                retryTimer_.reset();
                attemptStart(request, completion);
            });
        } else {
            status(QStringLiteral("Internet connection not available!"));
            retryTimer_ = Scheduler::shared().every(1000ms, [this, request, completion] {
                if (!platform::Connectivity::isOnline()) return;
                if (retryTimer_) Scheduler::shared().cancel(*retryTimer_);
                retryTimer_.reset();
                attemptStart(request, completion);
            });
        }
    });
}

std::optional<AppError> Exam::takeStartAnswer(const nlohmann::json& answer) {
    if (!answer.is_object()) return AppError::custom("Unable to start the exam. Response isn't valid format!");
    Response& config = Response::shared();
    if (config.event().withURL) {
        auto it = answer.find("url");
        std::optional<QUrl> url;
        if (it != answer.end() && it->is_string()) {
            const QString text = QString::fromStdString(it->get<std::string>());
            QUrl parsed(text, QUrl::StrictMode);
            if (text.toLower() != "no" && !text.isEmpty() && parsed.isValid()) url = parsed;
        }
        if (!url) return AppError::custom("Unable to start the exam. `url` is empty!");
        config.event().url = *url;
    }
    if (auto it = answer.find("status"); it != answer.end() && it->is_string() &&
                                         QString::fromStdString(it->get<std::string>()).toLower() == "failed") {
        auto cause = answer.find("cause");
        if (cause != answer.end() && cause->is_string() && cause->get<std::string>() == "wrong_student")
            return AppError::custom("Cannot start exam. Wrong student!");
        return AppError::custom("Unable to start the exam. Unknown Error!");
    }
    // Whole minutes as an integer number (a fraction, or a text such as "45", is no answer).
    std::optional<qint64> minutes;
    if (auto it = answer.find("remaining_time"); it != answer.end() && it->is_number_integer())
        minutes = JSONRead::integerValue(*it);
    // A count of minutes whose seconds cannot be counted is no answer either.
    constexpr qint64 kMostMinutes = std::numeric_limits<std::int64_t>::max() / 60;
    if (minutes && (*minutes > kMostMinutes || *minutes < -kMostMinutes)) minutes.reset();
    if (!minutes) return AppError::custom("Unable to start the exam. Remaining time is unknown!");
    time = 60 * *minutes;
    start();
    return std::nullopt;
}

void Exam::start() {
    report.isNeedToSend = true;
    if (isRunning) return;
    isRunning = true;
    examTime = time;
    startCountdown();
    // An exam that starts with five minutes or less left is already in its last five minutes:
    // the alert and the last-minutes recording start now, as the minute tick at 300 s would.
    if (Response::shared().eventType != 3 && time && *time > 0 && *time <= 300) lastFiveMinutes();
    ServerCalls::startStudentEvent();
}

void Exam::startCountdown() {
    if (Response::shared().eventType != 3) {
        stopTimer();
        setTimer(Scheduler::shared().every(60000ms, [this] { minuteStep(); }));
    }
    Scheduler::shared().post([this, alive = alive_] {
        if (*alive) notificationStep();
    });
}

void Exam::minuteStep() {
    if (time) *time -= 60;
    minuteCheck();
}

void Exam::minuteCheck() {
    // A time that is not a whole number of minutes skips past 0: any value <= 0 ends the countdown.
    if (time && *time <= 0) stopTimer();
    if (time && *time == 120 && sounds_) sounds_->play(QStringLiteral("submit"));
    if (time && *time == 300) lastFiveMinutes();
    Scheduler::shared().post([this, alive = alive_] {
        if (*alive) notificationStep();
    });
}

void Exam::lastFiveMinutes() {
    if (sounds_) sounds_->play(QStringLiteral("5min_alert"));
    if (Response::shared().hasEvent() &&
        Response::shared().event().recordingType == Response::ClosetEvent::RecordingType::last5Minutes &&
        recorder_)
        recorder_->startLastFiveMinutes();
}

void Exam::notificationStep() {
    if (time && *time <= 0 && !timeOverSignalled_) {
        timeOverSignalled_ = true;
        if (delegate) delegate->examTimeOver();
    }
    status(remainingTimeText());
}

void Exam::addTime(std::int64_t seconds) {
    if (!time || Response::shared().eventType == 3) {
        // An exam without a countdown (an LMS quiz ends on its own review page): a time change
        // means nothing to it, whatever its value, and must not end it.
        ZLOG("Time change of " + QString::number(seconds) + " s ignored: the exam has no countdown");
        return;
    }
    examTime = examTime.value_or(0) + seconds;
    time = time.value_or(0) + seconds;
    if (*time > 0) timeOverSignalled_ = false;
    startCountdown();
    minuteCheck();
}

void Exam::reset() {
    isRunning = false;
    isEnd = false;
    examTime.reset();
    time.reset();
    stopTimer();
    // A start request of the old event must not go on retrying (or start the new one).
    cancelStartRequest();
    timeOverSignalled_ = false;
    // The new event's files are read from its configuration when its report is sent.
    examFiles.reset();
    ++reportRound_;
    report.isExamFilesSent = false;
    report.isNeedToSend = false;
    report.excel.clear();
}

QString Exam::remainingTimeText(std::optional<std::int64_t> t) {
    if (t && *t > 0) {
        const bool one = *t >= 60 && *t < 120;
        return QStringLiteral("Remaining time: %1 minute%2").arg(*t / 60).arg(one ? "" : "s");
    }
    return QStringLiteral("Time out");
}

QString Exam::remainingTimeText() const { return remainingTimeText(time); }

void Exam::sendReport() {
    // Not sent until this report's upload says so (an earlier exam's success does not count).
    report.isExcelReportSent = false;
    sendReportFile(++reportRound_);
    sendNextExamFile();
}

void Exam::sendReportFile(std::uint64_t round) {
    const QByteArray csv = report.csv().toUtf8();
    // A refused report stays in the upload list, which sends it again every 3 seconds until the
    // server takes it (and names the refusal once in the log): the handler hears only that.
    ServerCalls::singleData(csv, QStringLiteral("report.csv"), [this, alive = alive_, round](bool ok) {
        if (!*alive || round != reportRound_) return;
        report.isExcelReportSent = ok;
    });
}

void Exam::sendNextExamFile() {
    if (!examFiles) examFiles = Response::shared().userFiles;
    if (examFiles->isEmpty()) {
        report.isExamFilesSent = true;
        return;
    }
    const QString file = examFiles->takeFirst();
    ServerCalls::single(
        file, QFileInfo(file).fileName(),
        [this, alive = alive_, file](bool) {
            // Each file is tried once; whatever the outcome it is kept only in encrypted form.
            const QString encrypted = Cryptography::encryptFile(file);
            ZLOG("File encrypted at: " + encrypted);
            if (encrypted != file) QFile::remove(file);
            if (*alive) sendNextExamFile();
        },
        true);
}

}  // namespace zelvan
