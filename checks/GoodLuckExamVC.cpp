/*
 * Shows the notice screen that comes before the checks: it asks the student to close other
 * programs, explains the monitoring and offers Continue. Continue swaps the controls for an
 * indeterminate bar, asks the host for the reference face and fetches the exam settings, repeating
 * the request until it succeeds. The answer updates the shared Response and then passes through
 * the host's entry steps in order: the recording-program gate, the exam-start notice to the
 * server, an optional brand presentation, the watch service and finally the check screen, with
 * companion pairing for mobile events. Each alert on the way brings the controls back so that
 * Continue can be tried again.
 */
#include "checks/GoodLuckExamVC.h"

#include "server/EntrySteps.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QGridLayout>
#include <QVBoxLayout>

namespace zelvan {

const QString& GoodLuckExamVC::noticeText() {
    // The text is built once on first call and kept. Its leading newline follows the heading's own
    // trailing newline and leaves a blank line between the heading and the notice; trimmed() drops
    // it for the accessible description.
    static const QString text = QString::fromUtf8(
        "\nThis exam is monitored using a proctoring software that is only active during the exam to  ensure "
        "academic integrity. The privacy of the student’s data, and the safety of his/her computer are fully "
        "guaranteed. During the exam, the software only monitors and records your screen, device’s camera "
        "and "
        "microphone activities. The monitoring is done only during the exam duration. After the end of the "
        "exam, "
        "your activities will not be monitored, and the software can be uninstalled from your device.");
    return text;
}

GoodLuckExamVC::GoodLuckExamVC(EntryHost& host, QWidget* parent)
    : ui::ExamWindow("Zelvan", parent), host_(host) {
    loadView();
}

QProgressBar* GoodLuckExamVC::progressBar() {
    // The bar is created lazily. Once the notice container exists, the bar goes into the same grid
    // cell as the paragraph, centred over it, and showControls shows one or the other. Before
    // setUp has made the container, the bar is parented to this window and left out of any layout.
    if (!progressBar_) {
        progressBar_ = new QProgressBar(containerView ? containerView.data() : this);
        progressBar_->setRange(0, 0);  // indeterminate while the settings are fetched
        progressBar_->setTextVisible(false);
        progressBar_->setFixedWidth(100);
        progressBar_->setAccessibleName("Starting the exam");
        progressBar_->hide();
        if (containerView)
            static_cast<QGridLayout*>(containerView->layout())
                ->addWidget(progressBar_, 0, 0, Qt::AlignCenter);
    }
    return progressBar_;
}

QLabel* GoodLuckExamVC::labelTitle() {
    if (!labelTitle_) {
        labelTitle_ = new QLabel("Good Luck in your Exam!", this);
        labelTitle_->setTextFormat(Qt::PlainText);
        QFont font("Arial");
        font.setBold(true);
        font.setPointSize(11);
        labelTitle_->setFont(font);
        labelTitle_->setAlignment(Qt::AlignCenter);
        labelTitle_->setFixedHeight(22);
        labelTitle_->setAccessibleName("Good Luck in your Exam!");
    }
    return labelTitle_;
}

void GoodLuckExamVC::setUp() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 16, 26, 16);
    layout->setSpacing(0);

    logoView = new QLabel(this);
    const QPixmap logo = ui::appImage("logo");
    if (!logo.isNull())
        logoView->setPixmap(logo.scaled(110, 110, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logoView->setAlignment(Qt::AlignCenter);
    logoView->setAccessibleName("Zelvan logo");
    layout->addWidget(logoView);
    layout->addSpacing(16);
    layout->addWidget(labelTitle());
    layout->addSpacing(8);

    auto* container = new QFrame(this);
    container->setObjectName("goodLuckContainer");
    container->setStyleSheet(
        "#goodLuckContainer { background: white; border: 1px solid rgb(127, 127, 127); }");
    auto* grid = new QGridLayout(container);
    grid->setContentsMargins(2, 2, 2, 2);
    auto* paragraph = new QLabel(container);
    paragraph->setTextFormat(Qt::RichText);
    paragraph->setWordWrap(true);
    paragraph->setAlignment(Qt::AlignCenter);
    // Text is HTML-escaped before newlines become <br>, so the inserted tags themselves are not
    // escaped. The notice sits in the smaller 9 pt span under the 11 pt heading.
    auto html = [](const QString& text) { return text.toHtmlEscaped().replace('\n', "<br>"); };
    paragraph->setText(
        QStringLiteral("<div style=\"color: rgb(4, 4, 4);\">"
                       "<span style=\"font-family: 'Arial Unicode MS', Arial; font-size: 11pt;\">") +
        html("Please close all running programs except Zelvan\n") +
        QStringLiteral("</span><span style=\"font-family: 'Arial Unicode MS', Arial; "
                       "font-size: 9pt;\">") +
        html(noticeText()) + QStringLiteral("</span></div>"));
    paragraph->setAccessibleName("Please close all running programs except Zelvan");
    paragraph->setAccessibleDescription(noticeText().trimmed());
    grid->addWidget(paragraph, 0, 0);
    containerView = container;
    paragraphLabel = paragraph;
    layout->addWidget(container, 1);
    layout->addSpacing(16);

    auto* button = new QPushButton("Continue", this);
    button->setAccessibleName("Continue");
    // A corner radius of 25 is half the 50 px height, which rounds the ends fully.
    button->setFixedSize(138, 50);
    button->setStyleSheet("QPushButton { background: #1f6fb2; color: white; border-radius: 25px; }"
                          "QPushButton:pressed { background: #185a91; }"
                          "QPushButton:disabled { background: #9e9e9e; }");
    connect(button, &QPushButton::clicked, this, [this] { didTappedContinue(); });
    continueButton = button;
    layout->addWidget(button, 0, Qt::AlignHCenter);
    // The bar is built last, after containerView is set, so it goes into the container's grid.
    progressBar();
}

void GoodLuckExamVC::showControls(bool shown) {
    // Null QPointers are skipped. The bar shows whenever the controls are hidden, and the other
    // way round.
    for (QWidget* w :
         {static_cast<QWidget*>(continueButton.data()), static_cast<QWidget*>(labelTitle_.data()),
          static_cast<QWidget*>(paragraphLabel.data())})
        if (w) w->setVisible(shown);
    progressBar()->setVisible(!shown);
}

void GoodLuckExamVC::didTappedContinue() {
    showControls(false);
    host_.prepareReferenceFace();
    QPointer<GoodLuckExamVC> self(this);
    // The settings request is repeated until it succeeds. The answer is dropped if the screen has
    // gone in the meantime.
    Network::sendUntilSuccess(Network::request(Router::Exam::getTeamURLNew),
                              [self](const nlohmann::json& answer) {
                                  if (self) self->settingsAnswered(answer);
                              });
}

void GoodLuckExamVC::settingsAnswered(const nlohmann::json& answer) {
    QPointer<GoodLuckExamVC> self(this);
    // After an alert the controls come back, so that Continue can be tried again.
    auto alert = [self](const QString& message) {
        ui::showStandardAlert(self, std::nullopt, message, [self] {
            if (self) self->showControls(true);
        });
    };
    // A non-object answer leaves the bar showing until the alert's handler restores the controls.
    // The event must already exist before the update is applied, and an update error is shown with
    // its description.
    if (!answer.is_object()) return alert("Unknown error!");
    progressBar()->hide();
    if (!Response::shared().hasEvent()) return alert("Unknown error!");
    if (std::optional<AppError> error = Response::shared().update(answer))
        return alert(error->localizedDescription());

    EntryHost* host = &host_;
    // checkScreen reads the mobile flag before the check screen is shown and, for a mobile event,
    // opens companion pairing after it.
    auto checkScreen = [host, self] {
        if (!self) return;
        const bool mobile = Response::shared().hasEvent() && Response::shared().event().mobile;
        EntrySteps::showCheckScreen(*host, self);
        if (mobile) host->showCompanionPairing();
    };
    // The watch service is started with checkScreen as its continuation, so the check screen comes
    // after it.
    auto watchService = [host, self, checkScreen] {
        if (!self) return;
        host->startWatchService(self, checkScreen);
    };
    // removeNotice hides the notice container and Continue; the recording-program gate decides
    // when to call it.
    auto removeNotice = [self] {
        if (!self) return;
        if (self->containerView) self->containerView->hide();
        if (self->continueButton) self->continueButton->hide();
    };
    EntrySteps::recordingProgramGate(*host, this, removeNotice, [self, watchService] {
        if (!self) return;
        // The exam-start notice is sent until it succeeds and its answer is ignored; the chain
        // does not wait for it.
        Network::sendUntilSuccess(Network::request(Router::Exam::receivedExamStart),
                                  [](const nlohmann::json&) {});
        // With a brand, Continue is disabled and the brand presentation runs before the watch
        // service; otherwise the watch service starts directly.
        if (Response::shared().event().brand) {
            if (self->continueButton) self->continueButton->setEnabled(false);
            EntrySteps::brandPresentation(watchService);
        } else {
            watchService();
        }
    });
}

}  // namespace zelvan
