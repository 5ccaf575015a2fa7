// Companion pairing, the messenger, and the instructor notices in real windows (offscreen).

#include "BrokerFixture.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "core/Scheduler.h"
#include "messaging/Chat.h"
#include "messaging/Pairing.h"
#include "server/Response.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;
using RT = Response::ClosetEvent::RecordingType;

namespace {

// setEvent replaces the shared Response event and its eventType. The pairing code and the
// companion screens read these when they are built, so a later call changes what the next
// showPairing shows.
void setEvent(qint64 code, const QString& eventCode, const QString& name, RT recording, int eventType) {
    Response::Event e;
    e.studentCode = code;
    e.eventCode = eventCode;
    e.studentName = name;
    e.recordingType = recording;
    // The whole Event is replaced, so any field not set above takes its default value.
    Response::shared()._event = e;
    Response::shared().eventType = eventType;
}

// What an outside QR reader makes of the picture (zbarimg), or an empty text.
QString readBack(const QImage& image) {
    // The temporary directory and the PNG are removed when dir leaves scope, which happens after
    // zbarimg has finished.
    QTemporaryDir dir;
    QString path = dir.filePath("qr.png");
    image.save(path);
    QProcess zbar;
    // With --raw, zbarimg prints only the decoded text, and -q drops its scan summary. If the
    // process cannot start or does not finish within 20 s, nothing is read, the result is empty,
    // and the comparison with the code fails.
    zbar.start("zbarimg", {"--raw", "-q", path});
    zbar.waitForFinished(20000);
    QString out = QString::fromUtf8(zbar.readAllStandardOutput());
    // Only the single line break that zbarimg appends is removed, so the text can be compared
    // exactly with what was encoded.
    if (out.endsWith('\n')) out.chop(1);
    return out;
}

// This scans every top-level widget instead of trusting the Companion or Messenger slots, so it
// also finds a stale window that is still visible. Hidden windows and widgets that are not
// ui::Window are skipped.
std::vector<ui::Window*> visibleWindowsWith(const std::function<bool(ui::ViewController*)>& pred) {
    std::vector<ui::Window*> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<ui::Window*>(w);
        if (window && window->isVisible() && pred(window->contentViewController())) out.push_back(window);
    }
    return out;
}

// Each test runs on a virtual clock installed as the shared scheduler. It starts with a known
// event (student 1042, EVT7, full recording, type 1) and a fresh Chat.
class MessagingWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&clock);
        setEvent(1042, "EVT7", "Test Student", RT::full, 1);
        // The hook replaces the real send: each route is recorded in sent, and a completion
        // callback is kept only when one is given, so a test can finish a send later with success
        // or failure.
        test::fresh<Chat>([this](const Router::Chat& route, std::function<void(bool)> done) {
            sent.push_back(route);
            if (done) pendingDone.push_back(done);
        });
    }
    // Companion windows are closed before anything else. settle then runs the deletions and timers
    // that closing queued, while the clock is still installed. Response is reset and the scheduler
    // detached only after that.
    void TearDown() override {
        Companion::closeAll();
        test::fresh<Chat>();
        settle();
        test::fresh<Response>();
        Scheduler::setShared(nullptr);
    }
    // Runs what the windows and the clock have queued so far.
    void settle() { test::settle(&clock); }
    // Counting by kind lets a test check how many routes of one kind went out without depending on
    // their order.
    int count(Router::Chat::Kind kind) const {
        return static_cast<int>(std::count_if(sent.begin(), sent.end(), [kind](const Router::Chat& r) { return r.kind == kind; }));
    }
    // Only a KeyPress carrying "\r" is sent, delivered straight to the widget. The messenger has
    // to handle it as a send, or QTextEdit would insert a line break.
    void pressReturn(QWidget* target) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QApplication::sendEvent(target, &press);
    }

    VirtualScheduler clock;
    std::vector<Router::Chat> sent;
    // The completion callbacks are kept in the order the sends happened, so index 0 belongs to the
    // first message sent.
    std::vector<std::function<void(bool)>> pendingDone;
};

