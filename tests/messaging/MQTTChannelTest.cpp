// The instructor channel against a real mosquitto broker over TLS with client certificates.

#include "BrokerFixture.h"
#include "FixedChannelContext.h"
#include "support/TestSupport.h"
#include "core/Logger.h"
#include "core/Scheduler.h"
#include "messaging/MQTT.h"

#include <QFile>
#include <atomic>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zelvan;
using namespace zelvan::test;
using namespace std::chrono_literals;

namespace {

struct Received {
    MQTT::Topic topic;
    QString text;
};

class MQTTChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scheduler::setShared(&clock);
        broker = std::make_unique<BrokerFixture>();
        ASSERT_TRUE(broker->start());
        broker->applySettings();
        context.event = {42, "Test Student", "EVT7", false};
        context.cameraOn = true;
        context.companionOnline = true;
        context.reachable = true;
        mqtt = std::make_unique<MQTT>(context);
        observer = std::make_unique<QObject>();
        mqtt->addObserver(observer.get(), [this](MQTT::Topic t, const QString& text) { received.push_back({t, text}); });
    }
    void TearDown() override {
        observer.reset();
        mqtt.reset();
        broker.reset();
        Scheduler::setShared(nullptr);
    }

    // Connects and waits for the completion; returns its error, if any.
    std::optional<AppError> connectNow() {
        bool done = false;
        std::optional<AppError> result;
        mqtt->connect([&](std::optional<AppError> e) {
            done = true;
            result = e;
        });
        EXPECT_TRUE(waitFor([&] { return done; }, 20000, &clock)) << "connect never completed";
        return result;
    }

    std::optional<AppError> publishNow(const QString& text) {
        bool done = false;
        std::optional<AppError> result;
        mqtt->publishText(text, MQTT::Publisher::online, [&](std::optional<AppError> e) {
            done = true;
            result = e;
        });
        EXPECT_TRUE(waitFor([&] { return done; }, 10000, &clock));
        return result;
    }

    // The client's own marker, published now over the same connection, is the next message the
    // peer gets: the client published nothing before it, and the completions of what it
    // published before have run.
    void expectNothingBefore(BrokerPeer& peer, const QString& marker) {
        ASSERT_EQ(publishNow(marker), std::nullopt);
        QString topic;
        QByteArray payload;
        ASSERT_TRUE(peer.next(&topic, &payload)) << "the marker never arrived";
        EXPECT_EQ(payload.toStdString(), marker.toStdString());
    }

    QString brokerLog() const { return readFile(broker->folder() + "/broker.log"); }

    VirtualScheduler clock;
    std::unique_ptr<BrokerFixture> broker;
    // What the channel reads: the event, exam running, camera, companion, network.
    test::FixedChannelContext context;
    std::unique_ptr<MQTT> mqtt;
    std::unique_ptr<QObject> observer;
    std::vector<Received> received;
};

TEST_F(MQTTChannelTest, ConnectsAs311CleanSessionAndReceivesOnlyTheSubscribedTopics) {
    ASSERT_EQ(connectNow(), std::nullopt);
    EXPECT_TRUE(mqtt->isConnected());
    EXPECT_FALSE(mqtt->isConnectingInProgress());
    // Client id <student code>publisher, protocol 3.1.1 (mosquitto's p2), clean session, keep-alive 60.
    EXPECT_TRUE(waitFor([&] { return brokerLog().contains("as 42publisher (p2, c1, k60"); }, 5000, &clock))
        << qPrintable(brokerLog());

    BrokerPeer peer(*broker);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.publish("EVT7", R"({"type":"public_chat","value":"to all"})"));
    ASSERT_TRUE(peer.publish("EVT7/42", R"({"type":"private_chat","value":"to you"})"));
    ASSERT_TRUE(peer.publish("EVT7/mobile_flag/42", R"({"MobileOn":true})"));  // mobile flag off: not subscribed
    ASSERT_TRUE(peer.publish("EVT7/43", "another student"));
    ASSERT_TRUE(peer.publish("EVT8", "another event"));
    ASSERT_EQ(publishNow("echo of our own presence"), std::nullopt);  // the online topic
    ASSERT_TRUE(peer.publish("EVT7/42", "last"));
    // The broker hands one subscriber its messages in the order they were published: once the
    // last one is here, anything else that was coming has come.
    ASSERT_TRUE(waitFor([&] { return !received.empty() && received.back().text == "last"; }, 10000, &clock));

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].topic, MQTT::Topic::home);
    EXPECT_EQ(received[0].text, R"({"type":"public_chat","value":"to all"})");
    EXPECT_EQ(received[1].topic, MQTT::Topic::sub);
    EXPECT_EQ(received[2].text, "last");
}

