#pragma once
// Chat with the instructor and instructor notices: the chat history, the messenger window with
// its bubble rows, the instructor-notice window and the notification window.

#include "messaging/MQTT.h"
#include "server/Router.h"
#include "ui/Window.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QString>
#include <functional>
#include <optional>
#include <vector>


namespace zelvan {

class Chat {
public:
    struct Message {
        QString message;
        QString date;  // "H:m:s", unpadded
        bool isMe = false;
    };

    static Chat& shared();
    // The application's services install the process's one instance (nullptr uninstalls it);
    // without one, shared() makes a built-in instance on first use.
    static void setShared(Chat* instance);
    // The chat requests go out through this sender; done(false) after the last failed attempt.
    // Without one: Network::sendWithRetries on the route, answers ignored.
    using Sender = std::function<void(const Router::Chat& route, std::function<void(bool)> done)>;
    explicit Chat(Sender sender = nullptr) : sender_(std::move(sender)) {}
    ~Chat();  // closes the messenger, notice and notification windows
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    const std::vector<Message>& messages() const { return messages_; }
    // Appends, then tells an existing messenger screen that a row was added.
    void append(const Message& message);

    // Sends a chat request through the sender.
    void send(const Router::Chat& route, std::function<void(bool)> done = nullptr);

private:
    Sender sender_;
    std::vector<Message> messages_;
};

// One chat row: date above a bubble; own messages on the right with the student's avatar.
class MessageBubbleCell : public QWidget {
    Q_OBJECT
public:
    explicit MessageBubbleCell(QWidget* parent = nullptr);
    void configure(const Chat::Message& message);
    QLabel* textLabel() const { return text_; }
    QLabel* dateLabel() const { return date_; }
    QWidget* bubble() const { return bubble_; }
    QLabel* avatar() const { return avatar_; }

private:
    QPointer<QLabel> date_;
    QPointer<QWidget> bubble_;
    QPointer<QLabel> text_;
    QPointer<QLabel> avatar_;
};

class MessangerVC : public ui::ExamWindow {
    Q_OBJECT
public:
    MessangerVC();

    const double minMessageHeight = 20;
    const double maxMessageHeight = 80;
    const double bottomBarBaseHeight = 66;
    std::optional<double> messageHeightConstraint;
    std::optional<double> bottomBarHeightConstraint;

    QAbstractScrollArea* scrollView() const;
    QTableWidget* tableView() const { return tableView_; }
    QFrame* separator() const { return separator_; }
    QWidget* bottomBar() const { return bottomBar_; }
    QTextEdit* messageTextView() const { return messageTextView_; }
    QLabel* placeholderLabel() const { return placeholderLabel_; }
    QLabel* sentLabel() const { return sentLabel_; }
    QPushButton* sendButton() const { return sendButton_; }

    void actionSendMessage();
    // A row was added to the chat history (called by Chat::append).
    void rowAdded(bool isMe);
    void recomputeInputHeight();

    // Row height for a message text in a table of the given width.
    static int rowHeight(const QString& text, double tableWidth);
    static double textWidth(double tableWidth) { return std::min(tableWidth * 0.65, 320.0) - 24; }

protected:
    void setUp() override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutViews();
    void reloadTable();
    void fillRow(int row);
    void scrollToEnd();

    QPointer<QTableWidget> tableView_;
    QPointer<QFrame> separator_;
    QPointer<QWidget> bottomBar_;
    QPointer<QTextEdit> messageTextView_;
    QPointer<QLabel> placeholderLabel_;
    QPointer<QLabel> sentLabel_;
    QPointer<QPushButton> sendButton_;
};

class NotificationFromInstructorVC : public ui::ExamWindow {
    Q_OBJECT
public:
    NotificationFromInstructorVC();
    QPointer<QLabel> labelMessage;
    std::optional<QString> message;
    void setMessage(std::optional<QString> text);
    void actionOk();
    QPushButton* okButton() const { return ok_; }

protected:
    void setUp() override;

private:
    QPointer<QPushButton> ok_;
};

class NotificationVC : public ui::ExamWindow {
    Q_OBJECT
public:
    NotificationVC();
    void actionOk();
    QPushButton* okButton() const { return ok_; }
    QLabel* textLabel() const { return text_; }

protected:
    void setUp() override;

private:
    QPointer<QPushButton> ok_;
    QPointer<QLabel> text_;
};

namespace Messenger {
// The messenger window: made on first use, then shown again.
MessangerVC* show();
ui::WindowController* controller();  // absent before the first show
}  // namespace Messenger

namespace InstructorNotice {
NotificationFromInstructorVC* show();
ui::WindowController* controller();
}  // namespace InstructorNotice

namespace NotificationWindow {
NotificationVC* show();
ui::WindowController* controller();
}  // namespace NotificationWindow

// What the exam screen does with an instructor message while the exam runs: a private chat goes
// to the messenger, a public or warning text to the instructor-notice window. Returns whether
// the message was one of these.
bool handleInstructorMessage(const MQTT::Message& message);

}  // namespace zelvan