// ------------------------------------------------------------------------------- pairing

TEST_F(MessagingWindowsTest, PairingCodeFields) {
    // The fields are "Zelvan", student code, event code, name, recording type as a number and
    // event type, joined with "@#@". The expected recording numbers are full 2, last5Minutes 1 and
    // none 0.
    EXPECT_EQ(Pairing::pairingCode(), "Zelvan@#@1042@#@EVT7@#@Test Student@#@2@#@1");
    EXPECT_EQ(Pairing::pairingCode(7, "A", "B", RT::none, 3), "Zelvan@#@7@#@A@#@B@#@0@#@3");
    EXPECT_EQ(Pairing::pairingCode(7, "A", "B", RT::last5Minutes, 1), "Zelvan@#@7@#@A@#@B@#@1@#@1");
    // Nothing is escaped, not even the separator.
    EXPECT_EQ(Pairing::pairingCode(7, "A@#@B", "C", RT::none, 1), "Zelvan@#@7@#@A@#@B@#@C@#@0@#@1");
}

// Each code is drawn and then read back by an outside decoder. The second text checks that Latin-1
// letters beyond ASCII survive the round trip.
TEST_F(MessagingWindowsTest, QRPictureReadsBackAsThePairingCode) {
    for (const QString& text : {Pairing::pairingCode(), QString("Zelvan@#@5@#@EVT@#@Zoë Ærø@#@0@#@3")}) {
        SCOPED_TRACE(qPrintable(text));
        auto image = Pairing::qrImage(text);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(readBack(*image), text);
        // Black on white, 10 x 10 pixels per module, square.
        EXPECT_EQ(image->width(), image->height());
        EXPECT_EQ(image->width() % Pairing::pixelsPerModule, 0);
        // q is the width of the quiet zone in pixels. Pixel q-1 is the last pixel of the white
        // border, and q is the first pixel of the top-left finder pattern.
        const int q = Pairing::quietZoneModules * Pairing::pixelsPerModule;
        EXPECT_EQ(image->pixelColor(q - 1, q - 1), QColor(Qt::white));
        // The finder pattern is 7 modules wide, so at 10 pixels per module its black top row
        // covers offsets 0 to 69: 0 and 9 fall in the first module and 69 in the seventh.
        for (int d : {0, 9, 69}) EXPECT_EQ(image->pixelColor(q + d, q), QColor(Qt::black)) << d;  // finder pattern row
        // Stepping one module diagonally inward lands on the white ring inside the finder pattern.
        EXPECT_EQ(image->pixelColor(q + 10, q + 10), QColor(Qt::white));                          // its white ring
        // The picture is sampled every 7 pixels, which falls at changing positions within the
        // 10-pixel modules. Every sample must be pure black or pure white, so no grey edge pixels
        // are allowed.
        for (int y = 0; y < image->height(); y += 7)
            for (int x = 0; x < image->width(); x += 7) {
                QRgb p = image->pixel(x, y);
                ASSERT_TRUE(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255));
            }
    }
    // A name outside ISO Latin-1 produces no image instead of a wrong one.
    EXPECT_FALSE(Pairing::qrImage("Zelvan@#@5@#@EVT@#@Иван@#@0@#@1").has_value());
}