TEST_F(MQTTChannelTest, MobileEventAlsoSubscribesTheMobileFlagTopic) {
    context.event.mobile = true;
    ASSERT_EQ(connectNow(), std::nullopt);
    BrokerPeer peer(*broker);
    ASSERT_TRUE(peer.publish("EVT7/mobile_flag/42", R"({"MobileOn":true})"));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }, 10000, &clock));
    EXPECT_EQ(received[0].topic, MQTT::Topic::mobileFlag);
    auto decoded = MQTT::Message::decode(received[0].text, received[0].topic);
    ASSERT_TRUE(std::holds_alternative<MQTT::Message>(decoded));
    EXPECT_EQ(std::get<MQTT::Message>(decoded).kind, MQTT::Message::Kind::mobileOn);
}

TEST_F(MQTTChannelTest, ObserversRunOnTheMainQueueInOrderAndGoneOnesAreDropped) {
    QStringList calls;
    auto first = std::make_unique<QObject>();
    auto second = std::make_unique<QObject>();
    mqtt->addObserver(first.get(), [&](MQTT::Topic, const QString&) { calls << "first-old"; });
    mqtt->addObserver(second.get(), [&](MQTT::Topic, const QString&) { calls << "second"; });
    mqtt->addObserver(first.get(), [&](MQTT::Topic, const QString&) { calls << "first"; });  // replaces, moves last
    EXPECT_EQ(mqtt->observerCount(), 3u);
    ASSERT_EQ(connectNow(), std::nullopt);

    BrokerPeer peer(*broker);
    second.reset();  // gone before the delivery
    ASSERT_TRUE(peer.publish("EVT7", "one"));
    ASSERT_TRUE(waitFor([&] { return calls.size() >= 1; }, 10000, &clock));
    EXPECT_EQ(calls, QStringList{"first"});
    EXPECT_EQ(mqtt->observerCount(), 2u);  // the dead entry went after the delivery

    mqtt->removeObserver(first.get());
    mqtt->removeObserver(first.get());  // no entry, no change
    EXPECT_EQ(mqtt->observerCount(), 1u);
    ASSERT_TRUE(peer.publish("EVT7", "two"));
    ASSERT_TRUE(waitFor([&] { return received.size() >= 2; }, 10000, &clock));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(MQTTChannelTest, ConnectWhileConnectingIsIgnoredAndWhileConnectedCompletesAtOnce) {
    int firstCalls = 0, secondCalls = 0;
    mqtt->connect([&](std::optional<AppError> e) {
        EXPECT_EQ(e, std::nullopt);
        ++firstCalls;
    });
    EXPECT_TRUE(mqtt->isConnectingInProgress());
    mqtt->connect([&](std::optional<AppError>) { ++secondCalls; });
    ASSERT_TRUE(waitFor([&] { return firstCalls == 1; }, 10000, &clock));
    clock.runPending();  // a second completion would be queued with the first
    EXPECT_EQ(secondCalls, 0);

    bool immediate = false;
    mqtt->connect([&](std::optional<AppError> e) { immediate = !e; });
    EXPECT_TRUE(immediate);  // no main-queue hop needed
    mqtt->connect();         // no completion at all is fine too
}

struct RefusalCase {
    const char* name;
    std::function<void(BrokerFixture&)> prepare;  // makes "other.crt"/"other.key" for the broker
    bool otherFolder;
};

TEST_F(MQTTChannelTest, BrokerCertificateFromAnotherCAOrForAnotherHostIsRefused) {
    QTemporaryDir otherCA;
    std::vector<RefusalCase> cases = {
        {"another CA", [&](BrokerFixture& b) { ASSERT_TRUE(b.script({"server-cert", otherCA.path(), "other", "127.0.0.1"})); }, true},
        {"another host", [&](BrokerFixture& b) { ASSERT_TRUE(b.script({"server-cert", b.folder(), "other", "10.9.8.7"})); }, false},
        {"a host name", [&](BrokerFixture& b) { ASSERT_TRUE(b.script({"server-cert", b.folder(), "other", "broker.example"})); }, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(*broker);
        ASSERT_TRUE(broker->start("other", c.otherFolder ? otherCA.path() : QString()));
        auto error = connectNow();
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->message.isEmpty());
        EXPECT_FALSE(mqtt->isConnected());
        EXPECT_FALSE(mqtt->isConnectingInProgress());
        EXPECT_FALSE(mqtt->hasClient());
    }
    // The same client with the proper broker certificate gets through.
    ASSERT_TRUE(broker->start());
    EXPECT_EQ(connectNow(), std::nullopt);
}

TEST_F(MQTTChannelTest, IdentityProblemsReachTheCompletionAndClearTheAttempt) {
    QString good = broker->identity();
    ASSERT_TRUE(broker->script({"identity", broker->folder(), "legacyid", "legacy"}));
    struct Case {
        const char* name;
        QByteArray identity;
        QByteArray passphrase;
        QString expected;  // empty: connects
    };
    std::vector<Case> cases = {
        {"missing identity", "/nonexistent/Certificate.p12", broker->passphrase().toUtf8(), "Unable to locate certificates!"},
        {"wrong passphrase", good.toLocal8Bit(), "zz", "Unable to open the client identity"},
        {"not a PKCS#12 file", broker->caFile().toLocal8Bit(), broker->passphrase().toUtf8(), "Unable to read the client identity"},
        {"legacy ciphers", (broker->folder() + "/legacyid.p12").toLocal8Bit(), broker->passphrase().toUtf8(), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("ZELVAN_MQTT_IDENTITY", c.identity.constData(), 1);
        ::setenv("ZELVAN_MQTT_PASSPHRASE", c.passphrase.constData(), 1);
        auto error = connectNow();
        EXPECT_FALSE(mqtt->isConnectingInProgress());
        if (c.expected.isEmpty()) {
            EXPECT_EQ(error, std::nullopt);
            bool done = false;
            mqtt->disconnect([&](std::optional<AppError>) { done = true; });
            ASSERT_TRUE(waitFor([&] { return done; }, 10000, &clock));
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->message.startsWith(c.expected)) << qPrintable(error->message);
            EXPECT_FALSE(error->message.contains(QString::fromUtf8(c.passphrase)) && c.passphrase.size() > 4);
        }
    }
    ::setenv("ZELVAN_MQTT_ROOT_CA", "/nonexistent/root.pem", 1);
    ::setenv("ZELVAN_MQTT_IDENTITY", good.toLocal8Bit().constData(), 1);
    EXPECT_EQ(connectNow(), AppError::custom("Unable to locate certificates!"));
}

TEST_F(MQTTChannelTest, LostBrokerComesBackWithANewConnectionAndNewSubscriptions) {
    ASSERT_EQ(connectNow(), std::nullopt);
    broker->kill();
    ASSERT_TRUE(waitFor([&] { return !mqtt->isConnected(); }, 10000, &clock));
    EXPECT_FALSE(mqtt->hasClient());

    context.reachable = false;
    clock.advance(3s);  // the network test fails: nothing happens
    EXPECT_FALSE(mqtt->isConnectingInProgress());
    context.reachable = true;
    // The network is back but the broker is not: the attempts fail (a refused connection may
    // already have been reported inside advance) and are made again each second.
    for (int i = 0; i < 2; ++i) {
        clock.advance(1s);
        ASSERT_TRUE(waitFor([&] { return !mqtt->isConnectingInProgress(); }, 10000, &clock));
        EXPECT_FALSE(mqtt->isConnected());
    }
    ASSERT_TRUE(broker->start());
    clock.advance(1s);  // only a retry still waiting for the network can bring it back now
    ASSERT_TRUE(waitFor([&] { return mqtt->isConnected(); }, 10000, &clock));

    BrokerPeer peer(*broker);
    // The new subscription may still be on its way: repeat until the first message arrives.
    ASSERT_TRUE(waitFor(
        [&] {
            peer.publish("EVT7/42", "after the restart");
            waitFor([&] { return !received.empty(); }, 100, &clock);
            return !received.empty();
        },
        10000, &clock));
    EXPECT_EQ(received[0].topic, MQTT::Topic::sub);
    EXPECT_EQ(received[0].text, "after the restart");
}

TEST_F(MQTTChannelTest, ConnectionLostWhileSubscribingIsLoggedAndCompletesWithoutError) {
    TempHome home;
    bool done = false;
    std::optional<AppError> result = AppError::custom("not called");
    // Counts what the channel's thread hands to the (virtual) main queue.
    struct CountingScheduler final : Scheduler {
        explicit CountingScheduler(VirtualScheduler& v) : inner(v) {}
        void post(std::function<void()> fn) override {
            ++posted;
            inner.post(std::move(fn));
        }
        TimerId after(Millis d, std::function<void()> fn) override { return inner.after(d, std::move(fn)); }
        TimerId every(Millis d, std::function<void()> fn) override { return inner.every(d, std::move(fn)); }
        void cancel(TimerId id) override { inner.cancel(id); }
        Clock::time_point now() const override { return inner.now(); }
        VirtualScheduler& inner;
        std::atomic<int> posted{0};
    } counting(clock);
    Scheduler::setShared(&counting);
    struct Restore {
        VirtualScheduler& clock;
        ~Restore() { Scheduler::setShared(&clock); }
    } restore{clock};
    mqtt->connect([&](std::optional<AppError> e) {
        done = true;
        result = e;
    });
    // The broker accepts the connection; its answer (the CONNACK, the first thing the channel's
    // thread reports) waits on the (virtual) main queue.
    ASSERT_TRUE(waitFor([&] { return counting.posted > 0; }, 30000)) << qPrintable(brokerLog());
    Scheduler::setShared(&clock);  // the channel's later reports come after the main thread answers this one
    ASSERT_TRUE(brokerLog().contains("as 42publisher")) << qPrintable(brokerLog());
    EXPECT_TRUE(mqtt->isConnectingInProgress());
    // A frozen broker never answers the SUBSCRIBE that the accepted connection sends, and then
    // the connection drops.
    broker->pause();
    clock.runPending();
    ASSERT_TRUE(mqtt->isConnected());
    EXPECT_FALSE(done);
    broker->kill();
    ASSERT_TRUE(waitFor([&] { return done; }, 10000, &clock));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(mqtt->isConnected());
    EXPECT_TRUE(
        readFile(Logger::shared().path()).contains("Unable to subscribe topics `The connection was lost`"))
        << qPrintable(readFile(Logger::shared().path()));

    // The channel comes back by itself once the broker does.
    ASSERT_TRUE(broker->start());
    clock.advance(1s);
    EXPECT_TRUE(waitFor([&] { return mqtt->isConnected(); }, 10000, &clock));
}

TEST_F(MQTTChannelTest, PublishCompletionsAndPayloads) {
    EXPECT_EQ(publishNow("x"), AppError::custom("MQTT client is null"));
    ASSERT_EQ(connectNow(), std::nullopt);
    BrokerPeer peer(*broker);
    ASSERT_TRUE(peer.subscribe("EVT7/#"));

    std::optional<AppError> jsonResult = AppError::custom("not called");
    mqtt->publishJSON({{"online", true}, {"monitor_type", 1}}, MQTT::Publisher::mobileOnline,
                      [&](std::optional<AppError> e) { jsonResult = e; });
    ASSERT_TRUE(waitFor([&] { return !jsonResult.has_value(); }, 10000, &clock));
    QString topic;
    QByteArray payload;
    ASSERT_TRUE(peer.next(&topic, &payload));
    EXPECT_EQ(topic, "EVT7/mobile/42");
    EXPECT_EQ(nlohmann::json::parse(payload.toStdString()), (nlohmann::json{{"online", true}, {"monitor_type", 1}}));

    struct Bad {
        nlohmann::json object;
        const char* expected;
    };
    for (const auto& b : {Bad{{{"name", std::string("\xff\xfe")}}, "Uable to conver json data to utf8 string"},
                          Bad{{{"x", std::nan("")}}, "Invalid json publisher"}}) {
        std::optional<AppError> result;
        mqtt->publishJSON(b.object, MQTT::Publisher::online, [&](std::optional<AppError> e) { result = e; });
        EXPECT_EQ(result, AppError::custom(b.expected));
    }

    // A publish that is still waiting for its acknowledgement when the broker dies fails.
    broker->kill();
    std::optional<AppError> lost;
    bool called = false;
    mqtt->publishText("into the void", MQTT::Publisher::online, [&](std::optional<AppError> e) {
        called = true;
        lost = e;
    });
    ASSERT_TRUE(waitFor([&] { return called; }, 10000, &clock));
    EXPECT_TRUE(lost.has_value());
}

TEST_F(MQTTChannelTest, DisconnectClosesForGoodAndResetsTheIdentity) {
    ASSERT_EQ(connectNow(), std::nullopt);
    bool done = false;
    std::optional<AppError> result = AppError::custom("not called");
    mqtt->disconnect([&](std::optional<AppError> e) {
        done = true;
        result = e;
    });
    EXPECT_EQ(mqtt->configuration().studentId, 0);
    EXPECT_EQ(mqtt->configuration().eventId, "");
    EXPECT_EQ(mqtt->configuration().studentName, "");
    ASSERT_TRUE(waitFor([&] { return done; }, 10000, &clock));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(mqtt->isConnected());
    EXPECT_FALSE(mqtt->hasClient());
    clock.advance(5s);
    clock.post([] {});  // work the advance left queued runs before this
    clock.runPending();
    EXPECT_FALSE(mqtt->isConnectingInProgress());
    EXPECT_FALSE(mqtt->isConnected());
    EXPECT_TRUE(
        waitFor([&] { return brokerLog().contains("Client 42publisher disconnected."); }, 3000, &clock))
        << qPrintable(brokerLog());

    // Disconnecting without a client completes without error.
    bool again = false;
    mqtt->disconnect([&](std::optional<AppError> e) { again = !e; });
    ASSERT_TRUE(waitFor([&] { return again; }, 10000, &clock));
}

TEST_F(MQTTChannelTest, DisconnectCallsOffAReconnectionThatWaits) {
    ASSERT_EQ(connectNow(), std::nullopt);
    broker->kill();
    ASSERT_TRUE(waitFor([&] { return !mqtt->isConnected(); }, 10000, &clock));
    bool done = false;
    mqtt->disconnect([&](std::optional<AppError>) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }, 10000, &clock));
    ASSERT_TRUE(broker->start());
    clock.advance(5s);
    EXPECT_FALSE(mqtt->isConnectingInProgress());
    EXPECT_FALSE(mqtt->isConnected());
}

