// Channel figures over loopback TLS against a real mosquitto with client certificates:
// connect + subscribe, publish until acknowledged, and a full round trip through an echoing
// peer; plus the client identity load, the payload decoder and the pairing QR picture.

#include "BrokerFixture.h"
#include "FixedChannelContext.h"
#include "core/Scheduler.h"
#include "messaging/ClientTLS.h"
#include "messaging/MQTT.h"
#include "messaging/Pairing.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <thread>

using namespace zelvan;
using namespace zelvan::test;

namespace {

// One virtual scheduler serves the whole process: main installs it as the shared scheduler before
// any benchmark runs, and spin drains it.
VirtualScheduler& mainQueue() {
    static VirtualScheduler c;
    return c;
}

BrokerFixture& broker() {
    // The broker starts once, on first use, and lives on the heap until main deletes it. A failed
    // start aborts the whole run, since every channel benchmark needs it.
    static BrokerFixture* b = [] {
        auto* f = new BrokerFixture();
        if (!f->start()) std::abort();
        f->applySettings();
        return f;
    }();
    return *b;
}

// Runs main-queue work without sleeping until pred holds.
bool spin(const std::function<bool()>& pred) {
    // Each wait is capped at twenty seconds of wall time; on timeout spin returns false so callers
    // can skip or fail instead of hanging.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        // Drains queued main-queue work on each pass so callbacks posted there can change the
        // flags pred reads.
        mainQueue().runPending();
        if (std::chrono::steady_clock::now() > end) return false;
        // Yielding rather than sleeping keeps the measured latency tight while other threads still
        // get to run.
        std::this_thread::yield();
    }
    return true;
}

std::unique_ptr<MQTT> makeChannel() {
    // Built once and shared by every channel the benchmarks create, with a fixed event and the
    // reachable flag set.
    static const test::FixedChannelContext context = [] {
        test::FixedChannelContext c;
        c.event = {42, "Bench Student", "BENCH", true};
        c.reachable = true;
        return c;
    }();
    return std::make_unique<MQTT>(context);
}

bool connect(MQTT& m) {
    bool done = false, ok = false;
    m.connect([&](std::optional<AppError> e) {
        done = true;
        ok = !e;
    });
    // True only if the callback arrived before the timeout and carried no error.
    return spin([&] { return done; }) && ok;
}

void disconnect(MQTT& m) {
    bool done = false;
    // Errors are ignored here, and so is a timed-out wait.
    m.disconnect([&](std::optional<AppError>) { done = true; });
    spin([&] { return done; });
}

void BM_ClientIdentityAndContext(benchmark::State& state) {
    // Calling broker() before the loop keeps its start-up out of the measured iterations.
    broker();
    for (auto _ : state) {
        // Each iteration builds a complete client TLS context from the broker's identity,
        // passphrase, CA file and host.
        auto ctx = ClientTLS::makeContext(broker().identity(), broker().passphrase().toUtf8(), broker().caFile(), "127.0.0.1");
        benchmark::DoNotOptimize(ctx);
    }
}
BENCHMARK(BM_ClientIdentityAndContext)->Unit(benchmark::kMillisecond);

void BM_ConnectAndSubscribe(benchmark::State& state) {
    broker();
    for (auto _ : state) {
        auto m = makeChannel();
        // With manual time, only the connect is measured; disconnect and destruction fall outside
        // start and SetIterationTime.
        auto start = std::chrono::steady_clock::now();
        if (!connect(*m)) {
            state.SkipWithError("connect failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        disconnect(*m);
        m.reset();
    }
}
BENCHMARK(BM_ConnectAndSubscribe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_PublishUntilAcknowledged(benchmark::State& state) {
    // One connection is reused, so each iteration measures a single publish up to its completion
    // callback.
    auto m = makeChannel();
    if (!connect(*m)) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        bool done = false;
        m->publishText(R"({"name":"Bench Student","stId":"42","camera":true,"mobile":true})", MQTT::Publisher::online,
                       [&](std::optional<AppError>) { done = true; });
        spin([&] { return done; });
    }
    disconnect(*m);
}
BENCHMARK(BM_PublishUntilAcknowledged)->Unit(benchmark::kMicrosecond);

// Our publish on the online topic, echoed by an instructor-side peer to our sub topic, back to
// our observer on the main queue.
void BM_RoundTripThroughPeer(benchmark::State& state) {
    auto m = makeChannel();
    if (!connect(*m)) {
        state.SkipWithError("connect failed");
        return;
    }
    BrokerPeer peer(broker());
    mosquitto* handle = peer.handle();
    // The peer republishes every payload it receives on the subscribed topic to BENCH/42 at QoS 1,
    // not retained; the handle is captured by value.
    peer.setEcho([handle](const QString&, const QByteArray& payload) {
        mosquitto_publish(handle, nullptr, "BENCH/42", payload.size(), payload.constData(), 1, false);
    });
    peer.subscribe("BENCH/online");
    QObject observer;
    std::atomic<int> arrived{0};
    // Every arrival on the channel bumps the counter; each iteration waits until it passes the
    // value taken before its publish.
    m->addObserver(&observer, [&](MQTT::Topic, const QString&) { ++arrived; });
    for (auto _ : state) {
        int before = arrived;
        // No completion callback is given: the round trip ends when the echo arrives, not at the
        // acknowledgement.
        m->publishText(R"({"type":"private_chat","value":"ping"})", MQTT::Publisher::online, nullptr);
        if (!spin([&] { return arrived > before; })) {
            state.SkipWithError("no echo");
            break;
        }
    }
    // The observer is removed before the local QObject it names goes out of scope.
    m->removeObserver(&observer);
    disconnect(*m);
}
BENCHMARK(BM_RoundTripThroughPeer)->Unit(benchmark::kMicrosecond);

void BM_DecodePrivateChat(benchmark::State& state) {
    const QString text = R"({"user":"instructor","type":"private_chat","value":"Please look at the camera#$%~*&^x"})";
    for (auto _ : state) benchmark::DoNotOptimize(MQTT::Message::decode(text, MQTT::Topic::sub));
}
BENCHMARK(BM_DecodePrivateChat);

void BM_PairingQRPicture(benchmark::State& state) {
    const QString code = "Zelvan@#@1042@#@5D2E7B0C41F3A98E6C07B2D@#@Test Student@#@2@#@1";
    for (auto _ : state) benchmark::DoNotOptimize(Pairing::qrImage(code));
}
BENCHMARK(BM_PairingQRPicture)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The scheduler is set before any benchmark runs and cleared afterwards; the broker is deleted
    // last.
    Scheduler::setShared(&mainQueue());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Scheduler::setShared(nullptr);
    delete &broker();
    return 0;
}
