/*
 * Builds the login screen and runs the student's way from it to the check screen. LoginView lays
 * out the form, an error line, an indeterminate progress bar and the trial-code box. LoginVC
 * connects the button and the name field's Return key to didTappedLogin, which checks both fields,
 * hides the form and sends the registration with Network::sendUntilSuccess. answered either shows
 * the server's error and restores the form, or stores the event in Response::shared() and calls
 * completion. completion chains the recording-program gate, the brand presentation, the watch
 * service and the check screen, and every step first checks a QPointer to the window.
 */
#include "server/LoginVC.h"

#include "core/GlobalConstants.h"
#include "core/LocalStore.h"
#include "core/Logger.h"
#include "server/EntrySteps.h"
#include "server/Network.h"
#include "server/Response.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>

namespace zelvan {

// ------------------------------------------------------------------ LoginView

LoginView::LoginView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(8);

    logoView = new QLabel(this);
    // The pixmap is set only when the image loads; a null image leaves the label empty but still
    // in the layout.
    const QPixmap logo = ui::appImage("logo");
    if (!logo.isNull())
        logoView->setPixmap(logo.scaled(110, 110, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logoView->setAlignment(Qt::AlignCenter);
    logoView->setAccessibleName("Zelvan logo");

    welcomeLabel = new QLabel("Good Luck on your Exam!", this);
    QFont bold(GlobalConstants::Font::regular);
    bold.setBold(true);
    bold.setPointSize(18);
    welcomeLabel->setFont(bold);
    welcomeLabel->setAlignment(Qt::AlignCenter);
    taglineLabel = new QLabel("A Proctoring System Powered by Artificial Intelligence!", this);
    taglineLabel->setAlignment(Qt::AlignCenter);
    versionLabel = new QLabel("version " + GlobalConstants::appVersion(), this);
    QFont small(GlobalConstants::Font::regular);
    small.setPointSize(10);
    versionLabel->setFont(small);
    versionLabel->setAlignment(Qt::AlignCenter);

    textFieldContainer = new QWidget(this);
    auto* fields = new QVBoxLayout(textFieldContainer);
    fields->setContentsMargins(0, 0, 0, 0);
    textFieldUserName = new QLineEdit(textFieldContainer);
    textFieldUserName->setPlaceholderText("Enter your Event Code");
    textFieldUserName->setAccessibleName("Enter your Event Code");
    textFieldPassword = new QLineEdit(textFieldContainer);
    textFieldPassword->setPlaceholderText("Enter password");
    textFieldPassword->setAccessibleName("Enter password");
    textFieldPassword->setEchoMode(QLineEdit::Password);
    textFieldPassword->hide();
    textFieldEventName = new QLineEdit(textFieldContainer);
    textFieldEventName->setPlaceholderText("Enter your Email, ID or Name");
    textFieldEventName->setAccessibleName("Enter your Email, ID or Name");
    // Each field gets a minimum of 320 by 30, so the container placed with AlignCenter does not
    // shrink to the fields' small size hints.
    for (QLineEdit* f : {textFieldUserName, textFieldPassword, textFieldEventName}) {
        f->setMinimumWidth(320);
        f->setMinimumHeight(30);
        fields->addWidget(f);
    }

    labelError = new QLabel(this);
    // Plain text, so a message from the server is shown as it came and never read as rich text.
    labelError->setTextFormat(Qt::PlainText);
    labelError->setAlignment(Qt::AlignCenter);
    labelError->setStyleSheet("color: #c62828;");
    labelError->setAccessibleName("Login error");
    labelError->hide();
    // A height of zero keeps the hidden error line from taking room until an error calls
    // setErrorSpace(18).
    setErrorSpace(0);

    buttonLogin = new QPushButton("Login", this);
    buttonLogin->setAccessibleName("Login");
    buttonLogin->setMinimumSize(138, 36);
    buttonLogin->setDefault(true);
    buttonLogin->setStyleSheet("QPushButton { background: #1f6fb2; color: white; border-radius: 6px; }"
                               "QPushButton:pressed { background: #185a91; }");

    progerssBar = new QProgressBar(this);
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    progerssBar->setRange(0, 0);
    progerssBar->setTextVisible(false);
    progerssBar->setFixedWidth(200);
    progerssBar->setAccessibleName("Logging in");
    progerssBar->hide();

    trialCodeBox = new QFrame(this);
    trialCodeBox->setObjectName("trialCodeBox");
    trialCodeBox->setStyleSheet("#trialCodeBox { border: 1px solid #9e9e9e; border-radius: 8px; }");
    auto* box = new QHBoxLayout(trialCodeBox);
    const QString lead = QStringLiteral("Use this event code for trial exam:");
    trialCodeLabel = new QLabel(lead + QLatin1Char(' ') + trialEventCode, trialCodeBox);
    trialCodeLabel->setTextFormat(Qt::PlainText);
    trialCodeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    trialCodeLabel->setAlignment(Qt::AlignCenter);
    trialCodeLabel->setWordWrap(true);
    QFont system;
    system.setPointSize(11);
    trialCodeLabel->setFont(system);
    // A wrapping label in a centred box is otherwise laid out at a narrow width of its own choice,
    // with less height than its lines need. Its width is fixed: the whole text on one line when
    // that fits the window, else two lines (the lead, then the code), never more; its height is
    // what that width needs.
    const QFontMetrics metrics(system);
    // The 4 points are slack over the measured text. For example, a whole text of 606 gives 610,
    // which is over 560; a lead of 300 and a code of 250 then give a width of 304, and the label
    // wraps into its two lines.
    const int oneLine = metrics.horizontalAdvance(trialCodeLabel->text()) + 4;
    const int twoLines = std::max(metrics.horizontalAdvance(lead), metrics.horizontalAdvance(trialEventCode)) + 4;
    trialCodeLabel->setFixedWidth(oneLine <= trialCodeMaxWidth ? oneLine : twoLines);
    // The height is asked for at the width just fixed, so that both wrapped lines fit.
    trialCodeLabel->setMinimumHeight(trialCodeLabel->heightForWidth(trialCodeLabel->width()));
    box->addWidget(trialCodeLabel);

    // Each label's accessible name is its own text at this point; later setText calls do not
    // update it.
    for (QLabel* l : {welcomeLabel, taglineLabel, versionLabel}) {
        l->setTextFormat(Qt::PlainText);
        l->setAccessibleName(l->text());
    }
    layout->addWidget(logoView);
    layout->addWidget(welcomeLabel);
    layout->addWidget(taglineLabel);
    layout->addWidget(versionLabel);
    // The centred widgets keep their own widths instead of stretching across the window.
    layout->addWidget(textFieldContainer, 0, Qt::AlignCenter);
    layout->addWidget(labelError);
    layout->addWidget(buttonLogin, 0, Qt::AlignCenter);
    layout->addWidget(progerssBar, 0, Qt::AlignCenter);
    layout->addWidget(trialCodeBox, 0, Qt::AlignCenter);
}

// The password field and the tagline are hidden on every call. Only when isEvent is set are the
// name field and the trial box shown and the welcome text reset; otherwise those widgets keep
// their state.
void LoginView::applyIsEvent() {
    textFieldPassword->setVisible(false);
    taglineLabel->setVisible(false);
    if (isEvent) {
        textFieldEventName->setVisible(true);
        trialCodeBox->setVisible(true);
        welcomeLabel->setText("Good Luck on your Exam!");
    }
}

// The height is stored as well as applied, so it can be read back from constrainLabelErrorSpace.
void LoginView::setErrorSpace(int height) {
    constrainLabelErrorSpace = height;
    labelError->setFixedHeight(height);
}

void LoginView::setBusy(bool busy) {
    // busy hides the form and shows the progress bar; not busy reverses that. The tagline stays
    // hidden either way. The error line is hidden only when going busy, so callers that leave busy
    // mode show it themselves.
    for (QWidget* w : {static_cast<QWidget*>(logoView), static_cast<QWidget*>(versionLabel),
                       static_cast<QWidget*>(welcomeLabel), textFieldContainer,
                       static_cast<QWidget*>(buttonLogin), static_cast<QWidget*>(trialCodeBox)})
        w->setVisible(!busy);
    taglineLabel->hide();
    if (busy) labelError->hide();
    progerssBar->setVisible(busy);
}

// -------------------------------------------------------------------- LoginVC

LoginVC::LoginVC(EntryHost& host, std::optional<QString> id, std::optional<QString> studentName,
                 QWidget* parent)
    : ui::ExamWindow("Zelvan", parent), eventId(std::move(id)), name(std::move(studentName)), host_(host) {
    // No margins, so the login view fills the window; replaceLoginView later sets them to 16.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(loginView());
    loadView();
}

// The view is created on the first call and its signals are connected once, so every other method
// can call this freely.
LoginView* LoginVC::loginView() {
    if (!loginView_) {
        loginView_ = new LoginView(this);
        // Return in the name field also logs in; Return in the code field does not.
        connect(loginView_->buttonLogin, &QPushButton::clicked, this, [this] { didTappedLogin(); });
        connect(loginView_->textFieldEventName, &QLineEdit::returnPressed, this,
                [this] { didTappedLogin(); });
    }
    return loginView_;
}

// The event mode is set before fillFields, so the name field is shown before it is filled or
// cleared.
void LoginVC::setUp() {
    LoginView* v = loginView();
    v->isEvent = true;
    v->applyIsEvent();
    fillFields();
}

void LoginVC::fillFields() {
    LoginView* v = loginView();
    // A given value fills the field, disables it and greys it: the base takes the button colour
    // and the text takes the placeholder colour. An absent value only leaves the field enabled.
    auto fix = [](QLineEdit* field, const std::optional<QString>& value) {
        field->setEnabled(!value);
        if (!value) return;
        field->setText(*value);
        QPalette p = field->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        p.setColor(QPalette::Text, p.color(QPalette::PlaceholderText));
        field->setPalette(p);
    };
    codeGiven_ = eventId.has_value();
    nameGiven_ = name.has_value();
    fix(v->textFieldUserName, eventId);
    fix(v->textFieldEventName, name);
    // With no name given, the name field is emptied, while the code field keeps whatever it holds.
    if (!name) v->textFieldEventName->clear();
}

void LoginVC::didTappedLogin() {
    LoginView* v = loginView();
    // The progress bar is the only in-flight flag: setBusy(true) shows it, and here only
    // showServerError hides it again, so taps and Return presses in between do nothing.
    if (v->progerssBar->isVisible()) return;  // a request is on its way
    v->labelError->clear();
    v->setErrorSpace(0);
    // Both values are trimmed, so "  " counts as empty. The code is checked first: with both
    // fields empty, only "Event code cannot be empty!" is shown.
    const QString code = v->textFieldUserName->text().trimmed();
    const QString studentName = v->textFieldEventName->text().trimmed();
    std::optional<QString> error;
    if (code.isEmpty()) error = QStringLiteral("Event code cannot be empty!");
    else if (studentName.isEmpty()) error = QStringLiteral("Name cannot be empty!");
    if (error) {
        v->setBusy(false);
        v->labelError->setText(*error);
        v->labelError->show();
        v->setErrorSpace(18);
        return;
    }
    // The values are captured by value below, so answered sees what was sent even if the fields
    // change meanwhile.
    HTTPBody::Parameters parameters{{"e_code", code}, {"s_name", studentName}};
    v->setBusy(true);
    // sendUntilSuccess keeps retrying until an answer arrives, so the callback can come much
    // later, after this window is gone.
    QPointer<LoginVC> self(this);
    Network::sendUntilSuccess(Network::request(Router::Account::addNotRegStudent(parameters)),
                              [self, code, studentName](const nlohmann::json& answer) {
                                  // The window went away meanwhile: the answer is dropped.
                                  if (self) self->answered(answer, code, studentName);
                              });
}

void LoginVC::answered(const nlohmann::json& answer, const QString& code, const QString& studentName) {
    // read yields either an AppError or an Event. On an error nothing is stored and the form comes
    // back.
    auto read = Response::Event::read(answer, code, studentName);
    if (const AppError* error = std::get_if<AppError>(&read)) {
        showServerError(error->localizedDescription());
        return;
    }
    // The event is stored before completion because handOver reads Response::shared().event()
    // later.
    Response::shared()._event = std::get<Response::Event>(std::move(read));
    completion(code, studentName);
}

void LoginVC::showServerError(const QString& message) {
    LoginView* v = loginView();
    v->setBusy(false);
    // All three fields are emptied and get the default palette back, which undoes the grey that
    // fill applied.
    for (QLineEdit* f : {v->textFieldUserName, v->textFieldPassword, v->textFieldEventName}) {
        f->clear();
        // An emptied field the student cannot type in would end the road here.
        f->setEnabled(true);
        f->setPalette(QPalette());
    }
    v->labelError->setText(message);
    v->labelError->show();
    v->setErrorSpace(18);
}

void LoginVC::completion(const QString& code, const QString& studentName) {
    // host_ is a reference member. Each lambda uses host only after it finds self still alive.
    EntryHost* host = &host_;
    host->prepareReferenceFace();
    // The reference photo download starts here, and its result is ignored at this point.
    Network::shared().downloadProfileImage([](const QImage&) {});
    QPointer<LoginVC> self(this);
    auto handOver = [host, self, code, studentName] {
        if (!self) return;
        // hasEvent is checked before event() is read. The companion pairing comes before the
        // stored code and name and before the check screen.
        if (Response::shared().hasEvent() && Response::shared().event().mobile) host->showCompanionPairing();
        LocalStore::set(QVariant(code), LocalStore::eventCodeKey);
        LocalStore::set(QVariant(studentName), LocalStore::eventUserNameKey);
        EntrySteps::showCheckScreen(*host, self);
    };
    auto watchService = [host, self, handOver] {
        if (!self) return;
        host->startWatchService(self, handOver);
    };
    // The view is only hidden here; replaceLoginView removes and deletes it.
    auto removeLoginView = [self] {
        if (self && self->loginView_) self->loginView_->hide();
    };
    // The chain runs gate, then brandPresentation with watchService, then startWatchService with
    // handOver, and handOver shows the check screen. Each later step runs only if the gate calls
    // its continuation.
    EntrySteps::recordingProgramGate(*host, this, removeLoginView, [self, watchService] {
        if (self) EntrySteps::brandPresentation(watchService);
    });
}

// The view is taken out of the layout before deleteLater, and deletion waits for the event loop. A
// call made from one of the view's own signal handlers therefore does not destroy it mid-call.
void LoginVC::replaceLoginView(QWidget* view) {
    if (loginView_) {
        layout()->removeWidget(loginView_);
        loginView_->hide();
        loginView_->deleteLater();
        loginView_ = nullptr;
    }
    layout()->setContentsMargins(16, 16, 16, 16);
    layout()->addWidget(view);
    view->show();
}

}  // namespace zelvan
