#pragma once
// The exam start screen of an LMS launch: a good-luck notice and the proctoring notice; on
// Continue it fetches the exam's settings, passes the recording-program gate, reports the exam
// start, plays the brand presentation, starts the watch service and opens the check screen.

#include "ui/Window.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <nlohmann/json.hpp>

namespace zelvan {

class EntryHost;

class GoodLuckExamVC : public ui::ExamWindow {
    Q_OBJECT
public:
    // host: what the screen hands on once the exam's settings are in.
    explicit GoodLuckExamVC(EntryHost& host, QWidget* parent = nullptr);

    QLabel* logoView = nullptr;
    QProgressBar* progressBar();
    QLabel* labelTitle();
    QPointer<QWidget> containerView;
    QPointer<QPushButton> continueButton;
    QPointer<QLabel> paragraphLabel;

    void didTappedContinue();

    static const QString& noticeText();  // the proctoring notice (second paragraph)

protected:
    void setUp() override;

private:
    void settingsAnswered(const nlohmann::json& answer);
    void showControls(bool shown);

    EntryHost& host_;
    QPointer<QProgressBar> progressBar_;
    QPointer<QLabel> labelTitle_;
};

}  // namespace zelvan
