// The instructor request of the check window, without the window: the local exam server answers
// (steered through its admin API) and time is virtual.
#include "ExamServerFixture.h"
#include "checks/AdmissionRequest.h"
#include "core/Scheduler.h"
#include "server/Network.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

using namespace zelvan;
using namespace zelvan::test;

namespace {

const std::string kPoll = "external_notifications/check_cam_permission/";

// The virtual clock, counting the work handed to it (the network's answers come that way).
class CountingScheduler final : public Scheduler {
public:
    void post(std::function<void()> fn) override {
        ++posts;
        clock.post(std::move(fn));
    }
    TimerId after(Millis delay, std::function<void()> fn) override { return clock.after(delay, std::move(fn)); }
    TimerId every(Millis interval, std::function<void()> fn) override {
        return clock.every(interval, std::move(fn));
    }
    void cancel(TimerId id) override { clock.cancel(id); }
    Clock::time_point now() const override { return clock.now(); }

    VirtualScheduler clock;
    std::atomic<int> posts{0};
};

class AdmissionRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        server.useAsService();
        Scheduler::setShared(&scheduler);
        test::fresh<Network>();
        test::fresh<Response>();
        Response::Event event;
        event.eventName = "Checks";
        event.eventCode = "5D2E7B0C41F3A98E6C07B2D";
        event.studentCode = 4711;
        Response::shared()._event = event;
        Network::setSendObserver([this](const HTTPRequest& r) { sent.push_back(r.url.path()); });
    }

    void TearDown() override {
        Network::setSendObserver(nullptr);
        settle(&clock);
        Scheduler::setShared(nullptr);
        test::fresh<Response>();
    }

    void steer(const std::string& route, nlohmann::json answer) {
        answer["route"] = route;
        server.admin("next-answer", answer);
    }
    std::size_t sentTo(const QString& path) const {
        std::size_t n = 0;
        for (const QString& p : sent) n += p.endsWith(path);
        return n;
    }
    // The requests to path answered so far have been handled, and nothing more is due now.
    bool answered(const QString& path, std::size_t count) {
        return waitFor([&] { return sentTo(path) == count && clock.pendingTimers() > 0; }, 30000, &clock);
    }
    // Moves virtual time a second at a time, letting answers in between.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(Millis(1000));
            waitFor([] { return false; }, 20, &clock);
        }
    }

    ExamServerFixture server;
    CountingScheduler scheduler;
    VirtualScheduler& clock = scheduler.clock;
    std::vector<QString> sent;
};

// The server's acknowledgement: "done" in any case is taken, any other status is the message,
// an answer without one is an unknown error.
TEST_F(AdmissionRequestTest, SendReadsTheAcknowledgement) {
    struct Row {
        nlohmann::json answer;
        std::optional<QString> refusal;
    };
    const std::vector<Row> rows{
        {{{"body", {{"status", "done"}}}}, std::nullopt},
        {{{"body", {{"status", "Done"}}}}, std::nullopt},
        {{{"body", {{"status", "The exam has ended"}}}}, QString("The exam has ended")},
        {{{"body", {{"allowed", true}}}}, QString("Unknown error while sending request!")},
        {{{"body", {{"status", 1}}}}, QString("Unknown error while sending request!")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer.dump());
        steer("external_notifications/allow_no_cam/", row.answer);
        AdmissionRequest request;
        std::optional<std::optional<QString>> result;
        request.send(Router::Request::allowNoCam, [&](std::optional<QString> refusal) { result = refusal; });
        ASSERT_TRUE(waitFor([&] { return result.has_value(); }, 30000, &clock));
        EXPECT_EQ(*result, row.refusal);
    }
}

// Polls go one at a time, 3 s after each answer, until a Boolean "allowed" arrives; then, and
// after cancel, nothing more is asked.
TEST_F(AdmissionRequestTest, PollUntilDecidedThenNoMore) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        sent.clear();
        steer(kPoll, {{"body", {{"status", "pending"}}}});
        steer(kPoll, {{"body", {{"allowed", allowed}}}});
        AdmissionRequest request;
        std::vector<bool> decisions;
        request.poll(Router::Check::checkCamPermission, [&](bool a) { decisions.push_back(a); });
        ASSERT_TRUE(answered("check_cam_permission/", 1));
        EXPECT_TRUE(request.isPolling());
        clock.advance(Millis(2999));
        settle(&clock);
        EXPECT_EQ(sentTo("check_cam_permission/"), 1u);
        clock.advance(Millis(1));
        ASSERT_TRUE(waitFor([&] { return !decisions.empty(); }, 30000, &clock));
        EXPECT_EQ(decisions, std::vector<bool>{allowed});
        EXPECT_FALSE(request.isPolling());
        advance(10);
        EXPECT_EQ(sentTo("check_cam_permission/"), 2u) << "no poll after the decision";
    }

    // Cancelled while its question is out, or while it waits to ask again.
    for (const bool inFlight : {true, false}) {
        SCOPED_TRACE(inFlight ? "question out" : "waiting");
        sent.clear();
        if (!inFlight) steer(kPoll, {{"body", {{"status", "pending"}}}});
        steer(kPoll, {{"body", {{"allowed", true}}}});
        AdmissionRequest request;
        bool decided = false;
        const int posts = scheduler.posts;
        request.poll(Router::Check::checkCamPermission, [&](bool) { decided = true; });
        if (inFlight) {
            request.cancel();
            ASSERT_TRUE(waitFor([&] { return scheduler.posts > posts; }, 30000, &clock));  // the answer
            settle(&clock);
        } else {
            ASSERT_TRUE(answered("check_cam_permission/", 1));
            request.cancel();
        }
        advance(10);
        EXPECT_EQ(sentTo("check_cam_permission/"), 1u) << "no poll after cancel";
        EXPECT_FALSE(decided);
        EXPECT_FALSE(request.isPolling());
    }
}

// Once the request has gone (its window closed), answers in flight report nothing and no poll
// follows.
TEST_F(AdmissionRequestTest, NothingAfterTheEnd) {
    steer(kPoll, {{"body", {{"status", "pending"}}}});
    bool reported = false;
    auto request = std::make_unique<AdmissionRequest>();
    request->send(Router::Request::allowNoCam, [&](std::optional<QString>) { reported = true; });
    request->poll(Router::Check::checkCamPermission, [&](bool) { reported = true; });
    request.reset();
    // Both answers come in and are handled.
    ASSERT_TRUE(waitFor([&] { return scheduler.posts >= 2; }, 30000, &clock));
    settle(&clock);
    advance(10);
    EXPECT_FALSE(reported);
    EXPECT_EQ(sentTo("allow_no_cam/"), 1u);
    EXPECT_EQ(sentTo("check_cam_permission/"), 1u) << "no poll after the end";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