// Each showPairing builds a new companion window and gets rid of the previous one. The Boolean
// picks the offline texts, and the QR code is drawn again every time.
TEST_F(MessagingWindowsTest, CompanionWindowIsReplacedOnEveryShowAndShowsTheOfflineState) {
    MobileVC* first = Companion::showPairing(false);
    settle();
    // A QPointer becomes null once its MobileVC is deleted, which lets the test check later that
    // the first screen went away.
    QPointer<MobileVC> firstAlive(first);
    EXPECT_EQ(first->hostWindow()->windowTitle(), "Zelvan");
    EXPECT_EQ(first->hostWindow()->windowDelegate(), first);
    EXPECT_FALSE(first->hostWindow()->warningAlert);
    EXPECT_FALSE(first->mobileView()->qrPicture().isNull());
    EXPECT_EQ(readBack(first->mobileView()->qrPicture()), "Zelvan@#@1042@#@EVT7@#@Test Student@#@2@#@1");
    // The normal first line is saved so the test can show that the offline texts do not carry over
    // to a later non-offline show.
    QString normalText = first->mobileView()->textField1->text();

    MobileVC* second = Companion::showPairing(true);
    settle();
    auto isCompanion = [](ui::ViewController* vc) { return qobject_cast<MobileVC*>(vc) != nullptr; };
    auto shown = visibleWindowsWith(isCompanion);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->contentViewController(), second);
    EXPECT_TRUE(firstAlive.isNull());  // the old window went away with its screen
    EXPECT_EQ(second->mobileView()->textField1->text(), "Zelvan Companion App Offline");
    EXPECT_EQ(second->mobileView()->textField2->text(), "Please connect to the internet to continue.");
    EXPECT_TRUE(second->mobileView()->textField3->isHidden());
    EXPECT_FALSE(second->mobileView()->qrPicture().isNull());  // still a fresh code

    // The close button closes the window and empties the slot; the next show is a new window.
    second->mobileView()->buttonCloseWindow->click();
    settle();
    // Closing empties the slot instead of keeping a hidden window, so the next show builds a new
    // one.
    EXPECT_EQ(Companion::companionWindowController(), nullptr);
    EXPECT_TRUE(visibleWindowsWith(isCompanion).empty());
    MobileVC* third = Companion::showPairing(false);
    settle();
    EXPECT_EQ(third->mobileView()->textField1->text(), normalText);
    EXPECT_FALSE(third->mobileView()->textField3->isHidden());

    // A name outside ISO Latin-1 leaves the QR image view empty.
    setEvent(1042, "EVT7", "Иван", RT::full, 1);
    MobileVC* fourth = Companion::showPairing(false);
    EXPECT_TRUE(fourth->mobileView()->qrPicture().isNull());
    // When no image can be made, the label's pixmap is also left empty rather than keeping an old
    // code.
    EXPECT_TRUE(fourth->mobileView()->imageViewQrCode->pixmap().isNull());
}

