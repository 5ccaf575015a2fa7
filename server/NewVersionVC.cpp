/*
 * Shows a window announcing a newer release with a logo, a message and a Download button. Pressing
 * the button opens downloadAddress() through the opener, then closes the window. Once the window
 * appears, allowClosing turns off the host window's quit warning, checking again every 300 ms
 * until a host window exists.
 */
#include "server/NewVersionVC.h"

#include "core/GlobalConstants.h"
#include "core/Scheduler.h"

#include <QDesktopServices>
#include <QVBoxLayout>

namespace zelvan {

using namespace std::chrono_literals;

NewVersionVC::NewVersionVC(std::optional<Version> v, OpenURL openURL, QWidget* parent)
    : ui::ExamWindow("Zelvan", parent), version(v), openURL_(std::move(openURL)) {
    // With no opener given, the desktop's URL handler is used, so an opener can be injected while
    // the button never needs a null check.
    if (!openURL_) openURL_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* logo = new QLabel(this);
    const QPixmap picture = ui::appImage("logo");
    if (!picture.isNull())
        logo->setPixmap(picture.scaled(120, 120, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setAlignment(Qt::AlignCenter);
    layout->addWidget(logo);
    message = new QLabel(this);
    // Plain text, so a release string from the server is shown literally and is not read as rich
    // text.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    QFont font(GlobalConstants::Font::regular);
    font.setPointSize(15);
    message->setFont(font);
    message->setText(version ? QStringLiteral("A new version of Zelvan (release %1) is available.\n"
                                              "Please download and install it to take your exam.")
                                   .arg(version->version)
                             : QStringLiteral("A new version of Zelvan is available.\n"
                                              "Please download and install it to take your exam."));
    message->setAccessibleName("New version message");
    layout->addWidget(message);
    downloadButton = new QPushButton("Download", this);
    downloadButton->setAccessibleName("Download");
    downloadButton->setMinimumSize(138, 40);
    layout->addWidget(downloadButton, 0, Qt::AlignCenter);
    connect(downloadButton, &QPushButton::clicked, this, [this] { actionDownload(); });
}

QUrl NewVersionVC::downloadAddress() const {
    if (version) {
        const QUrl link(version->link, QUrl::StrictMode);
        const QString scheme = link.scheme().toLower();
        if (link.isValid() && !link.host().isEmpty() && (scheme == "http" || scheme == "https")) return link;
    }
    return QUrl(Settings::downloadPage());
}

void NewVersionVC::actionDownload() {
    openURL_(downloadAddress());
    closeWindow(false);
}

void NewVersionVC::viewDidAppear() {
    ui::ExamWindow::viewDidAppear();
    allowClosing();
}

// The window may always be closed: no quit question.
void NewVersionVC::allowClosing() {
    if (ui::Window* w = hostWindow()) {
        w->warningAlert = false;
        return;
    }
    // If the window is destroyed before a host window appears, the scheduled call finds self null
    // and stops rescheduling.
    QPointer<NewVersionVC> self(this);
    Scheduler::shared().after(300ms, [self] {
        if (self) self->allowClosing();
    });
}

}  // namespace zelvan
