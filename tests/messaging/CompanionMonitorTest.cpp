// The companion monitor over a real mosquitto broker (TLS, client certificates): the phone's
// reports arrive on its flag topic, the instructor side hears the notices, and the watchdog
// runs on the virtual clock.

#include "monitoring/CompanionMonitor.h"
#include "BrokerFixture.h"
#include "FixedChannelContext.h"
#include "exam/ExamScreen.h"
#include "exam/MessageRouter.h"
#include "messaging/MQTT.h"
#include "messaging/Pairing.h"
#include "monitoring/MonitorHost.h"
#include "monitoring/Exam.h"
#include "server/Response.h"
#include "support/FreshServices.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

class CompanionMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&clock);
        Response::Event e;
        e.studentCode = 42;
        e.eventCode = "EVT7";
        e.studentName = "Test Student";
        e.mobile = true;
        Response::shared()._event = e;
        test::fresh<Exam>();
        broker = std::make_unique<BrokerFixture>();
        ASSERT_TRUE(broker->start());
        broker->applySettings();
        context.event = {42, "Test Student", "EVT7", true};
        context.examRunning = true;
        context.cameraOn = true;
        context.companionOnline = true;
        context.reachable = true;
        mqtt = std::make_unique<MQTT>(context);
        monitor.setChannel(mqtt.get());
        // The exam screen's routing of the phone's reports.
        observer = std::make_unique<QObject>();
        mqtt->addObserver(observer.get(), [this](MQTT::Topic topic, const QString& text) {
            const auto decoded = MQTT::Message::decode(text, topic);
            if (const auto* m = std::get_if<MQTT::Message>(&decoded))
                if (const auto report = MessageRouter::companionReport(*m))
                    monitor.receive(*report);
            ++seen;
        });
        bool done = false;
        mqtt->connect([&](std::optional<AppError> e) {
            done = true;
            ASSERT_FALSE(e);
        });
        ASSERT_TRUE(waitFor([&] { return done; }, 20000, &clock));
        peer = std::make_unique<BrokerPeer>(*broker);
        ASSERT_TRUE(peer->connected());
        ASSERT_TRUE(peer->subscribe(mqtt->publisherString(MQTT::Publisher::online)));
        ASSERT_TRUE(peer->subscribe(mqtt->publisherString(MQTT::Publisher::mobileOnline)));
    }
    void TearDown() override {
        Companion::closeAll();
        observer.reset();
        peer.reset();
        mqtt.reset();
        broker.reset();
        companion.reset();
        test::fresh<Exam>();
        test::fresh<Response>();
        Scheduler::setShared(nullptr);
    }
    // The phone's report on its flag topic, delivered to the monitor.
    void phone(const nlohmann::json& flags) {
        const auto before = seen;
        ASSERT_TRUE(peer->publish(mqtt->topicString(MQTT::Topic::mobileFlag),
                                  QByteArray::fromStdString(flags.dump())));
        ASSERT_TRUE(waitFor([&] { return seen > before; }, 10000, &clock));
    }
    // The next message the instructor side hears.
    nlohmann::json heard(const QString& publisher) {
        QString topic;
        QByteArray payload;
        while (peer->next(&topic, &payload, 10s))
            if (topic == mqtt->publisherString(publisher == "online" ? MQTT::Publisher::online
                                                                     : MQTT::Publisher::mobileOnline))
                return nlohmann::json::parse(payload.toStdString());
        return nullptr;
    }

    VirtualScheduler clock;
    std::unique_ptr<BrokerFixture> broker;
    test::FixedChannelContext context;
    std::unique_ptr<MQTT> mqtt;
    std::unique_ptr<BrokerPeer> peer;
    std::unique_ptr<QObject> observer;
    std::optional<Monitor::Mobile> companion;
    Monitor::Mobile& monitor = companion.emplace();
    int seen = 0;
};

} // namespace