TEST_F(MQTTChannelTest, ConnectTimesOutAfter15SecondsAgainstASilentServer) {
    // A server that accepts the connection and never answers the TLS handshake.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::setenv("ZELVAN_MQTT_PORT", QByteArray::number(ntohs(a.sin_port)).constData(), 1);
    mqtt = std::make_unique<MQTT>(context);

    bool done = false;
    std::optional<AppError> result;
    mqtt->connect([&](std::optional<AppError> e) {
        done = true;
        result = e;
    });
    // The client has reached the server, which keeps silent.
    ASSERT_TRUE(waitFor([&] {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }, 10000, &clock)) << "no connection reached the silent server";
    EXPECT_FALSE(done);
    clock.advance(14s);
    EXPECT_FALSE(done);
    clock.advance(1s);
    EXPECT_TRUE(done);
    EXPECT_EQ(result, AppError::custom("The connection timed out"));
    EXPECT_FALSE(mqtt->isConnectingInProgress());
    mqtt.reset();  // the abandoned thread ends with the instance
    ::close(listener);
}

TEST_F(MQTTChannelTest, PresenceRunsOnlyDuringTheExamWithItsTimings) {
    BrokerPeer peer(*broker);
    ASSERT_TRUE(peer.subscribe("EVT7/online"));
    QString topic;
    QByteArray payload;

    mqtt->publishOnline();  // no exam: nothing, ever
    context.examRunning = true;
    mqtt->publishOnline();  // not connected: tests again every second
    ASSERT_EQ(connectNow(), std::nullopt);
    expectNothingBefore(peer, "marker 1");
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return peer.next(&topic, &payload, 1ms); }, 10000, &clock));
    EXPECT_EQ(nlohmann::json::parse(payload.toStdString()),
              (nlohmann::json{{"name", "Test Student"}, {"stId", "42"}, {"camera", true}, {"mobile", true}}));

    // Camera on: the next one 9 s later.
    expectNothingBefore(peer, "marker 2");  // the completion has arrived and put the next on the clock
    clock.advance(8900ms);
    expectNothingBefore(peer, "marker 3");
    clock.advance(100ms);
    ASSERT_TRUE(waitFor([&] { return peer.next(&topic, &payload, 1ms); }, 10000, &clock));

    // Camera off: about 9 s of half-second ticks, or sooner when the camera comes on.
    context.cameraOn = false;
    expectNothingBefore(peer, "marker 4");
    clock.advance(9s);
    ASSERT_TRUE(waitFor([&] { return peer.next(&topic, &payload, 1ms); }, 10000, &clock));
    EXPECT_FALSE(nlohmann::json::parse(payload.toStdString())["camera"].get<bool>());
    expectNothingBefore(peer, "marker 5");
    clock.advance(2s);
    expectNothingBefore(peer, "marker 6");
    context.cameraOn = true;
    clock.advance(500ms);
    ASSERT_TRUE(waitFor([&] { return peer.next(&topic, &payload, 1ms); }, 10000, &clock));

    // The exam ends: the chain stops.
    context.examRunning = false;
    expectNothingBefore(peer, "marker 7");
    clock.advance(30s);
    expectNothingBefore(peer, "marker 8");
}

