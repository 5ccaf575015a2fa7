#pragma once
// What the browser hands to other parts of the system. Each hand-off is a small interface; the
// browser service is given one of each when it is built (BrowserHost) and hands them down to its
// windows, tabs and web views. The built-in implementations do the smallest real thing (log, load
// the bundled page, ask where to save a download).

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

class QWidget;

namespace zelvan {

class BrowserVC;
class WebView;

// Files a tab does not show go here (confirm a repeat, choose a place, download).
class DownloadPrompt {
public:
    virtual ~DownloadPrompt() = default;
    // Built-in: confirms a repeat of a listed download, asks where to save (both on the tab's
    // window) and hands the file to the shared download manager.
    virtual void present(const QUrl& url, BrowserVC* tab);
};

// The exam screen as the browser sees it.
class ExamScreen {
public:
    virtual ~ExamScreen() = default;
    // Whether the dashboard window currently shows the exam screen (quiz pages count only then).
    virtual bool isShown() const { return false; }
    // The quiz attempt page of an LMS event was reached.
    virtual void startMonitoring() {}
    // The quiz review page of an LMS event was reached.
    virtual void endExam() {}
    // The End button (or the exam page's last question): asks the student to confirm the end.
    // Built-in: writes "End of exam requested" to the log.
    virtual void confirmEndExam(QWidget* parent);
    // The exam session has ended (tabs that appear afterwards close at once).
    virtual bool isExamEnded() const { return false; }
    // The remaining-time text shown beside the End button when a tab is set up.
    virtual QString remainingTimeText() const { return {}; }
    // The dashboard window (the exam screen's window), when there is one.
    virtual QWidget* dashboardWindow() const { return nullptr; }
    // Toolbar tools: create and open the event's Word or Excel document, show the companion
    // pairing code. Built-in: one log line each.
    virtual void openWordFile();
    virtual void openExcelFile();
    virtual void showPairingCode();
};

// The chat with the proctor, opened from the toolbar above the tab's window.
class ChatPanel {
public:
    virtual ~ChatPanel() = default;
    // Built-in: writes "Chat requested" to the log.
    virtual void show(QWidget* over);
};

// The exam-mode bridge: the in-application exam page and its messages.
class ExamModeBridge {
public:
    virtual ~ExamModeBridge() = default;
    // Built-in: loads the bundled page "InAppExam" of type "html" into the web view, or writes
    // "index.html not found in the bundle." to standard output when it is missing.
    virtual void loadExamPage(WebView* webView);
    // The exam tab's first page has loaded. Built-in: writes "Exam data requested" to the log.
    virtual void requestExamData(BrowserVC* tab);
    // The exam page has loaded again in the exam tab (it came back after the capture page): it
    // needs its exam data again. Built-in: nothing.
    virtual void examPageShownAgain(BrowserVC* tab);
    // Page messages, already moved to the main queue. record is the decoded JSON body
    // (null when the body was not JSON text). Built-in: one log line each.
    virtual void studentAnswers(const nlohmann::json& record);
    virtual void startRecording(const nlohmann::json& record);
    virtual void stopRecording(const nlohmann::json& record);
    virtual void fileUpload(const nlohmann::json& record, WebView* webView);
    // The raw message body, passed on at once.
    virtual void metadataAnswers(const QJsonValue& body);
    // The exam has ended: send the answers still stored (the last pass). The exam report's
    // isExamAnswersSent is set once every answer has reached the server. Built-in: there is
    // no exam page, so nothing is stored; marks the answers sent.
    virtual void processAnswers();
};

// The hand-offs one browser service (and every window, tab and web view it opens) uses.
struct BrowserHost {
    ExamScreen& examScreen;
    ChatPanel& chat;
    ExamModeBridge& examMode;
    DownloadPrompt& downloads;

    // The built-in hand-offs (used where no exam screen is wired, and by the developer tools).
    static const BrowserHost& builtIn();
};

} // namespace zelvan