TEST_F(CompanionMonitorTest, DarkThenLightGivesTheNoticeAndOneRow) {
    // A false report without an earlier true one writes nothing.
    phone({{"MobileOn", true}, {"AppMinimized", false}});
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());

    phone({{"MobileOn", true}, {"isDark", true}});
    const nlohmann::json notice = heard("online");
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["messag"], "1");
    EXPECT_EQ(notice["stId"], 42);
    EXPECT_EQ(notice["name"], "Test Student");
    EXPECT_EQ(notice["message_type"], "1");
    EXPECT_TRUE(
        QDateTime::fromString(QString::fromStdString(notice["ctime"]), "yyyy-MM-dd HH:mm:ss").isValid());

    phone({{"MobileOn", true}, {"isDark", false}});
    ASSERT_EQ(Exam::shared().report.excel.size(), 1);
    const auto& row = Exam::shared().report.excel.first();
    EXPECT_EQ(row.type, Exam::Report::CheatingType::mobileCompanionConnection);
    EXPECT_EQ(row.attempt, 1);
    EXPECT_EQ(row.desc, "Mobile Companion Frame is Dark");

    monitor.monitorType = 0;
    monitor.isStreaming = true;
    monitor.publishStatus(true);
    const nlohmann::json status = heard("mobileOnline");
    ASSERT_FALSE(status.is_null());
    EXPECT_EQ(status,
              (nlohmann::json{{"online", true}, {"stream", true}, {"monitor_type", 0}, {"End_Exam", true}}));
}

TEST_F(CompanionMonitorTest, WatchdogShowsTheOfflineWindowOnlyWhileConnected) {
    // The monitor asks its host; the exam screen opens the window.
    monitor.setHost(ExamScreenController::shared());
    phone({{"MobileOn", true}});
    clock.advance(69s);
    EXPECT_EQ(Companion::companionWindowController(), nullptr);
    clock.advance(1s);
    EXPECT_NE(Companion::companionWindowController(), nullptr) << "70 s without a report";
    Companion::closeAll();
    waitFor([] { return false; }, 50, &clock);

    // After a disconnect the silent phone shows nothing.
    phone({{"MobileOn", true}});
    bool done = false;
    mqtt->disconnect([&](std::optional<AppError>) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 10000, &clock));
    clock.advance(71s);
    EXPECT_EQ(Companion::companionWindowController(), nullptr);
}

// Warnings 1 and 2 go the way of every monitor's warning, through the exam screen, which raises
// the warning window above the full-screen exam browser. Periods still open when the exam ends get
// their rows then, once.
TEST_F(CompanionMonitorTest, WarningsGoThroughTheExamScreenAndOpenPeriodsGetRowsAtTheEnd) {
    struct ExamScreenStandIn : Monitor::Host {
        std::vector<int> warnings;
        bool isDashboardShown() const override { return true; }
        void showWarning(int kind) override { warnings.push_back(kind); }
    } examScreen;
    monitor.setHost(examScreen);
    phone({{"MobileOn", true}, {"AppMinimized", true}});
    phone({{"MobileOn", true}, {"isDark", true}});
    EXPECT_EQ(examScreen.warnings, (std::vector<int>{1, 2}));
    EXPECT_TRUE(Exam::shared().report.excel.isEmpty());

    monitor.closeOpenPeriods();
    monitor.closeOpenPeriods();
    const auto& rows = Exam::shared().report.excel;
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].desc, "Mobile Companion is Minimized");
    EXPECT_EQ(rows[1].desc, "Mobile Companion Frame is Dark");
    EXPECT_EQ(rows[1].attempt, 2);

    // A new launch forgets the periods: a light report of the next exam writes nothing.
    monitor.resetForNewLaunch();
    phone({{"MobileOn", true}, {"isDark", false}});
    monitor.closeOpenPeriods();
    EXPECT_EQ(rows.size(), 2);
    monitor.clearHost();
}
