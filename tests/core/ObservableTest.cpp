/*
 * Tests Publishable, which holds a value and calls observers only when a set value differs, and
 * Observable, which passes on each published value. Observers are keyed by an owner QObject: a
 * destroyed owner's handler is skipped and dropped, and removeObserver drops one by owner.
 */
#include "core/Observable.h"

#include <gtest/gtest.h>
#include <memory>

using namespace zelvan;

TEST(Publishable, EqualValuesNotifyNobodyAndObserversSeeTheOldValueWhileNotified) {
    // The second argument is isOnFirst.
    Publishable<bool> p(false, false);
    QObject owner;
    std::vector<std::pair<bool, bool>> seen;  // (new value, stored value at the time)
    p.addObserver(&owner, [&](const bool& v) { seen.push_back({v, p.value()}); });
    EXPECT_TRUE(seen.empty());  // isOnFirst false: no call on add
    p.setValue(false);
    EXPECT_TRUE(seen.empty());
    p.setValue(true);
    ASSERT_EQ(seen.size(), 1u);
    // The handler got true while value() still returned the old false.
    EXPECT_EQ(seen[0], std::make_pair(true, false));
    EXPECT_TRUE(p.value());
}

TEST(Publishable, IsOnFirstCallsTheNewHandlerAtOnceAndGoneOwnersAreSkippedAndDropped) {
    Publishable<int> p(7, true);
    std::vector<std::string> calls;
    auto gone = std::make_unique<QObject>();
    QObject stays;
    p.addObserver(gone.get(), [&](const int& v) { calls.push_back("gone" + std::to_string(v)); });
    p.addObserver(&stays, [&](const int& v) { calls.push_back("stays" + std::to_string(v)); });
    // With isOnFirst, each add calls its handler at once with the current 7.
    EXPECT_EQ(calls, (std::vector<std::string>{"gone7", "stays7"}));
    gone.reset();
    calls.clear();
    p.setValue(8);
    EXPECT_EQ(calls, (std::vector<std::string>{"stays8"}));
    QObject third;
    p.addObserver(&third, [&](const int&) {});
    // Two remain, stays and third.
    EXPECT_EQ(p.observerCount(), 2u);  // the gone owner was dropped on add
    p.removeObserver(&stays);
    EXPECT_EQ(p.observerCount(), 1u);
}

TEST(Observable, PublishCallsEveryRemainingHandlerInListOrder) {
    Observable<QString> o;
    QObject a, b;
    QStringList got;
    o.addObserver(&a, [&](const QString& s) { got << "a:" + s; });
    o.addObserver(&b, [&](const QString& s) { got << "b:" + s; });
    o.publish("x");
    o.removeObserver(&a);
    o.publish("y");
    // After removal, a gets no "y".
    EXPECT_EQ(got, (QStringList{"a:x", "b:x", "b:y"}));
}
