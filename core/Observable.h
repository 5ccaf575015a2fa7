#pragma once
// Observable values. Observers are registered with an owner; an owner that has been
// destroyed (or an absent owner) counts as gone.

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

namespace zelvan {

template <typename T>
class Observable {
public:
    using Handler = std::function<void(const T&)>;
    struct Entry {
        QPointer<QObject> owner;
        bool hadOwner = false;
        Handler handler;
        bool alive() const { return hadOwner && !owner.isNull(); }
    };

    virtual ~Observable() = default;

    // Appends (owner, handler), runs the add hook, then drops every entry whose owner is gone.
    void addObserver(QObject* owner, Handler handler) {
        observers_.push_back(Entry{QPointer<QObject>(owner), owner != nullptr, handler});
        onAdd(observers_.back());
        std::erase_if(observers_, [](const Entry& e) { return !e.alive(); });
    }

    // Drops every entry whose owner is this object or is gone.
    void removeObserver(QObject* owner) {
        std::erase_if(observers_, [owner](const Entry& e) { return !e.alive() || e.owner.data() == owner; });
    }

    // Calls every remaining handler in list order.
    void publish(const T& value) {
        auto copy = observers_;
        for (auto& e : copy) e.handler(value);
    }

    std::size_t observerCount() const { return observers_.size(); }

protected:
    virtual void onAdd(Entry&) {}
    // Calls, in list order and on the caller's thread, each handler whose owner still exists.
    void notify(const T& value) {
        auto copy = observers_;
        for (auto& e : copy)
            if (e.alive()) e.handler(value);
    }

    std::vector<Entry> observers_;
};

template <typename T>
class Publishable : public Observable<T> {
public:
    using Entry = typename Observable<T>::Entry;
    explicit Publishable(T initial, bool isOnFirst = false) : value_(std::move(initial)), isOnFirst_(isOnFirst) {}

    const T& value() const { return value_; }
    bool isOnFirst() const { return isOnFirst_; }

    // Equal values change nothing; otherwise the observers hear the new value, then it is stored.
    void setValue(const T& v) {
        if (v == value_) return;
        this->notify(v);
        value_ = v;
    }

protected:
    void onAdd(Entry& e) override {
        if (isOnFirst_ && e.handler) e.handler(value_);
    }

private:
    T value_;
    bool isOnFirst_;
};

}  // namespace zelvan