TEST_F(MQTTChannelTest, FailedPresenceIsLoggedAndRetriedWhenTheNetworkIsBack) {
    TempHome home;
    context.examRunning = true;
    ASSERT_EQ(connectNow(), std::nullopt);
    broker->kill();
    mqtt->publishOnline();  // still connected as far as the main thread knows
    ASSERT_TRUE(waitFor([&] { return !mqtt->isConnected(); }, 10000, &clock));
    ASSERT_TRUE(
        waitFor([&] { return readFile(Logger::shared().path()).contains("Error while publish online: "); },
                10000, &clock))
        << qPrintable(readFile(Logger::shared().path()));

    ASSERT_TRUE(broker->start());
    BrokerPeer peer(*broker);
    ASSERT_TRUE(peer.subscribe("EVT7/online"));
    clock.advance(1s);  // the network is there: reconnect, and the presence retry 2 s later
    ASSERT_TRUE(waitFor([&] { return mqtt->isConnected(); }, 10000, &clock));
    QString topic;
    QByteArray payload;
    EXPECT_FALSE(peer.next(&topic, &payload, 200ms));
    clock.advance(2s);
    ASSERT_TRUE(waitFor([&] { return peer.next(&topic, &payload, 1ms); }, 10000, &clock));
    EXPECT_EQ(topic, "EVT7/online");
}

}  // namespace