// Unlike the pairing window, makeConnector returns the existing controller while its window is
// open. Closing the window empties the slot, so the next call builds a new controller.
TEST_F(MessagingWindowsTest, ConnectorWindowIsKeptUntilClosed) {
    MobileConnectorVC* screen = Companion::makeConnector();
    settle();
    EXPECT_EQ(Companion::makeConnector(), screen);
    EXPECT_EQ(screen->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(screen->hostWindow()->windowDelegate(), screen);
    screen->hostWindow()->close();
    settle();
    EXPECT_EQ(Companion::connectorWindowController(), nullptr);
    EXPECT_NE(Companion::makeConnector(), nullptr);
}

// ---------------------------------------------------------------------------------- chat

TEST_F(MessagingWindowsTest, ReturnSendsTheTrimmedTextOnceAndShowsSentFor2Seconds) {
    // Setting up the messenger sends one chatSeen, which becomes sent[0]. That is why the private
    // chat is expected as sent[1].
    MessangerVC* screen = Messenger::show();
    settle();
    EXPECT_EQ(screen->hostWindow()->windowTitle(), "Zelvan - Messenger");
    EXPECT_EQ(count(Router::Chat::Kind::chatSeen), 1);  // on set-up
    // The surrounding spaces and the line break are trimmed before sending, and any text in the
    // box hides the placeholder.
    screen->messageTextView()->setPlainText("   hello  \n");
    EXPECT_TRUE(screen->placeholderLabel()->isHidden());
    // Sending happens synchronously inside the key handler, so the list, table and routes are
    // checked without a settle.
    pressReturn(screen->messageTextView());

    ASSERT_EQ(Chat::shared().messages().size(), 1u);
    EXPECT_EQ(Chat::shared().messages()[0].message, "hello");
    EXPECT_TRUE(Chat::shared().messages()[0].isMe);
    EXPECT_EQ(screen->tableView()->rowCount(), 1);
    auto* cell = qobject_cast<MessageBubbleCell*>(screen->tableView()->cellWidget(0, 0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->textLabel()->text(), "hello");
    EXPECT_NE(cell->avatar(), nullptr);  // own messages carry the avatar
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, Router::Chat::Kind::sendPrivateChat);
    EXPECT_EQ(sent[1].message, "hello");
    EXPECT_EQ(count(Router::Chat::Kind::chatSeen), 1);  // never for own messages
    EXPECT_EQ(screen->messageTextView()->toPlainText(), "");  // no line break inserted
    EXPECT_FALSE(screen->placeholderLabel()->isHidden());
    EXPECT_EQ(screen->sentLabel()->text(), "Sent");
    // On the virtual clock, "Sent" stays for exactly 2 s: it is still shown at 1.9 s and cleared
    // at 2.0 s.
    clock.advance(1900ms);
    EXPECT_EQ(screen->sentLabel()->text(), "Sent");
    clock.advance(100ms);
    EXPECT_EQ(screen->sentLabel()->text(), "");

    // The send button does the same.
    screen->messageTextView()->setPlainText("second");
    // The button takes the same path as Return, so a second message is added to the shared list.
    screen->sendButton()->click();
    EXPECT_EQ(Chat::shared().messages().size(), 2u);
}

TEST_F(MessagingWindowsTest, BlankInputSendsNothingAndKeepsItsText) {
    MessangerVC* screen = Messenger::show();
    // An empty string, spaces, and whitespace with a line break all trim to nothing. Return then
    // sends nothing, shows no label, and leaves the typed text, including its whitespace, in the
    // box.
    for (const QString& text : {QString(), QString("   "), QString(" \n\t ")}) {
        screen->messageTextView()->setPlainText(text);
        pressReturn(screen->messageTextView());
        EXPECT_EQ(screen->messageTextView()->toPlainText(), text);
    }
    EXPECT_TRUE(Chat::shared().messages().empty());
    EXPECT_EQ(count(Router::Chat::Kind::sendPrivateChat), 0);
    EXPECT_EQ(screen->sentLabel()->text(), "");
}

TEST_F(MessagingWindowsTest, LostMessageTurnsSentIntoNotSent) {
    TempHome home;
    MessangerVC* screen = Messenger::show();
    screen->messageTextView()->setPlainText("are you there?");
    // The send action is called directly rather than through a key event.
    screen->actionSendMessage();
    ASSERT_EQ(pendingDone.size(), 1u);
    // Reporting false replaces "Sent" with "Not sent", and no timer clears it; the failure does
    // not remove the message.
    pendingDone[0](false);  // the third attempt failed
    EXPECT_EQ(screen->sentLabel()->text(), "Not sent");
    clock.advance(3s);
    EXPECT_EQ(screen->sentLabel()->text(), "Not sent");
    EXPECT_EQ(Chat::shared().messages().size(), 1u);  // the list keeps it
}

TEST_F(MessagingWindowsTest, PrivateChatOpensTheMessengerAndMarksItSeen) {
    EXPECT_TRUE(handleInstructorMessage(MQTT::Message::privateChat("first")));
    EXPECT_TRUE(handleInstructorMessage(MQTT::Message::privateChat("second")));
    // The first arrival made the window; its set-up showed every message so far with one chatSeen,
    // and the second arrival inserted a row with one more.
    ASSERT_NE(Messenger::controller(), nullptr);
    auto* screen = qobject_cast<MessangerVC*>(Messenger::controller()->contentViewController());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->tableView()->rowCount(), 2);
    EXPECT_EQ(count(Router::Chat::Kind::chatSeen), 2);
    // The instructor's messages are drawn without an avatar and with white text, unlike the
    // student's own.
    auto* cell = qobject_cast<MessageBubbleCell*>(screen->tableView()->cellWidget(1, 0));
    EXPECT_EQ(cell->textLabel()->text(), "second");
    EXPECT_EQ(cell->avatar(), nullptr);
    EXPECT_EQ(cell->textLabel()->palette().color(QPalette::WindowText), QColor(Qt::white));

    // Closed by the student, reopened by the next message: the same screen with the rows it had.
    screen->hostWindow()->close();
    settle();
    EXPECT_FALSE(screen->hostWindow()->isVisible());
    // A message appended straight to Chat still adds a row while the window is hidden, so the
    // table follows the shared list even when it is not shown.
    Chat::shared().append(Chat::Message{"while closed", "9:5:7", false});
    EXPECT_EQ(screen->tableView()->rowCount(), 3);
    handleInstructorMessage(MQTT::Message::privateChat("third"));
    settle();
    EXPECT_TRUE(screen->hostWindow()->isVisible());
    // The messenger is kept after closing: the next arrival shows the same screen again instead of
    // building one.
    EXPECT_EQ(Messenger::show(), screen);
    EXPECT_EQ(screen->tableView()->rowCount(), 4);
    EXPECT_EQ(count(Router::Chat::Kind::chatSeen), 4);
}

