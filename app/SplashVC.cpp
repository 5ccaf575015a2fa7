/*
 * Builds the splash screen's centred logo and labels and runs its start sequence. A screen whose
 * identifier is "splash" uses a preset version or asks the road for one. It then either swaps in
 * the new-version screen or, a second later, checks connectivity and shows the login screen. When
 * offline, an error screen takes its place and polls every second until the machine is online.
 * SystemErrorVC reuses the same labels for an error title and message.
 */
#include "SplashVC.h"

#include "core/GlobalConstants.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "platform/Connectivity.h"

#include <QVBoxLayout>

namespace zelvan {

using namespace std::chrono_literals;

// Built on the first call and shared by every SystemErrorVC that takes the default road, so its
// built-in answers lead nowhere.
SplashRoad& SplashRoad::none() {
    static SplashRoad road;
    return road;
}

SplashVC::SplashVC(SplashRoad& road, const QString& title, QWidget* parent)
    : ui::ExamWindow(title, parent), road_(road) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    logo_ = new QLabel(this);
    QPixmap logo = ui::appImage("logo");
    if (!logo.isNull()) logo_->setPixmap(logo.scaled(140, 140, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo_->setAlignment(Qt::AlignCenter);
    welcome_ = new QLabel("Welcome to Zelvan", this);
    QFont bold(GlobalConstants::Font::regular);
    bold.setBold(true);
    bold.setPointSize(22);
    welcome_->setFont(bold);
    welcome_->setStyleSheet("color: #1f6fb2;");  // the "Theme" colour
    welcome_->setAlignment(Qt::AlignCenter);
    tagLine_ = new QLabel("A Proctoring System Powered by Artificial Intelligence!", this);
    QFont tag(GlobalConstants::Font::regular);
    tag.setPointSize(16);
    tagLine_->setFont(tag);
    tagLine_->setAlignment(Qt::AlignCenter);
    versionLabel_ = new QLabel("version " + GlobalConstants::appVersion(), this);
    QFont small(GlobalConstants::Font::regular);
    small.setPointSize(10);
    versionLabel_->setFont(small);
    versionLabel_->setAlignment(Qt::AlignCenter);
    // Plain text keeps a title or message passed to SystemErrorVC from being read as rich text.
    for (QLabel* l : {logo_, welcome_, tagLine_, versionLabel_}) {
        l->setTextFormat(Qt::PlainText);
        layout->addWidget(l);
    }
}

void SplashVC::firstAppearance() {
    ui::ExamWindow::firstAppearance();
    // Any other identifier shows the labels only and runs no check.
    if (identifier != "splash") return;
    // A version set before the first appearance skips the road's check.
    if (version) {
        proceed(version);
        return;
    }
    // The road may answer after the screen is destroyed; the QPointer then reads null and the
    // answer is dropped.
    QPointer<SplashVC> self(this);
    road_.checkVersion([self](std::optional<NewVersion> v) {
        if (self) self->proceed(v);
    });
}

void SplashVC::proceed(std::optional<NewVersion> v) {
    if (v) {
        // A null screen, as from the built-in road, leaves the splash in place and only logs the
        // version.
        if (ui::ViewController* next = road_.makeNewVersionScreen(*v)) {
            next->identifier = "NewVersionVC";
            replaceContent(next);
            return;
        }
        ZLOG("New version " + QString::number(v->version) + " available at " + v->link);
        return;
    }
    QPointer<SplashVC> self(this);
    Scheduler::shared().after(1000ms, [self] {
        if (self) self->connectivityStep();
    });
}

void SplashVC::connectivityStep() {
    if (platform::Connectivity::isOnline()) {
        showLogin();
        return;
    }
    auto* error =
        new SystemErrorVC("Connection Failed", "Check Your Internet Connection and Try again later", road_);
    replaceContent(error);
    // The id is shared through a pointer because it is known only after every() returns, and the
    // callback needs it to cancel itself.
    auto id = std::make_shared<TimerId>(0);
    QPointer<SystemErrorVC> err(error);
    *id = Scheduler::shared().every(1000ms, [err, id] {
        // Once the error screen is gone, the repeating timer cancels itself instead of firing on.
        if (!err) {
            Scheduler::shared().cancel(*id);
            return;
        }
        if (!platform::Connectivity::isOnline()) return;
        Scheduler::shared().cancel(*id);
        err->showLogin();
    });
}

void SplashVC::showLogin() {
    // A null login screen leaves the current content unchanged.
    if (ui::ViewController* login = road_.makeLoginScreen()) {
        login->identifier = "login";
        replaceContent(login);
    }
}

SystemErrorVC::SystemErrorVC(const QString& title, const QString& msg, SplashRoad& road, QWidget* parent)
    : SplashVC(road, "Zelvan", parent), errorTitle(title), message(msg) {
    welcome_->setText(errorTitle);
    tagLine_->setText(message);
    tagLine_->setWordWrap(true);
}

// Calling only the window's base step keeps the error screen from running the version and
// connectivity sequence again.
void SystemErrorVC::firstAppearance() { ui::ExamWindow::firstAppearance(); }

}  // namespace zelvan
