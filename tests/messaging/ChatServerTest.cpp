// The chat requests through the real senders to the project's local exam server.

#include "BrokerFixture.h"
#include "ExamServerFixture.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "messaging/Chat.h"
#include "server/Network.h"
#include "server/Response.h"

#include <gtest/gtest.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

class ChatServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&clock);
        ASSERT_TRUE(server.running());
        server.useAsService();
        Response::Event e;
        e.studentCode = 1042;
        e.eventCode = "5D2E7B0C41F3A98E6C07B2D";
        e.studentName = "Test Student";
        Response::shared()._event = e;
        test::fresh<Chat>();  // the real senders
    }
    void TearDown() override {
        test::fresh<Chat>();
        settle(&clock);
        test::fresh<Network>();
        test::fresh<Response>();
        Scheduler::setShared(nullptr);
        qunsetenv("ZELVAN_SERVICE_URL");
    }
    VirtualScheduler clock;
    TempHome home;
    ExamServerFixture server;
};

TEST_F(ChatServerTest, SeenAndPrivateMessagesReachTheServerWithTheirFields) {
    MessangerVC* screen = Messenger::show();
    screen->messageTextView()->setPlainText("  Can I use a calculator?  ");
    screen->actionSendMessage();
    ASSERT_TRUE(
        waitFor([&] { return server.requests("external_notifications/send_private_chat/").size() == 1; },
                10000, &clock));
    ASSERT_TRUE(waitFor([&] { return server.requests("external_notifications/chat_seen/").size() == 1; },
                        10000, &clock));
    auto fields = server.requests("external_notifications/send_private_chat/")[0]["fields"];
    EXPECT_EQ(fields["e_code"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(fields["e_id"], "1042");
    EXPECT_EQ(fields["message"], "Can I use a calculator?");
    auto seen = server.requests("external_notifications/chat_seen/")[0]["fields"];
    EXPECT_EQ(seen["e_code"], "5D2E7B0C41F3A98E6C07B2D");
    EXPECT_EQ(seen["e_id"], "1042");
    EXPECT_EQ(screen->sentLabel()->text(), "Sent");
}

TEST_F(ChatServerTest, MessageLostAfterTheThirdAttemptSaysNotSent) {
    MessangerVC* screen = Messenger::show();
    // The screen's "seen" is answered (an answer to a later request is back) before the server goes.
    ASSERT_TRUE(waitFor([&] { return server.requests("external_notifications/chat_seen/").size() == 1; }, 10000, &clock));
    HTTPRequest marker;
    marker.url = QUrl(server.baseURL() + "admin/requests");
    bool back = false;
    Network::send(marker, [&](const SendResult&) { back = true; });
    ASSERT_TRUE(waitFor([&] { return back; }, 10000, &clock));
    server.stop();

    int attempts = 0;  // every attempt of the message, seen as it starts
    Network::setSendObserver([&](const HTTPRequest& r) { attempts += r.url.path().endsWith("/send_private_chat/"); });
    struct Unobserve {
        ~Unobserve() { Network::setSendObserver(nullptr); }
    } unobserve;
    screen->messageTextView()->setPlainText("hello");
    screen->actionSendMessage();
    // The failed attempt puts the next one on the clock: one timer more than the screen's own.
    const std::size_t timers = clock.pendingTimers();
    ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == timers + 1; }, 10000, &clock))
        << "the first attempt did not fail";
    EXPECT_EQ(attempts, 1);
    clock.advance(2s);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(screen->sentLabel()->text(), "");
    clock.advance(3s);  // second attempt at +5 s; the 2 s label timer has gone
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == timers; }, 10000, &clock))
        << "the second attempt did not fail";
    EXPECT_EQ(screen->sentLabel()->text(), "");  // two failures are not the end yet
    clock.advance(20s);                       // third at +20 s
    ASSERT_TRUE(waitFor([&] { return screen->sentLabel()->text() == "Not sent"; }, 10000, &clock));
    EXPECT_EQ(Chat::shared().messages().size(), 1u);
    EXPECT_TRUE(readFile(Logger::shared().path()).contains("Chat message not sent after the last attempt"));
}

}  // namespace