// Public and warning chats go to the notice window only, and a non-empty notice opens or shows it.
TEST_F(MessagingWindowsTest, NoticesGoToTheNoticeWindowNeverToTheChat) {
    EXPECT_TRUE(handleInstructorMessage(MQTT::Message::publicChat("Ten minutes left")));
    ASSERT_NE(InstructorNotice::controller(), nullptr);
    auto* notice = qobject_cast<NotificationFromInstructorVC*>(InstructorNotice::controller()->contentViewController());
    settle();
    EXPECT_EQ(notice->hostWindow()->windowTitle(), "Zelvan - Message From Instructor");
    EXPECT_TRUE(notice->hostWindow()->isVisible());
    EXPECT_EQ(notice->labelMessage->text(), "Ten minutes left");
    // Plain-text format makes markup such as <b> appear as literal characters instead of being
    // rendered.
    EXPECT_EQ(notice->labelMessage->textFormat(), Qt::PlainText);

    handleInstructorMessage(MQTT::Message::warningChat("<b>Eyes</b> on the screen"));
    // A second notice reuses the same controller and replaces the stored text.
    EXPECT_EQ(InstructorNotice::show(), notice);
    EXPECT_EQ(notice->message, "<b>Eyes</b> on the screen");
    EXPECT_EQ(notice->labelMessage->text(), "<b>Eyes</b> on the screen");

    notice->okButton()->click();
    settle();
    EXPECT_FALSE(notice->hostWindow()->isVisible());
    // An empty notice clears the stored message and the label, and does not reopen the window that
    // was just closed.
    handleInstructorMessage(MQTT::Message::publicChat(""));
    settle();
    EXPECT_FALSE(notice->hostWindow()->isVisible());  // cleared, not shown
    EXPECT_EQ(notice->message, std::nullopt);
    EXPECT_EQ(notice->labelMessage->text(), "");

    EXPECT_TRUE(Chat::shared().messages().empty());
    EXPECT_EQ(Messenger::controller(), nullptr);
    // Neither notice reached Chat or created a messenger. removeStudent is not handled here, so
    // the call returns false.
    EXPECT_FALSE(handleInstructorMessage(MQTT::Message::simple(MQTT::Message::Kind::removeStudent)));
}

TEST_F(MessagingWindowsTest, EmptyNoticeBeforeAnyNoticeMakesNoWindow) {
    // An empty notice when no notice window exists yet creates none.
    handleInstructorMessage(MQTT::Message::warningChat(""));
    EXPECT_EQ(InstructorNotice::controller(), nullptr);
}

