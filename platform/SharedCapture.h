#pragma once
// One capture per device, shared by every reader. A device (a camera node, a microphone
// source) can be opened only once, yet the monitors, the face capture, the answer recorders
// and the screen recording's corner picture all need its pictures or sound. The device runs
// while at least one session runs; the latest item is kept under a reader-writer lock (many
// concurrent readers, exclusive writes), and every running session's sink hears each item.
//
// A device may deliver its items in a raw form (a camera's compressed frames) that readers get
// decoded. The capture then keeps the latest raw item and decodes it when read (once per item
// and size, however many read it), and each item as it comes only while a session with a sink
// runs (a recorder that needs every frame): a device that delivers thirty frames a second to
// readers that look at one costs one decode a second.

#include "core/Scheduler.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <vector>

namespace zelvan::platform {

// A device that delivers items (frames, sound buffers) to one sink, on its own capture
// thread or on the scheduler's main queue.
template <typename Item> class CaptureSource {
public:
    using Sink = std::function<void(const Item&)>;
    virtual ~CaptureSource() = default;
    // Opens the device and starts delivering. nullopt on success, else the error text.
    virtual std::optional<QString> start(Sink sink) = 0;
    // Stops delivering; no item reaches the sink after this returns. Never called from the sink.
    virtual void stop() = 0;
    // The device failed while running (unplugged, read error); cleared by the next start.
    virtual bool hasFailed() const { return false; }
    // What the source reads, for log lines.
    virtual QString describe() const = 0;
};

// How a device's raw items become the Items readers get: a specialisation with
//   static std::optional<Item> decode(const Raw& raw, int width);
// (width: the size a reader asks for, 0 for the item's own; nullopt when it cannot be decoded).
template <typename Item, typename Raw> struct RawDecoder;

template <typename Item, typename Raw = Item> class SharedCapture {
public:
    using Source = CaptureSource<Raw>;
    // What a session hears: every item, decoded.
    using Sink = std::function<void(const Item&)>;

    // One user's hold on the device.
    class Session {
    public:
        ~Session() { stop(); }
        // Starts the device unless it already runs. nullopt on success, else the device's error.
        // The sink hears every item on the device's thread; it must not start or stop sessions
        // there (hand such work to the main queue).
        std::optional<QString> start(Sink sink = nullptr) { return owner_->attach(this, std::move(sink)); }
        void stop() { owner_->detach(this); }
        bool isRunning() const { return running_.load(); }
        SharedCapture& capture() const { return *owner_; }

    private:
        friend class SharedCapture;
        explicit Session(std::shared_ptr<SharedCapture> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<SharedCapture> owner_;
        std::atomic<bool> running_{false};
    };

    // carriesSignal tells an item that holds something from one that holds nothing (a microphone's
    // digital zeros); without it every item counts.
    using SignalTest = std::function<bool(const Raw&)>;
    explicit SharedCapture(std::unique_ptr<Source> source, SignalTest carriesSignal = nullptr)
        : source_(std::move(source)), carriesSignal_(std::move(carriesSignal)) {}
    ~SharedCapture() {
        if (source_ && streaming_)
            source_->stop();
    }

    static std::shared_ptr<Session> makeSession(const std::shared_ptr<SharedCapture>& capture) {
        return std::shared_ptr<Session>(new Session(capture));
    }

    // The latest item since the device first delivered (kept after it stops). With width (of a
    // decoded picture), at that width. A raw item that cannot be decoded reads as an empty Item.
    std::optional<Item> latest(int width = 0) const {
        std::optional<Raw> raw;
        std::uint64_t number = 0;
        {
            std::shared_lock lock(latestMutex_);
            raw = latest_;
            number = latestNumber_;
        }
        if (!raw)
            return std::nullopt;
        return decoded(*raw, number, width).value_or(Item{});
    }
    // Scheduler time of the latest item.
    std::optional<Scheduler::Clock::time_point> latestAt() const {
        std::shared_lock lock(latestMutex_);
        return latestAt_;
    }
    // The latest item when it is at most maxAge old: a device that stopped delivering (unplugged,
    // hung, its session stopped) has no current item, however long its last one stays readable.
    std::optional<Item> fresh(Scheduler::Clock::duration maxAge, int width = 0) const {
        const auto now = Scheduler::shared().now();
        std::optional<Raw> raw;
        std::uint64_t number = 0;
        {
            std::shared_lock lock(latestMutex_);
            if (!latestAt_ || now - *latestAt_ > maxAge)
                return std::nullopt;
            raw = latest_;
            number = latestNumber_;
        }
        return decoded(*raw, number, width).value_or(Item{});
    }
    // Raw items decoded so far (reads and sinks together; 0 for a device without raw items).
    std::uint64_t decodeCount() const { return decodes_.load(); }
    // The device runs and delivers: it is streaming and its latest item that carries a signal is at
    // most maxAge old, or it was (re)started less than maxAge ago and may not have delivered yet.
    // A microphone that sends nothing but digital zeros (muted) delivers nothing.
    bool isDelivering(Scheduler::Clock::duration maxAge) const {
        std::optional<Scheduler::Clock::time_point> started;
        {
            std::lock_guard lock(mutex_);
            if (!streaming_)
                return false;
            started = startedAt_;
        }
        const auto now = Scheduler::shared().now();
        std::shared_lock lock(latestMutex_);
        const auto last = signalAt_ && (!started || *signalAt_ >= *started) ? signalAt_ : started;
        return last && now - *last <= maxAge;
    }
    std::uint64_t itemCount() const { return count_.load(); }
    // The device is open and delivering (some session runs).
    bool isStreaming() const {
        std::lock_guard lock(mutex_);
        return streaming_;
    }
    bool hasFailed() const {
        std::lock_guard lock(mutex_);
        return source_ && source_->hasFailed();
    }
    QString describe() const {
        std::lock_guard lock(mutex_);
        return source_ ? source_->describe() : QString();
    }
    // Tests and the device choice: a new source; a running device is stopped and restarted on it.
    void replaceSource(std::unique_ptr<Source> source) {
        std::unique_lock lock(mutex_);
        const bool wasStreaming = streaming_;
        if (wasStreaming)
            source_->stop();
        streaming_ = false;
        source_ = std::move(source);
        {
            std::unique_lock l(latestMutex_);
            latest_.reset();
            latestAt_.reset();
            ++latestNumber_;
            signalAt_.reset();
        }
        if (wasStreaming && source_) {
            startedAt_ = Scheduler::shared().now();
            streaming_ = !source_->start([this](const Raw& item) { deliver(item); }).has_value();
            if (!streaming_)
                for (auto& s : sessions_)
                    s.session->running_ = false;
        }
    }

private:
    struct Entry {
        Session* session;
        Sink sink;
    };

    std::optional<QString> attach(Session* session, Sink sink) {
        std::unique_lock lock(mutex_);
        if (session->running_)
            return std::nullopt;
        if (!streaming_) {
            if (!source_)
                return QStringLiteral("Camera device not found!");
            if (auto error = source_->start([this](const Raw& item) { deliver(item); }))
                return error;
            streaming_ = true;
            startedAt_ = Scheduler::shared().now();
        }
        {
            std::lock_guard d(deliverMutex_);
            sessions_.push_back(Entry{session, std::move(sink)});
        }
        session->running_ = true;
        return std::nullopt;
    }

    void detach(Session* session) {
        std::unique_lock lock(mutex_);
        if (!session->running_)
            return;
        session->running_ = false;
        {
            // Waits for a delivery in progress, so the sink is never called after stop().
            std::lock_guard d(deliverMutex_);
            std::erase_if(sessions_, [session](const Entry& e) { return e.session == session; });
        }
        if (sessions_.empty() && streaming_) {
            streaming_ = false;
            source_->stop();
        }
    }

    void deliver(const Raw& raw) {
        std::uint64_t number = 0;
        {
            std::unique_lock lock(latestMutex_);
            latest_ = raw;
            number = ++latestNumber_;
            latestAt_ = Scheduler::shared().now();
            if (!carriesSignal_ || carriesSignal_(raw)) signalAt_ = latestAt_;
        }
        ++count_;
        std::lock_guard d(deliverMutex_);
        if (std::none_of(sessions_.begin(), sessions_.end(), [](const Entry& e) { return bool(e.sink); }))
            return;
        if constexpr (std::is_same_v<Item, Raw>) {
            for (auto& e : sessions_)
                if (e.sink)
                    e.sink(raw);
        } else {
            // Someone needs every item: decoded now, once for every sink and for the readers.
            const auto item = decoded(raw, number, 0);
            if (!item)
                return;
            for (auto& e : sessions_)
                if (e.sink)
                    e.sink(*item);
        }
    }

    // The raw item numbered number decoded at width, from the cache when it was decoded before.
    std::optional<Item> decoded(const Raw& raw, std::uint64_t number, int width) const {
        if constexpr (std::is_same_v<Item, Raw>) {
            return raw;
        } else {
            std::lock_guard lock(decodeMutex_);
            // One entry for the full size and one for the last smaller size asked for.
            Decoded& entry = width > 0 ? scaled_ : full_;
            if (entry.item && entry.number == number && entry.width == width)
                return entry.item;
            auto item = RawDecoder<Item, Raw>::decode(raw, width);
            ++decodes_;
            if (!item)
                return std::nullopt;
            entry = Decoded{number, width, item};
            return item;
        }
    }

    mutable std::mutex mutex_;              // sessions and the source's running state
    mutable std::mutex deliverMutex_;       // held while sinks run (sinks never stop a session)
    mutable std::shared_mutex latestMutex_; // the latest item: shared reads, exclusive writes
    std::unique_ptr<Source> source_;
    bool streaming_ = false;
    std::optional<Scheduler::Clock::time_point> startedAt_;  // the device's last start
    std::vector<Entry> sessions_;
    std::optional<Raw> latest_;
    std::uint64_t latestNumber_ = 0;  // counts the raw items, so that the decoded cache knows its own
    struct Decoded {
        std::uint64_t number = 0;
        int width = 0;
        std::optional<Item> item;
    };
    mutable std::mutex decodeMutex_;  // the decoded cache; held while decoding
    mutable Decoded full_, scaled_;
    mutable std::atomic<std::uint64_t> decodes_{0};
    std::optional<Scheduler::Clock::time_point> latestAt_;
    SignalTest carriesSignal_;
    std::optional<Scheduler::Clock::time_point> signalAt_;  // the latest item that carries a signal
    std::atomic<std::uint64_t> count_{0};
};

} // namespace zelvan::platform
