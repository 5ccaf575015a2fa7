/*
 * Built-in hand-offs. Most only write a log line. loadExamPage loads the bundled exam page into a
 * web view. processAnswers marks the report's answers as sent at once. builtIn ties one static
 * instance of each hand-off into a single host.
 */
#include "browser/Handoffs.h"

#include "browser/BrowserVC.h"
#include "browser/DownloadManager.h"
#include "browser/DownloadPromptPanel.h"
#include "browser/WebView.h"
#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "monitoring/Exam.h"

#include <iostream>

namespace zelvan {

void DownloadPrompt::present(const QUrl& url, BrowserVC* tab) {
    // Without a tab, the prompt gets a null window.
    askToDownload(url, tab ? tab->tabWindow() : nullptr, DownloadManager::shared());
}

void ExamScreen::confirmEndExam(QWidget*) {
    ZLOG("End of exam requested");
}
void ExamScreen::openWordFile() {
    ZLOG("Word document requested");
}
void ExamScreen::openExcelFile() {
    ZLOG("Excel document requested");
}
void ExamScreen::showPairingCode() {
    ZLOG("Pairing code requested");
}

void ChatPanel::show(QWidget*) {
    ZLOG("Chat requested");
}

void ExamModeBridge::loadExamPage(WebView* webView) {
    const QString page = GlobalConstants::resourcePath("InAppExam", "html");
    // A missing bundled page is reported on standard output, not in the log, and nothing is
    // loaded.
    if (page.isEmpty()) {
        std::cout << "index.html not found in the bundle." << std::endl;
        return;
    }
    // A null web view is skipped silently.
    if (webView)
        webView->load(QUrl::fromLocalFile(page));
}
void ExamModeBridge::requestExamData(BrowserVC*) {
    ZLOG("Exam data requested");
}
void ExamModeBridge::examPageShownAgain(BrowserVC*) {}
void ExamModeBridge::studentAnswers(const nlohmann::json&) {
    ZLOG("Exam mode message: studentAnswers");
}
void ExamModeBridge::startRecording(const nlohmann::json&) {
    ZLOG("Exam mode message: startRecording");
}
void ExamModeBridge::stopRecording(const nlohmann::json&) {
    ZLOG("Exam mode message: stopRecording");
}
void ExamModeBridge::fileUpload(const nlohmann::json&, WebView*) {
    ZLOG("Exam mode message: fileUpload");
}
void ExamModeBridge::metadataAnswers(const QJsonValue&) {
    ZLOG("Exam mode message: metadataAnswers");
}
void ExamModeBridge::processAnswers() {
    ZLOG("Exam mode: no answers stored");
    // With no exam page nothing was ever stored, so the flag is set at once rather than after any
    // delivery.
    Exam::Report::shared().isExamAnswersSent = true;
}

const BrowserHost& BrowserHost::builtIn() {
    // These function-local statics are built on the first call and live until exit. Every call
    // returns the same host, and its references to them stay valid.
    static ExamScreen screen;
    static ChatPanel chat;
    static ExamModeBridge examMode;
    static DownloadPrompt downloads;
    static const BrowserHost host{screen, chat, examMode, downloads};
    return host;
}

} // namespace zelvan