// OK only hides the notification window. show returns the same controller and makes it visible
// again.
TEST_F(MessagingWindowsTest, NotificationWindowIsKeptAndShownAgain) {
    NotificationVC* screen = NotificationWindow::show();
    settle();
    EXPECT_EQ(screen->hostWindow()->windowTitle(), "Zelvan - Notification");
    screen->okButton()->click();
    settle();
    EXPECT_FALSE(screen->hostWindow()->isVisible());
    EXPECT_EQ(NotificationWindow::show(), screen);
    settle();
    EXPECT_TRUE(screen->hostWindow()->isVisible());
}

// The input starts at 20, grows with its content and stops at 80. The bottom bar is always the
// input height plus 46, so 20 gives 66 and 80 gives 126.
TEST_F(MessagingWindowsTest, InputGrowsFrom20To80AndTheBarFollows) {
    MessangerVC* screen = Messenger::show();
    settle();
    EXPECT_EQ(screen->messageHeightConstraint, 20);
    EXPECT_EQ(screen->bottomBarHeightConstraint, 66);
    EXPECT_EQ(screen->bottomBar()->height(), 66);

    screen->messageTextView()->setPlainText("one\ntwo");
    double two = *screen->messageHeightConstraint;
    EXPECT_GT(two, 20);
    EXPECT_LT(two, 80);
    // The bar follows the input as soon as the text changes, with no settle or clock step in
    // between.
    EXPECT_EQ(*screen->bottomBarHeightConstraint, two + 46);
    EXPECT_EQ(screen->messageTextView()->height(), two);

    // Ten lines would need more than 80, so the height is capped there.
    screen->messageTextView()->setPlainText("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
    EXPECT_EQ(screen->messageHeightConstraint, 80);
    EXPECT_EQ(screen->bottomBarHeightConstraint, 126);
    EXPECT_EQ(screen->bottomBar()->height(), 126);
    // The bar sits at the bottom, the separator right above it, the table above that.
    EXPECT_EQ(screen->bottomBar()->geometry().bottom(), screen->height() - 1);
    EXPECT_EQ(screen->separator()->geometry().bottom() + 1, screen->bottomBar()->y());
    EXPECT_EQ(screen->tableView()->geometry().bottom() + 1, screen->separator()->y());

    screen->messageTextView()->clear();
    EXPECT_EQ(screen->messageHeightConstraint, 20);
    EXPECT_EQ(screen->bottomBarHeightConstraint, 66);
}

TEST_F(MessagingWindowsTest, RowHeightsMeasureTheTextInTheBubbleWidth) {
    // The bubble's text width depends on the view width: 400 gives 236 and 800 gives 296.
    EXPECT_EQ(MessangerVC::textWidth(400), 236);
    EXPECT_EQ(MessangerVC::textWidth(800), 296);
    const QString longText = QString("word ").repeated(60);
    // Sixty words wrap onto more lines in the narrower bubble, so its row is taller. "hi" fits on
    // one line at both widths, so its height does not change.
    EXPECT_GT(MessangerVC::rowHeight(longText, 400), MessangerVC::rowHeight(longText, 800));
    EXPECT_EQ(MessangerVC::rowHeight("hi", 400), MessangerVC::rowHeight("hi", 800));
    // One line: text line + 16 + date line + 15.
    QFont f = QApplication::font();
    f.setPixelSize(13);
    QFont small = QApplication::font();
    small.setPixelSize(11);
    // The expected height is rebuilt by hand: the text at 13 px wrapped to 236 and rounded up,
    // plus 16, plus a "00:00" date line at 11 px rounded up, plus 15. Exact equality means
    // rowHeight has to use these fonts, boxes and rounding.
    int expected = static_cast<int>(std::ceil(QFontMetricsF(f).boundingRect(QRectF(0, 0, 236, 10000), Qt::TextWordWrap, "hi").height()) +
                                    16 + std::ceil(QFontMetricsF(small).boundingRect(QRectF(0, 0, 200, 30), 0, "00:00").height()) + 15);
    EXPECT_EQ(MessangerVC::rowHeight("hi", 400), expected);
}

}  // namespace
