#pragma once
// The login screen: the student types an event code and a name (an invitation link fills and
// fixes them), the server registers the student for the event and answers with the event
// record; then the recording-program gate, the brand presentation, the watch service, the
// companion window and the pre-exam check screen follow.

#include "ui/Window.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <nlohmann/json.hpp>
#include <optional>

namespace zelvan {

class EntryHost;

class LoginView : public QWidget {
    Q_OBJECT
public:
    explicit LoginView(QWidget* parent = nullptr);

    bool isEvent = false;
    QPushButton* buttonLogin = nullptr;
    QLineEdit* textFieldUserName = nullptr;
    QLineEdit* textFieldPassword = nullptr;
    QLineEdit* textFieldEventName = nullptr;
    QProgressBar* progerssBar = nullptr;
    QWidget* textFieldContainer = nullptr;
    QLabel* labelError = nullptr;
    int constrainLabelErrorSpace = 0;  // height of the error line: 0 or 18
    QLabel* logoView = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* welcomeLabel = nullptr;
    QLabel* taglineLabel = nullptr;
    QFrame* trialCodeBox = nullptr;
    QLabel* trialCodeLabel = nullptr;

    void applyIsEvent();
    void setBusy(bool busy);
    void setErrorSpace(int height);

    static constexpr const char* trialEventCode = "5D2E7B0C41F3A98E6C07B2D";
    // The widest the trial code's text may be: the login window (703 points) less its margins.
    static constexpr int trialCodeMaxWidth = 560;
};

class LoginVC : public ui::ExamWindow {
    Q_OBJECT
public:
    // host: what the screen hands on once the student is registered.
    explicit LoginVC(EntryHost& host, std::optional<QString> eventId = std::nullopt,
                     std::optional<QString> name = std::nullopt, QWidget* parent = nullptr);

    const std::optional<QString> eventId;
    const std::optional<QString> name;
    LoginView* loginView();

    void didTappedLogin();
    // Puts the given view in place of the login view, inset by 16 on every side.
    void replaceLoginView(QWidget* view);

protected:
    void setUp() override;

private:
    void fillFields();
    void answered(const nlohmann::json& answer, const QString& code, const QString& studentName);
    void showServerError(const QString& message);
    void completion(const QString& code, const QString& studentName);

    EntryHost& host_;
    QPointer<LoginView> loginView_;
    // What the fields were given by an invitation link: they are enabled again after an error.
    bool codeGiven_ = false;
    bool nameGiven_ = false;
};

}  // namespace zelvan
